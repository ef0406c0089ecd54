// Command-line flags of the benchmark programs: "--name value" pairs, then
// optionally "--" and a command (kept as given).
//
// Threads: main thread only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tolvex::bench {

class Flags {
 public:
  // Exits with a message on a flag without a value or an unknown flag.
  Flags(int argc, char** argv, std::map<std::string, std::string> defaults) : values_(std::move(defaults)) {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--") {
        command_.assign(argv + i + 1, argv + argc);
        break;
      }
      if (arg.rfind("--", 0) != 0 || i + 1 >= argc || !values_.count(arg.substr(2))) {
        std::fprintf(stderr, "%s: bad flag %s\nflags:", argv[0], arg.c_str());
        for (const auto& [name, value] : values_) std::fprintf(stderr, " --%s (%s)", name.c_str(), value.c_str());
        std::fprintf(stderr, " [-- command]\n");
        std::exit(2);
      }
      values_[arg.substr(2)] = argv[++i];
    }
  }

  const std::string& text(const std::string& name) const { return values_.at(name); }
  long long number(const std::string& name) const { return std::stoll(values_.at(name)); }
  const std::vector<std::string>& command() const { return command_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> command_;
};

}  // namespace tolvex::bench
