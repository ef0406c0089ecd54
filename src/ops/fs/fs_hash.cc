#include "ops/fs/fs_hash.h"

#include <fcntl.h>

#include <vector>

#include "base/format.h"
#include "crypto/sha256_stream.h"
#include "ops/fs/fs_ops.h"

namespace tolvex {

Error sha256_failure(const std::string& path, const Status& failure, const char* fallback) {
  return Error{string_printf("sha256 %s: %s", path.c_str(),
                             failure.message().empty() ? fallback : failure.message().c_str()),
               500};
}

Result<std::string> sha256_of_open_file(const RequestContext& request, const FsFile& file,
                                        const std::string& path) {
  // Advice only: the kernel reads ahead further for a whole-file pass, and
  // its failure (a pipe, an odd file system) changes nothing else.
  (void)posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256Stream hash;
  std::vector<uint8_t> piece(kFsHashPiece);
  for (int64_t offset = 0;;) {
    if (request.cancelled()) return sha256_failure(path, Status::Fail("context canceled"), "");
    size_t count = 0;
    bool eof = false;
    if (Status s = fs_pread_full(file, piece.data(), piece.size(), offset, &count, &eof); !s.ok()) {
      return sha256_failure(path, s, "读文件出错");
    }
    hash.update(ByteView(piece.data(), count));
    offset += int64_t(count);
    if (eof || count == 0) break;
  }
  return hash.finish_hex();
}

}  // namespace tolvex
