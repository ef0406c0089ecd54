/*
 * Decides whether a path named by a remote move, copy or delete is one of the fixed protected
 * roots. is_dangerous_path trims blanks and normalises slashes. It refuses an absent or blank
 * path, ".", "..", "/", "~" and the home text itself. It then matches the rest, ignoring case,
 * against the drive-letter table or the other-roots table. dangerous_target builds several
 * spellings of one target and several spellings of the home directory, and applies that rule to
 * each pair.
 */
#include "ops/fs/fs_dangerous.h"

#include <cstdlib>
#include <iterator>
#include <vector>

#include "base/ascii.h"
#include "sys/paths.h"

namespace tolvex {
namespace {

// What comes after a drive letter and its colon.
constexpr std::string_view kDrivePaths[] = {
    "",         "/windows",      "/windows/system32",          "/windows/syswow64",
    "/users",   "/program files", "/program files (x86)",      "/programdata",
    "/system volume information", "/$recycle.bin", "/recovery", "/boot",
    "/perflogs"};

// Matched against the whole normalised path, leading '/' included, ignoring case, so "/ETC/" and
// "\\Etc" both count as "/etc".
constexpr std::string_view kOtherPaths[] = {
    "/",    "/bin",  "/sbin", "/usr",    "/etc",     "/var",     "/lib",
    "/lib64", "/boot", "/dev", "/proc",  "/sys",     "/root",    "/home",
    "/system", "/library", "/applications", "/users", "/volumes", "/private", "/opt"};

// Stripped from both ends before judging; a path made only of these counts as dangerous.
constexpr std::string_view kBlank = "\t\n\r ";

template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view text) {
  // Linear scan; the first entry equal to the text under equal_fold decides.
  for (std::string_view entry : list) {
    if (equal_fold(entry, text)) return true;
  }
  return false;
}

// Backslashes as '/', runs of '/' as one, trailing '/' dropped (one kept).
std::string normalise(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') c = '/';
    // The check runs after the backslash is turned into '/', so a mixed run such as "a\\/b" also
    // collapses, giving "a/b"; "///" ends as "/".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string real_directory(const std::string& dir) {
  // realpath with a null buffer allocates the result, which is freed here; any failure (missing
  // directory, link loop) gives an empty string, which callers treat as "no resolved form".
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

bool is_dangerous_path(std::optional<std::string_view> path, std::string_view home) {
  if (!path) return true;
  const size_t start = path->find_first_not_of(kBlank);
  if (start == std::string_view::npos) return true;
  const std::string_view text = path->substr(start);
  // Trailing blanks go too; start was found, so find_last_not_of cannot be npos here.
  const std::string norm = normalise(text.substr(0, text.find_last_not_of(kBlank) + 1));
  if (norm == "." || norm == ".." || norm == "/" || norm == "~") return true;
  // Compared with the text as given, only leading blanks removed, so HOME with a trailing '/' only
  // matches through the cleaned homes dangerous_target adds.
  if (!home.empty() && text == home) return true;
  // norm is never empty here because the text holds a non-blank character. Skipping one leading
  // '/' judges "/C:/Windows" the same as "C:/Windows".
  const std::string_view rest = std::string_view(norm).substr(norm.front() == '/' ? 1 : 0);
  // Example: "C:\\Windows\\System32\\" normalises to "C:/Windows/System32", leaving
  // "/Windows/System32", which is listed. A bare "C:" or "C:/" leaves "", which matches the
  // table's empty entry.
  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
    return listed(kDrivePaths, rest.substr(2));
  }
  return listed(kOtherPaths, norm);
}

bool dangerous_target(std::string_view as_sent, const std::string& resolved,
                      const std::string& home) {
  // Homes: as set, as cleaned by path_clean, and as resolved through links when realpath succeeds;
  // an empty home stays the only entry.
  std::vector<std::string> homes{home};
  if (!home.empty()) {
    homes.push_back(path_clean(home));
    if (std::string real = real_directory(home); !real.empty()) homes.push_back(real);
  }
  // Forms: the text as sent, the resolved path, and the resolved path with its parent directory
  // run through realpath.
  std::vector<std::string> forms{std::string(as_sent), resolved};
  // "/" has no final name to rejoin, and is already refused as a form.
  if (resolved != "/") {
    if (std::string dir = real_directory(path_dir(resolved)); !dir.empty()) {
      // Only the directory is resolved, so a final component that is itself a link is judged by
      // its own name.
      forms.push_back(path_join(dir, resolved.substr(resolved.rfind('/') + 1)));
    }
  }
  // Any one form judged dangerous against any one home is enough.
  for (size_t i = 0; i < forms.size(); i++) {
    for (const std::string& h : homes) {
      // The text as sent is judged against the home as set, exactly.
      if (i == 0 && h != home) continue;
      if (is_dangerous_path(forms[i], h)) return true;
    }
  }
  return false;
}

}  // namespace tolvex
