#include "core/files.h"

#include <cstdio>

namespace pelvu {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
#ifdef _WIN32
  std::FILE* f = ::_wfopen(path.c_str(), L"rb");
#else
  std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return text;
}

}  // namespace pelvu
