// libFuzzer target: the G-code reader on arbitrary bytes, fed in pieces whose
// size comes from the input and keeping its layer table, checked against
// reading the same bytes whole without one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "jobfile/gcode_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  pelvu::GcodeParser parser(true);
  for (std::size_t i = 0; i < bytes.size(); i += piece) parser.push(bytes.substr(i, piece));
  parser.finish();
  const pelvu::GcodeStats whole = pelvu::parseGcode(bytes);
  const pelvu::GcodeStats& pieces = parser.stats();
  // Same totals whichever way the bytes arrived (NaN compares by bits).
  if (std::memcmp(whole.ePerTool.data(), pieces.ePerTool.data(), sizeof whole.ePerTool) != 0 ||
      whole.colours != pieces.colours || whole.types != pieces.types) {
    std::abort();
  }
  if (whole.colours.size() > pelvu::kMaxTools || whole.types.size() > pelvu::kMaxTools)
    std::abort();

  if (const auto info = pelvu::toSliceInfo(whole)) {
    if (info->filaments.empty() || !std::isfinite(info->totalGrams)) std::abort();
    for (const auto& f : info->filaments) {
      if (!std::isfinite(f.grams) || !std::isfinite(f.meters) || f.index < 1 || f.index > 64) {
        std::abort();
      }
    }
  }
  // Grams by layer: bounded, finite, never falling, ending at the grams.
  if (pieces.layers.cells.size() > pelvu::kMaxLayerCells) std::abort();
  if (const auto info = pelvu::toSliceInfo(pieces); info && info->layers) {
    for (std::size_t i = 0; i < info->filaments.size(); ++i) {
      const auto& g = info->layers->grams.at(i);
      if (g.size() != static_cast<std::size_t>(info->layers->layers) + 1) std::abort();
      for (std::size_t k = 0; k < g.size(); ++k) {
        if (!std::isfinite(g[k]) || (k > 0 && g[k] < g[k - 1])) std::abort();
      }
      if (g.back() != info->filaments[i].grams) std::abort();
    }
  }
  pelvu::gcodeArg(bytes, 'E');
  return 0;
}
