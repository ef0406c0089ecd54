// The local page's request parser and the routing behind it, on arbitrary
// bytes: no crash, no read past the input, and a complete request always
// within the hard caps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localweb/page_request.h"
#include "localweb/page_routes.h"

namespace {

class NullHost final : public tolvex::PageHost {
 public:
  tolvex::PageView view(bool) override { return {}; }
  void submit_code(std::string_view) override {}
  void decide(bool, std::string_view) override {}
  bool page_may_close() override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tolvex::PageRequest request;
  if (tolvex::parse_page_request(input, request) != tolvex::PageParse::kComplete) return 0;
  if (request.target.size() > tolvex::kPageTargetMax || request.body.size() > tolvex::kPageBodyMax) __builtin_trap();
  NullHost host;
  const tolvex::PageSite site{"127.6.6.6", 4000, "0123456789abcdef0123456789abcdef"};
  (void)tolvex::route_page_request(request, site, host);
  return 0;
}
