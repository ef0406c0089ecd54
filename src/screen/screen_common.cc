#include "screen/screen_common.h"

#include "json/json.h"
#include "json/strbuf.h"

namespace tolvex {

bool PictureCharge::cover(size_t total) {
  if (total <= charged_) return true;
  if (!request_.reserve_more(total - charged_)) return false;
  charged_ = total;
  return true;
}

void scaled_size(int32_t width, int32_t height, int64_t max_width, int32_t* out_width,
                 int32_t* out_height) {
  *out_width = width;
  *out_height = height;
  if (max_width <= 0 || max_width >= width) return;
  *out_width = int32_t(max_width);
  const int64_t h = int64_t(height) * max_width / width;
  *out_height = int32_t(h < 1 ? 1 : h);
}

int screenshot_quality(int64_t quality) {
  if (quality >= 1 && quality <= 100) return int(quality);
  return quality > 100 ? 100 : 75;
}

std::string json_quote(std::string_view text) {
  strbuf out;
  json_write_string(out, text);
  return out.detach();
}

}  // namespace tolvex
