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
#include "jobfile/zip_builder.h"

namespace {

std::string wrapInZip(std::string_view xml) {
  return pelvu::test::makeZip({{"Metadata/slice_info.config", std::string(xml)}});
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
