// Folding hostile console lines: the cost per byte of fold_to_width on a line
// of N unmatched "【" (each one starts a marker that never closes), and of an
// activity notice's text (lenient safe display form, then the fold) on the
// same line, at N = 1,000, 10,000 and 100,000. The fold runs under the
// console lock, so its cost must grow linearly with the line: a line of
// 100,000 brackets may cost at most 3x per byte what one of 1,000 does.
//
// Each size is timed in --rounds rounds; a round repeats the fold until it
// has run at least --round-ms milliseconds. The median round gives ns/byte.
// Exits 1 when a target is missed.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/common_flags.h"
#include "bench/common_measure.h"
#include "diag/fold.h"
#include "diag/safe_display.h"

namespace tolvex::bench {
namespace {

constexpr size_t kFoldWidth = 80;
constexpr size_t kSizes[] = {1000, 10000, 100000};
constexpr double kMaxGrowth = 3.0;

std::string unmatched_brackets(size_t count) {
  std::string line;
  for (size_t i = 0; i < count; ++i) line += "【";
  return line;
}

// Nanoseconds per input byte of one round of work(line).
double round_ns_per_byte(const std::string& line, size_t (*work)(const std::string&),
                         double round_ms, size_t* sink) {
  const auto begin = BenchClock::now();
  size_t runs = 0;
  double elapsed_us = 0;
  do {
    *sink += work(line);
    ++runs;
    elapsed_us = micros_between(begin, BenchClock::now());
  } while (elapsed_us < round_ms * 1000);
  return elapsed_us * 1000 / (double(runs) * double(line.size()));
}

size_t fold_only(const std::string& line) { return fold_to_width(line, kFoldWidth).size(); }
size_t notice_text(const std::string& line) {
  return fold_to_width(lenient_display(line), kFoldWidth).size();
}

struct Case {
  const char* name;
  size_t (*work)(const std::string&);
};

int run(const Flags& flags) {
  const int rounds = static_cast<int>(flags.number("rounds"));
  const double round_ms = static_cast<double>(flags.number("round-ms"));
  const Case cases[] = {{"fold", fold_only}, {"notice (lenient form + fold)", notice_text}};
  std::printf(
      "\nfolding a line of N unmatched \"【\" to %zu columns: median of %d rounds of >= %.0f ms\n",
      kFoldWidth, rounds, round_ms);
  Table table({"path", "N", "bytes", "ns/byte", "vs N=1000", "load 1m"});
  std::vector<std::string> lines;
  for (size_t n : kSizes) lines.push_back(unmatched_brackets(n));
  std::vector<std::pair<std::string, double>> growth;
  size_t sink = 0;
  for (const Case& c : cases) {
    // Sizes take turns within each round, so a change in the machine's load
    // falls on all of them alike.
    std::vector<std::vector<double>> costs(lines.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < lines.size(); ++k) {
        costs[k].push_back(round_ns_per_byte(lines[k], c.work, round_ms, &sink));
      }
    }
    const double first = median(costs.front());
    for (size_t k = 0; k < lines.size(); ++k) {
      const double cost = median(costs[k]);
      table.add_row({c.name, std::to_string(kSizes[k]), std::to_string(lines[k].size()),
                     fixed(cost, 2), fixed(cost / first, 2) + "x", fixed(load_average(), 2)});
    }
    growth.emplace_back(c.name, median(costs.back()) / first);
  }
  if (sink == 0) std::fprintf(stderr, "fold_bench: nothing was folded\n");
  table.print(stdout);
  bool met = true;
  std::printf("Targets:\n");
  for (const auto& [name, ratio] : growth) {
    const bool ok = ratio <= kMaxGrowth;
    met &= ok;
    std::printf("  %s: ns/byte at N=100000 within %.0fx of N=1000: %.2fx  %s\n", name.c_str(),
                kMaxGrowth, ratio, ok ? "MET" : "MISSED");
    print_verdict(stdout, "fold ns/byte growth, " + name, "N=100000", "N=1000", fixed(ratio, 2),
                  "<= " + fixed(kMaxGrowth, 0), ok);
  }
  return met ? 0 : 1;
}

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) {
  // Every repetition allocates and frees the same large buffers; left to its
  // defaults, glibc hands them back to the kernel each time and the rounds
  // of the longest line mostly measure page faults on fresh memory.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const tolvex::bench::Flags flags(argc, argv, {{"rounds", "5"}, {"round-ms", "200"}});
  return tolvex::bench::run(flags);
}
