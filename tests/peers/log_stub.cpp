// TEMPORARY: weak stand-ins for the log writer until it is merged into this
// branch (every test program links pelvu_peers, and the account session in
// pelvu_core logs). The real definitions win as soon as they are linked.
// Writes each message as one line, without date or redaction. Delete this
// file once src/core/log.cpp is here.
#if defined(__GNUC__)
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace pelvu {
namespace {
std::mutex g_mu;
std::filesystem::path g_file;
}  // namespace

__attribute__((weak)) void setupLogAt(const std::filesystem::path& file) {
  std::lock_guard lock(g_mu);
  g_file = file;
}

__attribute__((weak)) void logLine(std::string_view message) {
  std::lock_guard lock(g_mu);
  if (g_file.empty()) return;
  std::ofstream out(g_file, std::ios::app | std::ios::binary);
  out << message << '\n';
}

}  // namespace pelvu
#endif
