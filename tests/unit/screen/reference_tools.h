// What the image tests need to compare with independent programs: running a
// command-line tool with its standard error kept, and real photographs from
// a Debian package (gnome-backgrounds, decoded with dwebp from webp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "screen/image.h"
#include "support/temp_dir.h"

namespace tolvex::testing {

// The photographs: 4096 × 4096 pictures of wood, lit and dark.
inline constexpr const char* kLightPhoto = "/usr/share/backgrounds/gnome/wood-l.webp";
inline constexpr const char* kDarkPhoto = "/usr/share/backgrounds/gnome/wood-d.webp";

// True when `command -v name` finds it (a name or a path).
bool have_command(const std::string& name);

// Runs a shell command in dir with its standard error kept in *error_text;
// the exit status, or -1 when it did not exit normally.
int run_command(const TempDir& dir, const std::string& command, std::string* error_text);

// The width × height pixels at (x, y) of a P6 picture; nullopt when it is not
// one or the rectangle does not fit.
std::optional<Image> crop_ppm(const std::string& ppm, int32_t x, int32_t y, int32_t width,
                              int32_t height);

// The middle width × height pixels of a packaged photograph, decoded whole by
// dwebp (as the image benchmark does) and cut without resampling; nullopt
// when the photograph or dwebp is missing or the decoding fails.
std::optional<Image> photo_middle(const TempDir& dir, const std::string& webp, int32_t width,
                                  int32_t height);

}  // namespace tolvex::testing
