// fs.commit and fs.discard: the end of a chunked upload. The server writes
// a file chunk by chunk into its part file (fs.write); fs.commit checks the
// part (against a digest when one is given) and renames it to its final
// name, asking the person first when that replaces a file; fs.discard
// throws an unfinished part away.
//
// The rename acts on what was checked: the part is opened without following
// links and hashed through that descriptor, the names are compared with the
// files seen before the question, a file that appeared at a free final name
// is never replaced, the part is flushed before the rename and the
// directory after it, and a replaced file's permissions (and owner, when
// the agent runs as root) carry over.
//
// Threads: one PartOps per agent, shared by every request thread.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "consent/consent.h"
#include "ops/fs/fs_ops.h"
#include "ops/parts/part_tracker.h"
#include "rpc/dispatcher.h"

namespace tolvex {

struct FsCommitParams {
  PathParam path;
  bool overwrite = false;
  std::string sha256;
};

class PartOps {
 public:
  PartOps(std::shared_ptr<Consent> consent, std::shared_ptr<FileOps> files, std::shared_ptr<PartTracker> parts,
          FsOptions options);

  void commit(RequestContext& request, const FsCommitParams& params, Reply& reply);
  void discard(RequestContext& request, const PathParam& path, Reply& reply);

 private:
  void notice(const std::string& text) const;
  // Drops the write grants and the tracking of a part that is gone.
  void forget(const std::string& part);

  const std::shared_ptr<Consent> consent_;
  const std::shared_ptr<FileOps> files_;
  const std::shared_ptr<PartTracker> parts_;
  const FsOptions options_;
};

// Installs fs.commit and fs.discard on the file operations' records and the
// agent's part tracking.
Status install_part_methods(Dispatcher& dispatcher, std::shared_ptr<Consent> consent,
                            std::shared_ptr<FileOps> files, std::shared_ptr<PartTracker> parts,
                            std::string home_dir);

}  // namespace tolvex
