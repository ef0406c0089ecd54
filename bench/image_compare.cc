// The agent's JPEG encoder and triangle scaler as one-shot programs, so that
// they can be timed the same way as the command-line tools they are compared
// with: one process reads a binary PPM, does the work once and writes the
// result.
//
//   image_compare encode IN.ppm OUT.jpg QUALITY
//   image_compare scale IN.ppm OUT.ppm WIDTH HEIGHT
//
// and, for the encoder, a race inside one process on one thread: the agent's
// encoder and libjpeg-turbo (the library behind cjpeg, with cjpeg's
// defaults) take turns on the same BGRA frame in memory; each round prints
// the CPU time of both, in milliseconds, so the load of a shared machine
// does not decide the ratio.
//
//   image_compare race IN.ppm QUALITY ROUNDS OUT_AGENT.jpg OUT_PEER.jpg
#include <time.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

// After <cstdio> and <cstddef>: the header uses FILE and size_t unannounced.
#include <jpeglib.h>
#include <string>

#include "screen/image.h"
#include "screen/image_scale.h"
#include "screen/jpeg_encode.h"

namespace {

// A picture as the capture hands it over: BGRA rows in a buffer of its own.
struct Picture {
  std::unique_ptr<uint8_t[]> bgra;
  int32_t width = 0;
  int32_t height = 0;
  tolvex::ImageView view() const { return tolvex::ImageView(bgra.get(), width, height, size_t(width) * 4); }
};

// P6 with a maxval of 255 (what dwebp and djpeg write). The buffers are not
// zeroed first: the comparison is about the encoder, not about memset.
std::optional<Picture> read_ppm(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return std::nullopt;
  int width = 0, height = 0, maxval = 0;
  const bool header = std::fscanf(f, "P6 %d %d %d", &width, &height, &maxval) == 3 && maxval == 255 && width > 0 &&
                      height > 0 && std::fgetc(f) != EOF;
  if (!header) {
    std::fclose(f);
    return std::nullopt;
  }
  const size_t pixels = size_t(width) * size_t(height);
  std::unique_ptr<uint8_t[]> rgb(new uint8_t[pixels * 3]);
  const bool read = std::fread(rgb.get(), 1, pixels * 3, f) == pixels * 3;
  std::fclose(f);
  if (!read) return std::nullopt;
  Picture picture{std::unique_ptr<uint8_t[]>(new uint8_t[pixels * 4]), width, height};
  uint8_t* out = picture.bgra.get();
  for (size_t i = 0; i < pixels; ++i, out += 4) {
    out[0] = rgb[3 * i + 2];
    out[1] = rgb[3 * i + 1];
    out[2] = rgb[3 * i];
    out[3] = 255;
  }
  return picture;
}

bool write_ppm(const char* path, const tolvex::Image& image) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  std::string rgb(size_t(image.width) * size_t(image.height) * 3, '\0');
  for (size_t i = 0, o = 0; o < rgb.size(); i += 4, o += 3) {
    rgb[o] = char(image.pixels[i + 2]);
    rgb[o + 1] = char(image.pixels[i + 1]);
    rgb[o + 2] = char(image.pixels[i]);
  }
  out.write(rgb.data(), std::streamsize(rgb.size()));
  return bool(out);
}

std::vector<uint8_t> libjpeg_encode(const Picture& picture, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = JDIMENSION(picture.width);
  c.image_height = JDIMENSION(picture.height);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  const size_t stride = size_t(picture.width) * 4;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = picture.bgra.get() + size_t(c.next_scanline) * stride;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

bool write_bytes(const char* path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

int race(const Picture& picture, int quality, int rounds, const char* agent_out, const char* peer_out) {
  std::vector<uint8_t> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    double agent_ms = 0, peer_ms = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool agent_turn = (turn == 0) == (i % 2 == 0);  // alternate who goes first
      const double start = thread_cpu_ms();
      if (agent_turn) {
        auto jpeg = tolvex::jpeg_encode(picture.view(), quality);
        if (!jpeg.ok()) return 1;
        ours = std::move(*jpeg);
        agent_ms = thread_cpu_ms() - start;
      } else {
        theirs = libjpeg_encode(picture, quality);
        peer_ms = thread_cpu_ms() - start;
      }
    }
    std::printf("%.3f %.3f\n", agent_ms, peer_ms);
  }
  return write_bytes(agent_out, ours) && write_bytes(peer_out, theirs) ? 0 : 1;
}

int usage() {
  std::fprintf(stderr, "usage: image_compare encode IN.ppm OUT.jpg QUALITY | scale IN.ppm OUT.ppm WIDTH HEIGHT |\n"
               "       race IN.ppm QUALITY ROUNDS OUT_AGENT.jpg OUT_PEER.jpg\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string mode = argv[1];
  std::optional<Picture> image = read_ppm(argv[2]);
  if (!image) {
    std::fprintf(stderr, "cannot read %s as a binary PPM\n", argv[2]);
    return 1;
  }
  if (mode == "encode" && argc == 5) {
    auto jpeg = tolvex::jpeg_encode(image->view(), std::atoi(argv[4]));
    return jpeg.ok() && write_bytes(argv[3], *jpeg) ? 0 : 1;
  }
  if (mode == "race" && argc == 7) return race(*image, std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
  if (mode == "scale" && argc == 6) {
    std::optional<tolvex::Image> scaled =
        tolvex::image_scale(image->view(), std::atoi(argv[4]), std::atoi(argv[5]));
    if (!scaled) return 1;
    return write_ppm(argv[3], *scaled) ? 0 : 1;
  }
  return usage();
}
