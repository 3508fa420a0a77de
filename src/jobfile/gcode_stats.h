// Filament use read from plain G-code: the slicer's header comments and the
// net extrusion per tool. The G-code is read as a stream, one line at a time,
// so memory grows only with the longest line (at most 4 MiB), never with the file.
#pragma once

#include <array>
#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "jobfile/byte_reader.h"
#include "jobfile/slice_info.h"

namespace pelvu {

// Tool numbers run from 0 to kMaxTools - 1; other T lines leave the tool as it is.
inline constexpr int kMaxTools = 64;

struct GcodeStats {
  double totalG = 0;                 // "; total filament weight [g]" comment, 0 when absent
  std::vector<std::string> colours;  // "; filament_colour =" split at ';' (first kMaxTools pieces)
  std::vector<std::string> types;    // "; filament_type =" split at ';' (first kMaxTools pieces)
  std::array<double, kMaxTools> ePerTool{};  // net extruded length per tool, mm
};

// Incremental reader: feed the bytes as they arrive, in pieces of any size,
// then call finish() once at the end of the stream (or after a read error).
class GcodeParser {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{4} << 20;  // a longer line ends the reading
  static constexpr std::size_t kInitialLineBuffer = std::size_t{64} << 10;

  // Returns false once the reading has ended (a line was too long); later bytes are ignored.
  bool push(std::string_view bytes);
  // The last line counts even without a line feed.
  void finish();
  bool stopped() const { return stopped_; }
  const GcodeStats& stats() const { return stats_; }
  GcodeStats takeStats() { return std::move(stats_); }

 private:
  void line(const char* p, std::size_t n);
  void comment(std::string_view s);
  void stop();

  GcodeStats stats_;
  std::string partial_;  // an unfinished line carried over between pushes
  int tool_ = 0;
  bool relative_ = true;
  double lastE_ = 0;
  bool stopped_ = false;
};

// Size of the blocks parseGcode reads.
inline constexpr std::size_t kGcodeReadBlock = std::size_t{256} << 10;

// Reads the whole stream (or up to a too-long line or a read error) and
// returns what was gathered. Never fails; readStatus, when given, receives
// the read error that ended the stream, if any.
GcodeStats parseGcode(ByteReader& in, Result<void>* readStatus = nullptr);
GcodeStats parseGcode(std::istream& in, Result<void>* readStatus = nullptr);
GcodeStats parseGcode(std::string_view bytes);

// The numeric argument with the given letter of a G-code line ("E" of
// "G1 X1 E2.5" is 2.5): the first word after the command that is at least two
// characters long and starts with the letter decides. No value when no word
// qualifies or its number does not parse (non-finite numbers do not parse).
std::optional<double> gcodeArg(std::string_view line, char letter);

// Grams of a filament cylinder of lengthMM millimetres (density in g/cm³,
// diameter in mm).
double mmToGrams(double lengthMM, double density, double diameter);

// A slicer weight: one number, or (with several filaments) one number per
// filament separated by commas, which together make the job's total ("8.84,1.31"
// or "18.90, 0.71, 3.46"). Anything that is not such a list counts as 0.
double sumWeightList(std::string_view text);

// Filament totals from G-code statistics, or no value when nothing was extruded.
std::optional<SliceInfo> toSliceInfo(const GcodeStats& stats);

}  // namespace pelvu
