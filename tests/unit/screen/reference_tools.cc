/*
 * Helpers that run outside tools and turn their PPM output into Image values. run_command runs
 * each command inside the temporary directory with standard error captured there, so relative
 * names like photo.ppm land in that directory. photo_middle uses it to run dwebp, then hands the
 * decoded text to crop_ppm, which cuts the centre rectangle and repacks each pixel into four
 * bytes.
 */
#include "reference_tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tolvex::testing {

bool have_command(const std::string& name) {
  // The name is quoted so that a path with spaces stays one word. Exit status 0 means the shell
  // found it.
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

int run_command(const TempDir& dir, const std::string& command, std::string* error_text) {
  const std::string err = dir.file("stderr.txt");
  // The cd comes first so that the command's relative paths resolve in dir. The stderr file is
  // overwritten on every call.
  const int status =
      std::system(("cd '" + dir.path() + "' && " + command + " 2>'" + err + "'").c_str());
  *error_text = read_file(err);
  // std::system returns a wait status. A process killed by a signal gives -1 here.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<Image> crop_ppm(const std::string& ppm, int32_t x, int32_t y, int32_t width,
                              int32_t height) {
  std::istringstream in(ppm);
  std::string magic;
  int64_t full_width = 0, full_height = 0, maxval = 0;
  in >> magic >> full_width >> full_height >> maxval;
  // Only binary P6 with maxval 255 is accepted. The edge sums are taken in 64 bits, so x + width
  // cannot overflow.
  if (!in || magic != "P6" || maxval != 255 || x < 0 || y < 0 || width < 1 || height < 1 ||
      x + int64_t(width) > full_width || y + int64_t(height) > full_height)
    return std::nullopt;
  // The +1 skips the single whitespace byte that ends the header.
  const size_t start = size_t(in.tellg()) + 1;
  // The whole picture must be present, not only the rectangle being cut.
  if (ppm.size() < start + size_t(full_width * full_height * 3)) return std::nullopt;
  Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(size_t(width) * size_t(height) * 4);
  uint8_t* out = image.pixels.data();
  for (int32_t row = 0; row < height; ++row) {
    const auto* rgb = reinterpret_cast<const uint8_t*>(ppm.data()) + start +
                      (size_t(y + row) * size_t(full_width) + size_t(x)) * 3;
    for (int32_t col = 0; col < width; ++col, rgb += 3, out += 4) {
      // PPM stores R, G, B, while the image holds B, G, R and an opaque alpha. Red 255,0,0 becomes
      // 0,0,255,255.
      out[0] = rgb[2];
      out[1] = rgb[1];
      out[2] = rgb[0];
      out[3] = 255;
    }
  }
  return image;
}

std::optional<Image> photo_middle(const TempDir& dir, const std::string& webp, int32_t width,
                                  int32_t height) {
  // A missing file or a missing dwebp returns before anything is run.
  if (access(webp.c_str(), R_OK) != 0 || !have_command("dwebp")) return std::nullopt;
  std::string errors;
  if (run_command(dir, "dwebp '" + webp + "' -ppm -o photo.ppm", &errors) != 0) return std::nullopt;
  const std::string ppm = read_file(dir.file("photo.ppm"));
  std::istringstream in(ppm);
  std::string magic;
  int32_t full_width = 0, full_height = 0;
  in >> magic >> full_width >> full_height;
  if (!in) return std::nullopt;
  // Centring rounds down. A 4096-wide photograph cut to 960 starts at (4096 − 960) / 2 = 1568.
  return crop_ppm(ppm, (full_width - width) / 2, (full_height - height) / 2, width, height);
}

}  // namespace tolvex::testing
