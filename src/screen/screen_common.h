// Pieces shared by the screenshot and the stream code: the memory charged
// to a request, the width rule and the quality rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/request.h"

namespace tolvex {

inline constexpr char kEmptyCapture[] = "screen capture returned an empty image";
inline constexpr char kScaleNoMemory[] = "screenshot: not enough memory to scale the image";

// The bytes a request has been charged for its pictures. Covering a larger
// total reserves only the difference, so a long stream that reuses its
// buffers does not drain the budget frame after frame.
class PictureCharge {
 public:
  explicit PictureCharge(RequestContext& request) : request_(request) {}
  bool cover(size_t total);
  // Adds to what is needed on top of what is already covered.
  bool cover_more(size_t base, size_t more) {
    return more <= SIZE_MAX - base && cover(base + more);
  }

 private:
  RequestContext& request_;
  size_t charged_ = 0;
};

// The size a width × height picture is sent at: max_width when it is
// positive and below the width, with the height scaled in 64 bits (at least 1).
void scaled_size(int32_t width, int32_t height, int64_t max_width, int32_t* out_width,
                 int32_t* out_height);

// 1..100 as given, 100 above, 75 for 0 and below.
int screenshot_quality(int64_t quality);

// A JSON string literal of text.
std::string json_quote(std::string_view text);

}  // namespace tolvex
