// The method table: every method the server may call, in the order the
// dispatcher tests them (exact, case-sensitive names), with the params type
// named in decoding errors and whether a self-update replacing the program
// holds it back. Pure data; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvex {

struct MethodSpec {
  std::string_view name;
  std::string_view params_type;  // empty: no typed params
  bool guarded;
};

inline constexpr MethodSpec kMethodTable[] = {
    {"sys.stats", "", false},
    {"sys.nics", "", false},
    {"exec", "ExecParams", true},
    {"fs.read", "FSReadParams", true},
    {"fs.write", "FSWriteParams", true},
    {"fs.list", "FSListParams", false},
    {"fs.stat", "FSStatParams", false},
    {"fs.commit", "FSCommitParams", true},
    {"fs.discard", "FSDiscardParams", true},
    {"fs.mkdir", "FSMkdirParams", true},
    {"fs.move", "FSMoveParams", true},
    {"fs.copy", "FSCopyParams", true},
    {"fs.delete", "FSDeleteParams", true},
    {"oss.put", "OSSPutParams", true},
    {"oss.get", "OSSGetParams", true},
    {"oss.cancel", "OSSCancelParams", false},
    {"sys.reboot", "SysRebootParams", true},
    {"screenshot", "ScreenshotParams", false},
    {"screen_frame", "ScreenFrameParams", false},
    {"screen.start", "ScreenStartParams", false},
    {"screen.ack", "", false},
    {"input", "InputParams", false},
    {"pty.open", "PtyOpenParams", true},
    {"pty.write", "PtyWriteParams", false},
    {"pty.read", "PtyReadParams", false},
    {"pty.resize", "PtyResizeParams", false},
    {"pty.close", "PtyCloseParams", false},
    {"pty.signal", "PtySignalParams", false},
    {"job.start", "JobStartParams", true},
    {"job.output", "JobOutputParams", false},
    {"job.kill", "JobKillParams", false},
    {"job.list", "JobListParams", false},
    {"settings.set", "SettingsSetParams", true},
    {"session.keep", "SessionKeepParams", true},
    {"session.kept", "", true},
    {"recording.state", "", false},
    {"agent.uninstall", "AgentUninstallParams", true},
    {"agent.rotate_key", "AgentRotateKeyParams", true},
    {"service.request", "", false},
    {"service.uninstall", "", false},
    {"service.pause", "", false},
};

inline constexpr size_t kMethodCount = sizeof(kMethodTable) / sizeof(kMethodTable[0]);

// The table index of a method; kMethodCount when it is not in the table.
size_t method_index(std::string_view name);

// sys.stats and sys.nics: answered at once, not counted as remote activity.
bool is_statistics_method(std::string_view name);

// The service methods drive a system service this platform has no hooks
// for: they are answered exactly like methods not in the table.
bool is_service_method(std::string_view name);

}  // namespace tolvex
