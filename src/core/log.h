// The one process-wide log: "pelvu.log" in the data folder, one redacted line
// per call, rotated at 2,000,000 bytes to "pelvu.log.1", copied to stderr.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace pelvu {

// Creates the writer for "pelvu.log" in the data folder (resolved once, here).
// Opens no file. Calling it again re-resolves the folder.
void setupLog();
// Points the log at an explicit file (tests, tools).
void setupLogAt(const std::filesystem::path& file);

// Formats nothing: writes one already formatted message as one log line
// (date prefix, control characters escaped, redaction, line feed when
// missing). Never fails.
void logLine(std::string_view message);

// A message as one line: every control character (C0, DEL, C1) becomes a
// visible escape (\n, \r, \t, \x00, \u0085); the text is otherwise unchanged.
std::string escapeControls(std::string_view message);

// The redaction rules applied to every line, in order.
std::string redact(std::string_view text);

// printf-style verbs of the log formats map to {fmt} placeholders: %s %d %v -> {}, %.1f -> {:.1f}.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  std::string msg;
  try {
    msg = fmt::format(format, std::forward<Args>(args)...);
  } catch (...) {
    return;
  }
  logLine(msg);
}

// Whether log lines are also copied to standard error (on by default).
void setLogToStderr(bool on);

// The writer behind the logger; exposed for tests of rotation.
class RotatingWriter {
 public:
  static constexpr std::int64_t kCap = 2'000'000;
  explicit RotatingWriter(std::filesystem::path path);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;
  // Redacts, rotates when needed, appends; always reports the full length.
  std::size_t Write(std::string_view bytes);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace pelvu
