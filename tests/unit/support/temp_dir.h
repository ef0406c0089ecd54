// A private temporary directory, removed with everything in it when the
// object goes away.
#pragma once

#include <string>

namespace tolvex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::string& path);
// Writes a whole file, failing the current test when it cannot.
void write_file(const std::string& path, const std::string& data);

}  // namespace tolvex::testing
