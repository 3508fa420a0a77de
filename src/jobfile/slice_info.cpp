#include "jobfile/slice_info.h"

#include <re2/re2.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <pugixml.hpp>
#include <span>
#include <vector>

#include "core/text.h"
#include "jobfile/gcode_stats.h"

namespace pelvu {

namespace {

constexpr std::string_view kSliceConfigSuffix = "Metadata/slice_info.config";

// An element costs the XML tree far more memory than its text; the slicer
// writes a few thousand at most. Beyond this many tags the document is refused
// so that a hostile entry cannot blow the tree up to gigabytes.
constexpr std::size_t kMaxXmlTags = std::size_t{1} << 21;

// zip_discard closes without writing anything back and also releases the source that the archive
// took over.
struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// Opens the archive held in pieces (read in place); null on failure.
std::unique_ptr<zip_t, ArchiveCloser> openPieces(std::span<const std::string_view> pieces,
                                                 std::vector<zip_buffer_fragment_t>& fragments) {
  fragments.clear();
  for (const std::string_view piece : pieces) {
    if (piece.empty()) continue;
    zip_buffer_fragment_t f;
    f.data = reinterpret_cast<zip_uint8_t*>(const_cast<char*>(piece.data()));
    f.length = piece.size();
    fragments.push_back(f);
  }
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src =
      zip_source_buffer_fragment_create(fragments.data(), fragments.size(), 0, &err);
  zip_error_fini(&err);
  if (src == nullptr) return nullptr;
  zip_error_init(&err);
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  zip_error_fini(&err);
  if (!za) zip_source_free(src);
  return za;
}

// The first entry whose name (as stored) ends in suffix.
std::optional<zip_uint64_t> findEntry(zip_t* za, std::string_view suffix) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (name != nullptr && std::string_view(name).ends_with(suffix)) return index;
  }
  return std::nullopt;
}

// The slice metadata entry's bytes (at most kMaxSliceConfigBytes), or no
// value. The archive is read in place from its pieces, in order.
std::optional<std::string> readSliceConfig(std::span<const std::string_view> pieces) {
  std::vector<zip_buffer_fragment_t> fragments;
  auto za = openPieces(pieces, fragments);
  if (!za) return std::nullopt;

  const std::optional<zip_uint64_t> found = findEntry(za.get(), kSliceConfigSuffix);
  if (!found) return std::nullopt;
  const zip_uint64_t index = *found;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za.get(), index, 0, &st) != 0) return std::nullopt;
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > kMaxSliceConfigBytes) return std::nullopt;
  std::unique_ptr<zip_file_t, EntryCloser> zf(zip_fopen_index(za.get(), index, 0));
  if (!zf) return std::nullopt;

  std::string out;
  if ((st.valid & ZIP_STAT_SIZE) != 0) out.reserve(static_cast<std::size_t>(st.size));
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < kMaxSliceConfigBytes) {
    const std::size_t want = std::min<std::size_t>(kChunk, kMaxSliceConfigBytes - out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    const zip_int64_t got = zip_fread(zf.get(), out.data() + old, want);
    if (got <= 0) {  // end of the entry, or a read error: keep what was read
      out.resize(old);
      break;
    }
    out.resize(old + static_cast<std::size_t>(got));
  }
  return out;
}

// Streams the plate's G-code entry ("…Metadata/plate_N.gcode") through a
// layer-tracking reader; no value when the archive holds none.
std::optional<GcodeStats> readPlateGcode(std::span<const std::string_view> pieces, int plate) {
  std::vector<zip_buffer_fragment_t> fragments;
  auto za = openPieces(pieces, fragments);
  if (!za) return std::nullopt;
  const std::optional<zip_uint64_t> index =
      findEntry(za.get(), "Metadata/plate_" + std::to_string(plate) + ".gcode");
  if (!index) return std::nullopt;
  std::unique_ptr<zip_file_t, EntryCloser> zf(zip_fopen_index(za.get(), *index, 0));
  if (!zf) return std::nullopt;
  GcodeParser parser(true);
  std::unique_ptr<char[]> buf(new char[kGcodeReadBlock]);
  for (;;) {
    const zip_int64_t got = zip_fread(zf.get(), buf.get(), kGcodeReadBlock);
    if (got <= 0) break;  // the end, or a damaged entry: what was read counts
    if (!parser.push(std::string_view(buf.get(), static_cast<std::size_t>(got)))) break;
  }
  parser.finish();
  return parser.takeStats();
}

// The plate number a plate element names in its "index" metadata, or -1.
int indexOf(const pugi::xml_node& plate) {
  for (pugi::xml_node md : plate.children("metadata")) {
    if (std::strcmp(md.attribute("key").value(), "index") == 0) {
      const auto v = parseInteger(md.attribute("value").value());
      if (v && *v > 0 && *v < 100000) return static_cast<int>(*v);
    }
  }
  return -1;
}

// Counts every '<', closing tags included, so "<a></a>" gives 2. That is never fewer than the
// elements the parser would create, and it costs no memory.
std::size_t countTags(std::string_view s) {
  std::size_t n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const void* hit = std::memchr(p, '<', static_cast<std::size_t>(end - p));
    if (hit == nullptr) break;
    ++n;
    p = static_cast<const char*>(hit) + 1;
  }
  return n;
}

double numberOr0(const char* text) {
  double v = 0;
  return parseDecimal(text, v) ? v : 0.0;
}

bool hasIndex(const pugi::xml_node& plate) {
  for (pugi::xml_node md : plate.children("metadata")) {
    if (std::strcmp(md.attribute("key").value(), "index") == 0) return true;
  }
  return false;
}

bool hasIndexValue(const pugi::xml_node& plate, const std::string& want) {
  for (pugi::xml_node md : plate.children("metadata")) {
    if (std::strcmp(md.attribute("key").value(), "index") == 0 &&
        want == md.attribute("value").value()) {
      return true;
    }
  }
  return false;
}

std::optional<SliceInfo> parseSliceInfoUnguarded(std::span<const std::string_view> archive,
                                                 int plate, bool withLayers) {
  std::optional<std::string> xml = readSliceConfig(archive);
  if (!xml) return std::nullopt;
  if (countTags(*xml) > kMaxXmlTags) return std::nullopt;

  pugi::xml_document doc;
  const unsigned options = pugi::parse_escapes | pugi::parse_eol;
  const pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(xml->data(), xml->size(), options, pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;

  std::vector<pugi::xml_node> plates;
  for (pugi::xml_node p : root.children("plate")) plates.push_back(p);
  if (plates.empty()) return std::nullopt;

  const std::string want = std::to_string(plate);
  pugi::xml_node chosen;
  for (const pugi::xml_node& p : plates) {
    if (hasIndexValue(p, want)) chosen = p;
  }
  if (!chosen) {
    if (plate > 0 && (plates.size() > 1 || hasIndex(plates.front()))) return std::nullopt;
    chosen = plates.front();
  }

  SliceInfo info;
  for (pugi::xml_node md : chosen.children("metadata")) {
    if (std::strcmp(md.attribute("key").value(), "weight") == 0) {
      info.totalGrams = numberOr0(md.attribute("value").value());
    }
  }
  double sum = 0;
  for (pugi::xml_node f : chosen.children("filament")) {
    const double grams = numberOr0(f.attribute("used_g").value());
    if (!(grams > 0)) continue;
    SliceFilament sf;
    sf.index = parseInteger(f.attribute("id").value()).value_or(0);
    sf.material = f.attribute("type").value();
    sf.colorHex = f.attribute("color").value();
    sf.grams = grams;
    sf.meters = numberOr0(f.attribute("used_m").value());
    sum += grams;
    info.filaments.push_back(std::move(sf));
  }
  if (info.filaments.empty()) return std::nullopt;
  if (!(info.totalGrams > 0)) info.totalGrams = sum;
  if (!std::isfinite(info.totalGrams)) return std::nullopt;  // grams beyond any double
  if (withLayers) {
    int n = indexOf(chosen);
    if (n < 0) n = plate > 0 ? plate : 1;
    if (const auto stats = readPlateGcode(archive, n)) {
      // The slicer's grams leave the start-up purge out: so do the curves.
      info.layers = layerGrams(stats->layers, info, true);
    }
  }
  return info;
}

}  // namespace

const re2::RE2& plateRe() {
  // Compiled once on first use and never deleted, so the reference stays valid even while static
  // objects are being destroyed at exit.
  static const re2::RE2* re = new re2::RE2(R"(plate_(\d+))");
  return *re;
}

int PlateIndex(std::string_view gcodeFile) {
  // This is a view into gcodeFile rather than a copy. The leftmost match counts, so
  // "plate_3/plate_7" gives 3.
  re2::StringPiece digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(gcodeFile.data(), gcodeFile.size()), plateRe(),
                              &digits)) {
    return -1;
  }
  const std::optional<std::int64_t> v =
      parseInteger(std::string_view(digits.data(), digits.size()));
  // Digits too long for 64 bits yield no value, and those beyond int are refused before the cast
  // could change them.
  if (!v || *v > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(*v);
}

std::optional<SliceInfo> ParseSliceInfo(std::string_view archive, int plate, bool withLayers) {
  return ParseSliceInfoPieces(std::span<const std::string_view>(&archive, 1), plate, withLayers);
}

std::optional<SliceInfo> ParseSliceInfoPieces(std::span<const std::string_view> archive, int plate,
                                              bool withLayers) {
  try {
    return parseSliceInfoUnguarded(archive, plate, withLayers);
  } catch (...) {  // out of memory: no result, like any unusable file
    return std::nullopt;
  }
}

std::optional<double> usedGramsAtLayer(const SliceInfo& info, std::size_t i, std::int64_t layer,
                                       std::int64_t /*totalLayers*/) {
  if (!info.layers || i >= info.layers->grams.size() || layer < 0) return std::nullopt;
  // The printer counts the layers by the file's own marks (M73 L), so its
  // layer is the table's, whatever total it reports beside it ("; layer
  // num/total_layer_count" may count two layers more than the file holds).
  const std::int64_t k = std::min<std::int64_t>(layer, info.layers->layers);
  return info.layers->grams[i][static_cast<std::size_t>(k)];
}

bool isHtUnit(std::int64_t unit) { return unit >= kFirstHtUnit && unit <= kLastHtUnit; }

std::string SlotID(std::int64_t unit, std::int64_t tray) {
  if (isHtUnit(unit) && tray == 0) return std::to_string(unit);
  // Unit 1, tray 2 gives 1 × 4 + 2 = "6".
  return std::to_string(unit * 4 + tray);
}

std::string TrayIDFromMapping(std::int64_t v, bool twoExternalHolders) {
  if (v < 0 || v == 65535) return "";
  if (v <= 253) return std::to_string(v);
  const std::string right = twoExternalHolders ? "ext255" : "ext254";
  if (v == 254) return "ext254";
  if (v == 255) return right;
  // 65024 is 254 × 256, so this range covers any tray of unit 254; the next one starts at 255 ×
  // 256 = 65280 and stops before 65535, the "no tray" number.
  if (v >= 65024 && v <= 65279) return "ext254";  // unit 254
  if (v >= 65280 && v <= 65534) return right;     // unit 255
  // 258 splits into unit 1 and tray 2, giving "6"; 32768 is unit 128, tray 0, giving "128".
  return SlotID(v / 256, v % 256);
}

}  // namespace pelvu
