// Cost of one screen-stream frame: JPEG encoding of a 1920×1080 picture at
// the stream's default quality and above the subsampling limit, and scaling
// it to 1280×720 with both scalers.
//
// The pictures mix what screens show: flat panels, a gradient and text-like
// strokes ("desktop"), and the same with its lower third a noisy photo area
// ("busy", close to the worst case for the entropy coder). With
// TOLVEX_BENCH_PHOTO naming a binary PPM of at least 1920x1080 (as
// bench/image_compare.py makes from a packaged photograph), a real
// photograph is encoded too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "screen/image.h"
#include "screen/image_scale.h"
#include "screen/jpeg_encode.h"

namespace {

tolvex::Image screen_like(int32_t width, int32_t height, bool busy) {
  tolvex::Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(size_t(width) * size_t(height) * 4);
  uint32_t noise = 1;
  uint8_t* p = image.pixels.data();
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x, p += 4) {
      noise = noise * 1664525u + 1013904223u;
      uint8_t b = 235, g = 235, r = 240;
      if (x < width / 4) {
        b = uint8_t(y * 255 / height), g = 90, r = uint8_t(x * 255 / width);
      } else if (busy && y > height * 2 / 3) {
        b = uint8_t(noise >> 24), g = uint8_t(noise >> 16), r = uint8_t(noise >> 8);
      } else if ((x % 9 == 3) || (y % 18 == 7 && x % 50 < 40)) {
        b = g = r = 20;
      }
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  return image;
}

const tolvex::Image& frame(bool busy = true) {
  static const tolvex::Image desktop = screen_like(1920, 1080, false);
  static const tolvex::Image busy_one = screen_like(1920, 1080, true);
  return busy ? busy_one : desktop;
}

void BM_JpegEncode(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = tolvex::jpeg_encode(frame(state.range(1) != 0), int(state.range(0)));
    bytes = out.ok() ? out->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_JpegEncode)
    ->ArgNames({"quality", "busy"})
    ->ArgsProduct({{75, 95}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The top-left 1920x1080 of the photograph, or none.
std::optional<tolvex::Image> load_photo() {
  const char* path = std::getenv("TOLVEX_BENCH_PHOTO");
  if (path == nullptr) return std::nullopt;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return std::nullopt;
  int width = 0, height = 0, maxval = 0;
  std::optional<tolvex::Image> photo;
  if (std::fscanf(f, "P6 %d %d %d", &width, &height, &maxval) == 3 && maxval == 255 && width >= 1920 &&
      height >= 1080 && std::fgetc(f) != EOF) {
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    if (std::fread(rgb.data(), 1, rgb.size(), f) == rgb.size()) {
      tolvex::Image image;
      image.width = 1920;
      image.height = 1080;
      image.pixels.resize(size_t(1920) * 1080 * 4);
      for (int32_t y = 0; y < 1080; ++y)
        for (int32_t x = 0; x < 1920; ++x) {
          const uint8_t* in = rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
          uint8_t* out = image.pixels.data() + (size_t(y) * 1920 + size_t(x)) * 4;
          out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = 255;
        }
      photo = std::move(image);
    }
  }
  std::fclose(f);
  return photo;
}

void BM_JpegEncodePhoto(benchmark::State& state) {
  static const std::optional<tolvex::Image> photo = load_photo();
  if (!photo) {
    state.SkipWithError("set TOLVEX_BENCH_PHOTO to a binary PPM of at least 1920x1080");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = tolvex::jpeg_encode(*photo, int(state.range(0)));
    bytes = out.ok() ? out->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = double(bytes);
  state.counters["MP/s"] = benchmark::Counter(1920.0 * 1080.0 / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JpegEncodePhoto)->ArgName("quality")->Arg(75)->Unit(benchmark::kMillisecond);

void BM_ImageScale(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tolvex::image_scale(frame(), 1280, 720));
}
BENCHMARK(BM_ImageScale)->Unit(benchmark::kMillisecond);

void BM_ImageScaleFast(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tolvex::image_scale_fast(frame(), 1280, 720));
}
BENCHMARK(BM_ImageScaleFast)->Unit(benchmark::kMillisecond);

}  // namespace
