// Filament use read from plain G-code: the slicer's header comments and the
// net extrusion per tool. The G-code is read as a stream, one line at a time,
// so memory grows only with the longest line (at most 4 MiB), never with the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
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

// Most cells (layers × tools that extruded) the layer table holds; a file
// with more keeps no table (8 MiB of doubles).
inline constexpr std::size_t kMaxLayerCells = std::size_t{1} << 20;

// The cumulative net extrusion of every tool at the end of every layer.
// Row k holds the state at the end of layer k; row 0 is what was extruded
// before the first layer mark (start-up purge lines). Columns are the tools
// in the order they first extruded; a row is as wide as the columns known
// when it was written (a later tool had extruded nothing yet).
struct LayerExtrusion {
  enum class Status { Kept, NoMarks, OverCap, Off };
  Status status = Status::NoMarks;
  std::array<std::int8_t, kMaxTools> columnOf{};  // tool -> column, -1 before it extruded
  std::vector<std::int8_t> tools;                 // column -> tool
  std::vector<std::uint32_t> rowStart;            // row -> first cell
  std::vector<double> cells;
  int layers() const { return rowStart.empty() ? 0 : static_cast<int>(rowStart.size()) - 1; }
  // Tool's cumulative extrusion at the end of layer k (0 <= k <= layers()).
  double at(int tool, int k) const;
};

struct GcodeStats {
  double totalG = 0;  // the slicer's stated total weight, 0 when absent
  // Per-filament figures the slicer states ("; total filament weight [g] :
  // 23.43,8.70", "; filament used [g] = …", "; total filament length [mm] :
  // …", "; filament used [mm] = …"), in the order of "; filament: 1,4" when
  // the file names its filaments, else by tool.
  std::vector<double> statedGrams;
  std::vector<double> statedMM;
  std::vector<int> filamentIds;      // "; filament: 1,4" (1-based)
  std::vector<double> densities;     // "; filament_density" per tool, g/cm³
  std::vector<double> diameters;     // "; filament_diameter" per tool, mm
  std::vector<std::string> colours;  // "; filament_colour =" split at ';' (first kMaxTools pieces)
  std::vector<std::string> types;    // "; filament_type =" split at ';' (first kMaxTools pieces)
  std::array<double, kMaxTools> ePerTool{};  // net extruded length per tool, mm
  LayerExtrusion layers;                     // only when the parser tracks layers
};

// Incremental reader: feed the bytes as they arrive, in pieces of any size,
// then call finish() once at the end of the stream (or after a read error).
class GcodeParser {
 public:
  // trackLayers keeps the table of extrusion by layer (LayerExtrusion).
  explicit GcodeParser(bool trackLayers = false);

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
  // A layer mark: a numbered one (M73 L, "; layer num/…") moves to that
  // layer; an unnumbered one (; CHANGE_LAYER, ;LAYER_CHANGE) to the next,
  // until the file's first numbered mark (files that write both count once).
  void layerMark(std::int64_t n);
  void closeRows(std::int64_t upTo);
  void noteTool();
  void closeTable();

  GcodeStats stats_;
  bool trackLayers_ = false;
  bool numberedMarks_ = false;
  std::int64_t layer_ = 0;
  std::string partial_;  // an unfinished line carried over between pushes
  int tool_ = 0;
  bool relative_ = true;
  double lastE_ = 0;
  bool stopped_ = false;
};

// Size of the blocks parseGcode reads.
inline constexpr std::size_t kGcodeReadBlock = std::size_t{256} << 10;

// What reading a G-code stream gathered, and the read error that ended it
// early, if any: the statistics count up to that point all the same.
struct GcodeRead {
  GcodeStats stats;
  Result<void> status;
};

// Reads the whole stream (or up to a too-long line or a read error).
GcodeRead readGcode(ByteReader& in);
GcodeRead readGcode(std::istream& in);
// The statistics of G-code held in memory; never fails.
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

// Filament totals from G-code statistics, or no value when nothing was
// extruded and nothing is stated. The slicer's stated weights and lengths win
// over the extrusion sum; without a weight, each tool's grams come from its
// own density and diameter in the file (1.24 g/cm³ and 1.75 mm when the file
// states none). With a layer table the result carries grams by layer.
std::optional<SliceInfo> toSliceInfo(const GcodeStats& stats);

// Grams by layer for the filaments of info, from the file's extrusion by
// layer: each filament's curve is its tool's cumulative extrusion scaled to
// end at the filament's grams. fromFirstLayer leaves out what was extruded
// before the first layer mark (the slicer's own totals do not count the
// start-up purge). No value when the table was not kept.
std::shared_ptr<const LayerGrams> layerGrams(const LayerExtrusion& table, const SliceInfo& info,
                                             bool fromFirstLayer);

}  // namespace pelvu
