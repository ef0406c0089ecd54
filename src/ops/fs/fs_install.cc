/*
 * Registers the eight fs.* methods on the dispatcher. Each kMethods entry decodes its parameters
 * through the small helpers below and calls FileOps only when the decoder reports no failure.
 * install_fs builds one FileOps and wraps each handler so every call gets a fresh ParamsDecoder.
 * It stops at the first method the dispatcher refuses, and otherwise adds the lifecycle observer
 * and hands out the shared FileOps.
 */
#include "ops/fs/fs_install.h"

#include <optional>

#include "rpc/params.h"

namespace tolvex {
namespace {

// A chunked copy pauses between its requests; this long after the last
// one, it counts as over.
constexpr int64_t kFileWorkActiveMs = 10'000;

// The records follow the consent module's revocations, and tell whether
// someone is reading or writing files in chunks.
class FsLifecycle final : public LifecycleObserver {
 public:
  // Holding a shared_ptr keeps the FileOps alive as long as the lifecycle keeps this observer.
  explicit FsLifecycle(std::shared_ptr<FileOps> ops) : ops_(std::move(ops)) {}
  void grants_revoked() override { ops_->records().revoke(); }
  // True while any chunked access was recorded within the last 10,000 ms.
  bool helping() override { return ops_->records().access_active_within(kFileWorkActiveMs); }

 private:
  const std::shared_ptr<FileOps> ops_;
};

// A missing parameter gives empty text and had_nul false. had_nul is read from the raw JSON value
// because the decoded string no longer holds the NUL.
PathParam path_param(ParamsDecoder& decoder, std::string_view name) {
  PathParam p;
  if (auto v = decoder.string(name)) {
    p.text = std::string(*v);
    const json_value* value = json_get(decoder.object(), name);
    p.had_nul = value != nullptr && value->had_nul();
  }
  return p;
}

// A missing flag counts as false.
bool flag(ParamsDecoder& decoder, std::string_view name) {
  return decoder.boolean(name).value_or(false);
}

// A missing number counts as 0; for fs.read a zero length means a whole chunk.
int64_t number(ParamsDecoder& decoder, std::string_view name) {
  return decoder.integer(name, "int64").value_or(0);
}

using Handler = std::function<void(FileOps&, const MethodCall&, ParamsDecoder&, Reply&)>;

struct Method {
  const char* name;
  Handler handler;
};

// Installed lambdas keep references to these handlers, so the array's static storage is what keeps
// them valid.
const Method kMethods[] = {
    {"fs.read",
     [](FileOps& ops, const MethodCall& call, ParamsDecoder& d, Reply& reply) {
       // A braced list is evaluated left to right, so parameters are decoded in field order.
       FsReadParams p{path_param(d, "path"), number(d, "offset"), number(d, "length")};
       if (!d.failed()) ops.read(call.context, p, reply);
     }},
    {"fs.write",
     [](FileOps& ops, const MethodCall& call, ParamsDecoder& d, Reply& reply) {
       FsWriteParams p;
       p.path = path_param(d, "path");
       p.offset = number(d, "offset");
       p.truncate = flag(d, "truncate");
       p.append = flag(d, "append");
       p.mkdir_all = flag(d, "mkdir_all");
       // The written bytes are the call's binary payload, not a JSON field.
       if (!d.failed()) ops.write(call.context, p, call.payload, reply);
     }},
    {"fs.list",
     [](FileOps& ops, const MethodCall& call, ParamsDecoder& d, Reply& reply) {
       PathParam p = path_param(d, "path");
       if (!d.failed()) ops.list(call.context, p, reply);
     }},
    {"fs.stat",
     [](FileOps& ops, const MethodCall& call, ParamsDecoder& d, Reply& reply) {
       FsStatParams p{path_param(d, "path"), flag(d, "sha256")};
       if (!d.failed()) ops.stat(call.context, p, reply);
     }},
    {"fs.mkdir",
     [](FileOps& ops, const MethodCall& call, ParamsDecoder& d, Reply& reply) {
       PathParam p = path_param(d, "path");
       if (!d.failed()) ops.mkdir(call.context, p, reply);
     }},
    {"fs.move",
     [](FileOps& ops, const MethodCall& call, ParamsDecoder& d, Reply& reply) {
       FsTransferParams p{path_param(d, "src"), path_param(d, "dst"), flag(d, "overwrite")};
       if (!d.failed()) ops.move(call.context, p, reply);
     }},
    {"fs.copy",
     [](FileOps& ops, const MethodCall& call, ParamsDecoder& d, Reply& reply) {
       FsTransferParams p{path_param(d, "src"), path_param(d, "dst"), flag(d, "overwrite")};
       if (!d.failed()) ops.copy(call.context, p, reply);
     }},
    {"fs.delete",
     [](FileOps& ops, const MethodCall& call, ParamsDecoder& d, Reply& reply) {
       FsDeleteParams p{path_param(d, "path"), flag(d, "recursive")};
       // fs.delete maps to FileOps::remove.
       if (!d.failed()) ops.remove(call.context, p, reply);
     }},
};

}  // namespace

Status install_fs(Dispatcher& dispatcher, std::shared_ptr<Consent> consent, std::string home_dir,
                  Lifecycle& lifecycle, PartTracking parts, std::shared_ptr<FileOps>* out) {
  FsOptions options;
  options.home_dir = std::move(home_dir);
  options.parts = std::move(parts);
  auto ops = std::make_shared<FileOps>(std::move(consent), std::move(options));
  for (const Method& method : kMethods) {
    const Handler& handler = method.handler;
    // ops is captured by value, so every installed method shares ownership of the one FileOps;
    // handler points into kMethods.
    Status installed = dispatcher.install(method.name, [ops, &handler](const MethodCall& call, Reply& reply) {
      ParamsDecoder decoder(call.params, call.params_type, reply);
      handler(*ops, call, decoder, reply);
    });
    // Returns at once; methods already installed are not removed here.
    if (!installed.ok()) return installed;
  }
  // Reached only after every method was installed, so a failed install leaves no observer behind.
  lifecycle.add(std::make_shared<FsLifecycle>(ops));
  if (out != nullptr) *out = ops;
  return Status::Ok();
}

}  // namespace tolvex
