// libFuzzer target: ParseSliceInfo on arbitrary bytes, and on arbitrary slice
// metadata wrapped in a well-formed archive (so the XML side is reached too).
#include <zip.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jobfile/slice_info.h"

namespace {

std::string wrapInZip(std::string_view xml) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  zip_source_t* s = zip_source_buffer_create(xml.data(), xml.size(), 0, &err);
  zip_file_add(za, "Metadata/slice_info.config", s, 0);
  zip_close(za);
  std::string bytes;
  if (zip_source_open(out) == 0) {
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_source_read(out, buf, sizeof buf)) > 0)
      bytes.append(buf, static_cast<size_t>(n));
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

void check(const std::optional<pelvu::SliceInfo>& info) {
  if (!info) return;
  if (info->Filaments.empty() || !std::isfinite(info->TotalGrams)) std::abort();
  for (const auto& f : info->Filaments) {
    if (!(f.Grams > 0) || !std::isfinite(f.Grams) || !std::isfinite(f.Meters)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int plate = static_cast<int>(data[0] % 5) - 1;  // -1 … 3
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(pelvu::ParseSliceInfo(rest, plate));
  check(pelvu::ParseSliceInfo(wrapInZip(rest), plate));
  pelvu::PlateIndex(rest);
  return 0;
}
