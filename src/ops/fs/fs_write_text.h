// What the person is shown before a remote write in confirm mode: the file,
// what will happen to it, how many bytes, and how far the approval reaches.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvex {

// What the name held when the question was prepared.
enum class WriteTarget { kAbsent = 0, kFile = 1, kDirectory = 2 };

struct WriteQuestion {
  std::string body;
  std::string summary;
};

struct WriteConfirmInput {
  std::string path;
  WriteTarget target = WriteTarget::kAbsent;
  bool truncate = false;
  bool append = false;
  int64_t offset = 0;
  size_t length = 0;
  bool create_parent = false;
};

WriteQuestion write_confirm_text(const WriteConfirmInput& in);

}  // namespace tolvex
