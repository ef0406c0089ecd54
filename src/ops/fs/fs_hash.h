// The SHA-256 of a whole open file, as fs.stat and fs.commit report it:
// 64 lower-case hexadecimal digits, read in 1 MiB pieces. A withdrawn
// request stops it between two pieces, so a huge file does not keep the
// thread. Failures are 500 "sha256 <path>: <reason>". Request thread.
#pragma once

#include <string>

#include "base/status.h"
#include "rpc/request.h"
#include "sys/fs.h"

namespace tolvex {

Result<std::string> sha256_of_open_file(const RequestContext& request, const FsFile& file,
                                        const std::string& path);

// The failure text of a digest: "sha256 <path>: <text>", or the fallback
// when the text is empty.
Error sha256_failure(const std::string& path, const Status& failure, const char* fallback);

}  // namespace tolvex
