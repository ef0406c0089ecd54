/*
 * Builds views over images and sizes and allocates BGRA buffers, routing every size through
 * image_byte_size so that overflow or a side below 1 reads as 0 and is refused.
 */
#include "screen/image.h"

#include "screen/try_resize.h"

namespace tolvex {

ImageView::ImageView(const Image& image)
    : width(image.width), height(image.height), stride(size_t(image.width) * 4) {
  const size_t need = image_byte_size(image.width, image.height);
  pixels = need != 0 && image.pixels.size() >= need ? image.pixels.data() : nullptr;
}

bool ImageView::usable() const {
  return pixels != nullptr && width >= 1 && height >= 1 && stride / 4 >= size_t(width);
}

size_t image_byte_size(int32_t width, int32_t height) {
  if (width < 1 || height < 1) return 0;
  size_t bytes = 0;
  // Either multiplication overflowing size_t gives 0, the same answer as an empty size.
  if (__builtin_mul_overflow(size_t(width), size_t(height), &bytes)) return 0;
  if (__builtin_mul_overflow(bytes, size_t(4), &bytes)) return 0;
  return bytes;
}

bool image_allocate(Image& image, int32_t width, int32_t height) {
  const size_t bytes = image_byte_size(width, height);
  if (bytes == 0) return false;
  if (!try_resize(image.pixels, bytes)) return false;
  image.width = width;
  image.height = height;
  return true;
}

}  // namespace tolvex
