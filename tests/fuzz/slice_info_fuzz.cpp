// libFuzzer target: ParseSliceInfo on arbitrary bytes, on arbitrary slice
// metadata wrapped in a well-formed archive (so the XML side is reached too),
// and on a fixed plate's metadata beside an arbitrary plate G-code (grams by
// layer).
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

// The entry name is the one ParseSliceInfo looks up; under another name the bytes would not be
// reached as metadata.
std::string wrapInZip(std::string_view xml) {
  return pelvu::test::makeZip({{"Metadata/slice_info.config", std::string(xml)}});
}

// No result is a fine answer to bad input; a result must hold at least one filament.
void check(const std::optional<pelvu::SliceInfo>& info) {
  if (!info) return;
  if (info->filaments.empty() || !std::isfinite(info->totalGrams)) std::abort();
  for (const auto& f : info->filaments) {
    // Written as !(grams > 0) so that NaN fails too, not only zero and negative amounts.
    if (!(f.grams > 0) || !std::isfinite(f.grams) || !std::isfinite(f.meters)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // A first byte of 7 gives 7 % 5 - 1 = 1.
  const int plate = static_cast<int>(data[0] % 5) - 1;  // -1 … 3
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(pelvu::ParseSliceInfo(rest, plate));
  check(pelvu::ParseSliceInfo(wrapInZip(rest), plate));
  // Two filaments of 3 g and 2 g on plate 1, so only the G-code varies between inputs.
  static const std::string kPlate =
      R"(<config><plate><metadata key="index" value="1"/><filament id="1" type="PLA" )"
      R"(color="#FFFFFF" used_m="1" used_g="3"/><filament id="2" type="PLA" color="#000000" )"
      R"(used_m="1" used_g="2"/></plate></config>)";
  const auto layered =
      pelvu::ParseSliceInfo(pelvu::test::makeZip({{"Metadata/slice_info.config", kPlate},
                                                  {"Metadata/plate_1.gcode", std::string(rest)}}),
                            1, true);
  check(layered);
  if (layered && layered->layers) {
    for (std::size_t i = 0; i < layered->filaments.size(); ++i) {
      // at() throws when a filament has no row, which ends the run as a failure.
      const auto& g = layered->layers->grams.at(i);
      for (std::size_t k = 1; k < g.size(); ++k) {
        if (!std::isfinite(g[k]) || g[k] < g[k - 1]) std::abort();
      }
      // Compared exactly: the last layer must hold the very value reported as the filament's
      // grams.
      if (g.back() != layered->filaments[i].grams) std::abort();
    }
  }
  // The result is dropped; the call only has to return on any bytes.
  pelvu::PlateIndex(rest);
  return 0;
}
