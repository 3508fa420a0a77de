// Temporary stand-ins for the log writer and the data folder until their
// implementations are part of the core library; this file goes away then.
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/log.h"
#include "core/settings.h"

namespace pelvu {

namespace {
std::mutex logMu;
std::filesystem::path logFile;
}  // namespace

void setupLogAt(const std::filesystem::path& file) {
  std::lock_guard<std::mutex> lk(logMu);
  logFile = file;
}

void logLine(std::string_view message) {
  std::lock_guard<std::mutex> lk(logMu);
  if (logFile.empty()) return;
  std::ofstream out(logFile, std::ios::binary | std::ios::app);
  out << message;
  if (message.empty() || message.back() != '\n') out << '\n';
}

void setLogToStderr(bool) {}

std::filesystem::path DataDir() {
  const char* d = std::getenv("PELVU_DATA_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::temp_directory_path();
}

}  // namespace pelvu
