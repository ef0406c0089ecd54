// Test driver: the agent's administrator sessions, so that an independent
// administrator side can derive each one and sign a request for it
// (tests/e2e/test_admin.py).
//
//   admin_probe KEY_DIR DEVICE_ID COUNT
//
// KEY_DIR holds key-id.txt, ec-public.hex and mlkem-public.bin. For each of
// COUNT sessions: prints the "admin_kex" text of a fresh derivation, reads
// one line holding a whole signed request, and prints "verified" or
// "refused" as the session reader's check decides. Exits 1 on bad input.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "consent/admin_verifier.h"
#include "json/json.h"
#include "rpc/message.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return text;
}

std::string first_line(std::string text) { return text.substr(0, text.find('\n')); }

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvex;
  if (argc != 4) {
    std::fprintf(stderr, "usage: admin_probe KEY_DIR DEVICE_ID COUNT\n");
    return 1;
  }
  const std::string dir = argv[1];
  const std::string mlkem = read_file(dir + "/mlkem-public.bin");
  Result<AdminKey> key = admin_key_from_parts(
      first_line(read_file(dir + "/key-id.txt")), first_line(read_file(dir + "/ec-public.hex")),
      ByteView(reinterpret_cast<const uint8_t*>(mlkem.data()), mlkem.size()));
  if (!key.ok()) {
    std::fprintf(stderr, "%s\n", key.message().c_str());
    return 1;
  }
  AdminVerifierOptions options;
  options.key = std::move(key.value());
  options.bypass_allowed = [] { return true; };
  AdminVerifier verifier(std::move(options));
  const long count = std::stol(argv[3]);
  for (long i = 0; i < count; ++i) {
    std::optional<std::string> kex = verifier.derive(argv[2]);
    if (!kex) {
      std::fprintf(stderr, "derivation %ld failed\n", i);
      return 1;
    }
    std::cout << *kex << std::endl;
    std::string request;
    if (!std::getline(std::cin, request)) return 1;
    Result<json_document> doc = json_parse(request);
    std::optional<AdminCheckInput> input =
        doc.ok() ? rpc_admin_check_input(doc->root(), request) : std::nullopt;
    std::string name;
    std::cout << (input && verifier.verify(*input, &name) ? "verified" : "refused") << std::endl;
  }
  return 0;
}
