#include "sys/identity.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tolvex {
namespace {

inline constexpr size_t kHostNameSize = 512;
inline constexpr size_t kPasswdFirstBuffer = 4096;
inline constexpr size_t kPasswdLastBuffer = 1048576;
inline constexpr size_t kCwdLastBuffer = 1048576;

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string password_db_name(uid_t uid) {
  for (size_t size = kPasswdFirstBuffer; size <= kPasswdLastBuffer; size *= 4) {
    std::vector<char> buf(size);
    passwd pw{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE) continue;
    if (err != 0 || found == nullptr || found->pw_name == nullptr) return std::string();
    return found->pw_name;
  }
  return std::string();
}

bool same_file(const char* a, const char* b) {
  struct stat sa {
  }, sb{};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::string host_name() {
  char buf[kHostNameSize] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return buf;
}

std::string user_name() {
  std::string name = password_db_name(::getuid());
  if (!name.empty()) return name;
  std::string user = env_value("USER");
  if (!user.empty() && !env_value("HOME").empty()) return user;
  return std::string();
}

std::string short_user_name(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::optional<std::string> find_home_dir() {
  std::string home = env_value("HOME");
  if (!home.empty()) return home;
  std::string pwd = env_value("PWD");
  if (!pwd.empty() && pwd[0] == '/' && same_file(pwd.c_str(), ".")) return pwd;
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() >= kCwdLastBuffer) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace tolvex
