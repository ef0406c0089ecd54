// Whole-program benchmark: a file uploaded to the agent in 1 MiB fs.write
// pieces into an upload part file, against scp of the same file to a
// loopback sshd, round by round in one run.
//
// The peer is native and never the slow side: each piece is read from the
// page cache with one pread into a frame already holding its JSON, and
// `depth` pieces are kept in flight, as a server streaming an upload does.
// The timed span runs from the first piece sent to the last answer; the
// fs.commit that follows (a rename after an fsync of the part and of the
// directory) is timed apart, since scp neither renames nor syncs. The
// agent's resident size is sampled after each answer; its growth over the
// round is reported and judged.
//
//   upload_bench --port-file F --agent-pid-file F --file SRC --dir DIR
//                [--depth 4] [--rounds 3] -- scp ARGS... (SRC and the
//                destination are appended)
//
// Prints a table and verdicts; exits 1 when a target is missed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common_flags.h"
#include "bench/common_measure.h"
#include "bench/common_rpc_peer.h"
#include "bench/common_ws_server.h"

namespace tolvex::bench {
namespace {

constexpr int kAnswerTimeoutMs = 60000;
constexpr size_t kPiece = size_t(1) << 20;
constexpr int64_t kRssLimitKib = 32 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "upload_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

class Uploader {
 public:
  Uploader(LoopbackWsServer& ws, AgentRpcPeer& peer, pid_t agent) : ws_(ws), peer_(peer), agent_(agent) {}

  // The answer to one of our requests; fails on an error answer.
  uint64_t answer() {
    auto a = peer_.next_answer(kAnswerTimeoutMs);
    if (!a.ok()) fail(a.message());
    if (!a->has_value()) fail("no answer in time");
    if ((*a)->is_error) fail("error answer: " + std::string((*a)->text.substr(0, 300)));
    return (*a)->id;
  }

  // Sends the file in pieces to part with `depth` in flight; seconds taken.
  double upload(int src_fd, int64_t size, const std::string& part, int depth, int64_t* rss_growth_kib) {
    const int64_t before = rss_now();
    int64_t peak = before;
    std::string frame;
    frame.reserve(kPiece + 512);
    int64_t offset = 0;
    int in_flight = 0;
    const auto start = BenchClock::now();
    while (offset < size || in_flight > 0) {
      if (offset < size && in_flight < depth) {
        const size_t n = size_t(std::min<int64_t>(int64_t(kPiece), size - offset));
        const std::string params = "{\"path\":" + json_quote(part) + ",\"offset\":" + std::to_string(offset) + "}";
        const std::string json = AgentRpcPeer::request_text(next_id_++, "fs.write", params);
        frame.clear();
        for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((json.size() >> shift) & 0xff));
        frame += json;
        const size_t head = frame.size();
        frame.resize(head + n);
        if (::pread(src_fd, frame.data() + head, n, offset) != ssize_t(n)) fail("short read of the source");
        if (Status s = ws_.send(kOpBinary, frame); !s.ok()) fail(s.message());
        offset += int64_t(n);
        in_flight++;
        continue;
      }
      answer();
      in_flight--;
      peak = std::max(peak, rss_now());
    }
    const double seconds = micros_between(start, BenchClock::now()) / 1e6;
    *rss_growth_kib = peak - before;
    return seconds;
  }

  double commit(const std::string& part) {
    const auto start = BenchClock::now();
    if (Status s = peer_.send_request(next_id_++, "fs.commit", "{\"path\":" + json_quote(part) + "}"); !s.ok()) {
      fail(s.message());
    }
    answer();
    return micros_between(start, BenchClock::now()) / 1e6;
  }

 private:
  int64_t rss_now() {
    auto kib = status_kib(agent_, "VmRSS:");
    return kib.ok() ? *kib : 0;
  }

  LoopbackWsServer& ws_;
  AgentRpcPeer& peer_;
  pid_t agent_;
  uint64_t next_id_ = 1;
};

double scp_once(const std::vector<std::string>& scp, const std::string& src, const std::string& dest) {
  std::vector<std::string> argv = scp;
  argv.push_back(src);
  argv.push_back(dest);
  const auto start = BenchClock::now();
  auto rc = spawn_and_wait(argv);
  const double seconds = micros_between(start, BenchClock::now()) / 1e6;
  if (!rc.ok() || *rc != 0) fail("scp failed");
  return seconds;
}

int run_main(const Flags& flags) {
  const std::string src = flags.text("file");
  const std::string dir = flags.text("dir");
  const int depth = int(flags.number("depth"));
  const int rounds = int(flags.number("rounds"));
  if (flags.command().empty()) fail("no scp command after --");
  const int src_fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (src_fd < 0) fail("cannot open " + src);
  struct stat st {};
  ::fstat(src_fd, &st);
  const int64_t size = st.st_size;

  auto link = wait_for_agent(flags.text("port-file"), kAnswerTimeoutMs);
  if (!link.ok()) fail(link.message());
  auto pid = read_pid_file(flags.text("agent-pid-file"));
  if (!pid.ok()) fail(pid.message());
  Uploader up(*link->ws, *link->peer, *pid);

  std::vector<double> agent_s, scp_s, commit_s, ratios;
  std::vector<std::string> loads;
  int64_t worst_rss = 0;
  for (int r = -1; r < rounds; ++r) {  // round -1 warms both paths up
    const std::string part = dir + "/.up" + std::to_string(r + 1) + ".bin.0a1b2c3d.tolvex-part";
    const std::string final_name = dir + "/up" + std::to_string(r + 1) + ".bin";
    const std::string scp_dest = "bench:" + dir + "/scp" + std::to_string(r + 1) + ".bin";
    loads.push_back(fixed(load_average(), 2));
    int64_t rss = 0;
    const double a = up.upload(src_fd, size, part, depth, &rss);
    const double c = up.commit(part);
    const double s = scp_once(flags.command(), src, scp_dest);
    struct stat got {};
    if (::stat(final_name.c_str(), &got) != 0 || got.st_size != size) fail("the committed file is not complete");
    ::unlink(final_name.c_str());
    ::unlink((dir + "/scp" + std::to_string(r + 1) + ".bin").c_str());
    if (r < 0) continue;
    agent_s.push_back(a);
    scp_s.push_back(s);
    commit_s.push_back(c);
    ratios.push_back(s / a);
    worst_rss = std::max(worst_rss, rss);
  }
  ::close(src_fd);

  const double mib = double(size) / double(kPiece);
  std::printf("%.0f MiB in 1 MiB fs.write pieces (%d in flight) over ws:// on loopback, against scp to a loopback sshd\n",
              mib, depth);
  std::printf("load 1-min per round:");
  for (size_t i = 1; i < loads.size(); ++i) std::printf(" %s", loads[i].c_str());
  std::printf("\n%-34s %10s %10s\n", "", "median s", "MiB/s");
  std::printf("%-34s %10.3f %10.1f\n", "fs.write pieces (agent)", median(agent_s), mib / median(agent_s));
  std::printf("%-34s %10.3f %10.1f\n", "scp", median(scp_s), mib / median(scp_s));
  std::printf("%-34s %10.3f\n", "fs.commit after it (apart)", median(commit_s));
  const double ratio = median(ratios);
  bool ok = true;
  if (ratio >= 1.0) {
    std::printf("MET    agent speed / scp speed = %.2f (at least 1.00)\n", ratio);
  } else {
    std::printf("MISSED agent speed / scp speed = %.2f (at least 1.00)\n", ratio);
    ok = false;
  }
  print_verdict(stdout, "fs.write pieces / scp speed", fixed(mib / median(agent_s), 1) + " MiB/s",
                fixed(mib / median(scp_s), 1) + " MiB/s", fixed(ratio, 2), ">= 1.00", ratio >= 1.0);
  print_verdict(stdout, "fs.write RSS growth", std::to_string(worst_rss) + " KiB", "-", "-",
                "< " + std::to_string(kRssLimitKib) + " KiB", worst_rss < kRssLimitKib);
  if (worst_rss < kRssLimitKib) {
    std::printf("MET    agent resident size growth at most %lld KiB (below %lld)\n", (long long)worst_rss,
                (long long)kRssLimitKib);
  } else {
    std::printf("MISSED agent resident size growth %lld KiB (below %lld)\n", (long long)worst_rss,
                (long long)kRssLimitKib);
    ok = false;
  }
  std::printf("load average at the end: %s\n", fixed(load_average(), 2).c_str());
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) {
  tolvex::bench::Flags flags(argc, argv,
                             {{"port-file", ""}, {"agent-pid-file", ""}, {"file", ""}, {"dir", ""}, {"depth", "4"},
                              {"rounds", "3"}});
  return tolvex::bench::run_main(flags);
}
