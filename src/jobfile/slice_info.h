// Filament totals of one print job, read from the slicer's metadata inside a
// 3MF archive, and the small translators between the printer's report and
// those totals. Pure: bytes and strings in, values out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace pelvu {

// One filament of a job.
struct SliceFilament {
  std::int64_t index = 0;  // 1-based filament number (slicer's id; tool + 1 for G-code)
  std::string material;    // material type, as the slicer writes it
  std::string colorHex;    // colour, as the slicer writes it (e.g. "#F500C7")
  double grams = 0;
  double meters = 0;
};

// Grams of each filament used by the end of every layer, from the job's
// G-code. grams[i] belongs to the job's filament i (the order of
// SliceInfo::filaments) and holds layers + 1 values: index 0 before the
// first layer, index k at the end of layer k; the last is the filament's grams.
struct LayerGrams {
  int layers = 0;
  std::vector<std::vector<double>> grams;
};

// Filament totals of one job.
struct SliceInfo {
  double totalGrams = 0;
  std::vector<SliceFilament> filaments;  // file order (3MF) or ascending tool (G-code)
  // Grams by layer when the job's G-code was read with its layers; shared,
  // never changed once made.
  std::shared_ptr<const LayerGrams> layers;
};

// Grams of filament i used by the end of the given layer (a layer past the
// file's last counts as the last). The printer's total is not used: its
// layer numbers are the file's own marks. No value without a layer table, a
// layer, or such a filament.
std::optional<double> usedGramsAtLayer(const SliceInfo& info, std::size_t i, std::int64_t layer,
                                       std::int64_t totalLayers);

// JSON form of a filament: "index", "material", "colorHex", "grams", "meters"
// (works with nlohmann::json and nlohmann::ordered_json).
template <typename Json>
void to_json(Json& j, const SliceFilament& f) {
  j = Json::object();
  j["index"] = f.index;
  j["material"] = f.material;
  j["colorHex"] = f.colorHex;
  j["grams"] = f.grams;
  j["meters"] = f.meters;
}

// "plate_(\d+)": the plate of a multi-plate job in the report's gcode_file.
const re2::RE2& plateRe();

// The plate number named in a gcode_file path ("…/plate_2.gcode" gives 2), or -1.
int PlateIndex(std::string_view gcodeFile);

// Largest slice metadata entry that is read (50 MiB), whatever its header says.
inline constexpr std::uint64_t kMaxSliceConfigBytes = 52428800;

// Reads the filament totals of the given plate from a 3MF archive held in
// memory. No value when the archive, its metadata or the plate is unusable.
std::optional<SliceInfo> ParseSliceInfo(std::string_view archive, int plate,
                                        bool withLayers = false);
// The same for an archive held in pieces (a download kept in blocks), read in
// place without joining them.
// withLayers also reads the plate's G-code inside the archive
// ("Metadata/plate_N.gcode", streamed) for the grams by layer.
std::optional<SliceInfo> ParseSliceInfoPieces(std::span<const std::string_view> archive, int plate,
                                              bool withLayers = false);

// The single-tray AMS HT units carry the ids 128 to 135; four-tray units
// (AMS, AMS Lite, AMS 2 Pro) carry small ids.
inline constexpr std::int64_t kFirstHtUnit = 128;
inline constexpr std::int64_t kLastHtUnit = 135;
bool isHtUnit(std::int64_t unit);

// The slot id of one tray: the decimal text of unit × 4 + tray, except for
// the one tray of an AMS HT unit, whose slot id is the unit id itself ("128"
// to "135", the number the printer uses for that tray in its one-byte tray
// fields).
std::string SlotID(std::int64_t unit, std::int64_t tray);

// The slot id of the tray that feeds a filament, from the printer's mapping
// number: "" (no tray), the one-byte tray number (0 to 253, an AMS HT unit's
// id included), "ext254" (external holder), or SlotID of unit and tray for
// two-byte values (unit × 256 + tray). A printer with two external holders
// (254 left, 255 right) gets "ext255" for its right one; on every other
// printer both numbers name the one holder, "ext254".
std::string TrayIDFromMapping(std::int64_t v, bool twoExternalHolders = false);

}  // namespace pelvu
