// The console: every byte the person at the computer sees goes through here.
//
// One process-wide console under one lock (taken last, never held while
// calling out). While a confirmation prompt is on screen, other output is held
// back (up to 64 KiB; a blocked writer waits at most 75 s) so nothing scrolls
// the prompt away. Lines written to a terminal are folded to its width with a
// "   ..| " continuation. All functions: any thread. The instance behind these
// functions, and the class itself for code that needs other descriptors or a
// clock of its own, is in diag/console_writer.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex {

class Clock;

// stream 1: standard output, 2: standard error. Never fails visibly.
void console_write(int stream, std::string_view text);

// The program's goodbye: written after any held-back output, and nothing of
// a consent question (page, acknowledgement, reminder) follows it.
void console_write_last(int stream, std::string_view text);

// printf-style convenience for console_write.
void console_printf(int stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Put a confirmation prompt on standard error / take it away and flush what
// was held back, in order, each to its stream.
void console_begin_prompt(std::string_view text);
void console_end_prompt();

// While non-empty, a reminder with this number follows direct console output.
void console_set_withdrawn_number(std::string number);

// "%02d:%02d:%02d " + the message in lenient safe display form + "\n" on
// standard error.
void activity_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same notice; its log half is a no-op in this build.
void notice_and_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Diagnostic log: off in this build; these return at once.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_register_secret(std::string_view secret);
void log_arguments(int argc, char** argv);

// Writes all bytes, retrying interrupted writes and (10 ms apart, at most
// 3,000 times) writes that would block. A broken pipe raises SIGPIPE with its
// default action. Returns whether everything was written.
bool fd_write_all(int fd, const void* data, size_t len);
// The same, sleeping on the given clock between writes that would block.
bool fd_write_all(int fd, const void* data, size_t len, Clock& clock);

}  // namespace tolvex
