#include "jobfile/gcode_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/numbers.h"
#include "core/text.h"

namespace pelvu {

namespace {

constexpr std::string_view kTotalWeight = "; total filament weight [g]";
constexpr std::string_view kUsedGrams = "; filament used [g]";
constexpr std::string_view kTotalUsedGrams = "; total filament used [g]";
constexpr std::string_view kTotalLength = "; total filament length [mm]";
constexpr std::string_view kUsedMM = "; filament used [mm]";
constexpr std::string_view kDensities = "; filament_density";
constexpr std::string_view kDiameters = "; filament_diameter";
constexpr std::string_view kFilamentIds = "; filament:";
constexpr std::string_view kColours = "; filament_colour =";
constexpr std::string_view kTypes = "; filament_type =";
constexpr std::string_view kChangeLayer = "; CHANGE_LAYER";
constexpr std::string_view kLayerChange = ";LAYER_CHANGE";
constexpr std::string_view kLayerNum = "; layer num/total_layer_count:";

// Filament density and diameter assumed where the file states none.
constexpr double kDensity = 1.24;
constexpr double kDiameter = 1.75;
constexpr double kPi = 3.141592653589793;

// Index of the first byte after the white space that starts at i.
inline std::size_t skipSpace(const char* p, std::size_t n, std::size_t i) {
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++i;
    } else {
      const std::size_t k = spaceAt(p + i, n - i);
      if (k == 0) break;
      i += k;
    }
  }
  return i;
}

// Index of the first white space at or after i (or n).
inline std::size_t skipWord(const char* p, std::size_t n, std::size_t i) {
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (isAsciiSpace(c)) break;
    } else if (spaceAt(p + i, n - i) != 0) {
      break;
    }
    ++i;
  }
  return i;
}

// Splits at every ';' into out, keeping only the pieces a tool number can reach.
void splitList(std::string_view s, std::vector<std::string>& out) {
  out.clear();
  for (;;) {
    const std::size_t semi = s.find(';');
    if (out.size() < static_cast<std::size_t>(kMaxTools)) {
      out.emplace_back(s.substr(0, semi));
    }
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
    if (out.size() >= static_cast<std::size_t>(kMaxTools)) break;
  }
}

// The value of a "key: value" or "key = value" comment: the text after the
// first ':' or '=' that follows the key, trimmed. No value when the key is
// only the start of a longer word ("; filament_density_x") or has no value.
std::optional<std::string_view> valueOf(std::string_view s, std::string_view key) {
  if (!s.starts_with(key)) return std::nullopt;
  s.remove_prefix(key.size());
  if (!s.empty() && s[0] != ' ' && s[0] != ':' && s[0] != '=' && s[0] != '\t') return std::nullopt;
  const std::size_t at = s.find_first_of(":=");
  if (at == std::string_view::npos) return std::nullopt;
  return trimSpaceView(s.substr(at + 1));
}

// A comma-separated list of numbers (at most kMaxTools); a piece that does
// not parse counts as 0.
void numberList(std::string_view s, std::vector<double>& out) {
  out.clear();
  for (;;) {
    const std::size_t comma = s.find(',');
    double v = 0;
    if (!parseDecimal(trimSpaceView(s.substr(0, comma)), v) || !std::isfinite(v)) v = 0;
    out.push_back(v);
    if (comma == std::string_view::npos || out.size() >= static_cast<std::size_t>(kMaxTools)) break;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

double LayerExtrusion::at(int tool, int k) const {
  if (tool < 0 || tool >= kMaxTools || k < 0 || k > layers()) return 0;
  const int c = columnOf[static_cast<std::size_t>(tool)];
  if (c < 0) return 0;
  const std::size_t start = rowStart[static_cast<std::size_t>(k)];
  const std::size_t end = static_cast<std::size_t>(k) + 1 < rowStart.size()
                              ? rowStart[static_cast<std::size_t>(k) + 1]
                              : cells.size();
  const std::size_t cell = start + static_cast<std::size_t>(c);
  return cell < end ? cells[cell] : 0.0;
}

double mmToGrams(double lengthMM, double density, double diameter) {
  const double r = 0.5 * diameter / 10;  // radius in centimetres
  return r * (kPi * r) * (lengthMM / 10) * density;
}

double sumWeightList(std::string_view text) {
  double sum = 0;
  for (;;) {
    const std::size_t comma = text.find(',');
    double v = 0;
    if (!parseDecimal(trimSpaceView(text.substr(0, comma)), v)) return 0.0;
    sum += v;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return std::isfinite(sum) ? sum : 0.0;
}

namespace {

// Exact powers of ten that a double holds.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common case in one pass: a short plain decimal ("12.5", "-.8") that ends
// at an ASCII blank or the end of the line. False means "use the general path"
// (parseDecimal, which also covers every malformed or unusual number). This is
// the reader's own fast path on purpose: it runs for every axis value of
// multi-megabyte files and, measured with bench/gcode, halves the reader's
// processor time against parseDecimal alone; with at most 15 digits
// the digits form an exact integer and one division by an exact power of ten
// rounds correctly, so it gives the same value as the general path.
inline bool quickNumber(const char* q, const char* end, double& out) {
  bool neg = false;
  if (q != end && *q == '-') {
    neg = true;
    ++q;
  }
  std::uint64_t m = 0;
  int digits = 0;
  int frac = -1;  // digits after the point; -1 before a point
  for (; q != end; ++q) {
    const unsigned d = static_cast<unsigned char>(*q) - '0';
    if (d < 10) {
      m = m * 10 + d;
      ++digits;
      frac += frac >= 0 ? 1 : 0;
    } else if (*q == '.' && frac < 0) {
      frac = 0;
    } else if (isAsciiSpace(static_cast<unsigned char>(*q))) {
      break;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > 15) return false;
  const double v = static_cast<double>(m) / kPow10[frac < 0 ? 0 : frac];
  out = neg ? -v : v;
  return true;
}

bool argTo(std::string_view line, char letter, double& out) {
  const char* p = line.data();
  const std::size_t n = line.size();
  // Words after the first one; a word starts after white space, so look for
  // the letter and check what stands before it.
  std::size_t i = skipWord(p, n, skipSpace(p, n, 0));
  while (i < n) {
    const void* hit = std::memchr(p + i, letter, n - i);
    if (hit == nullptr) return false;
    const auto w = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
    i = w + 1;
    const auto before = static_cast<unsigned char>(p[w - 1]);  // w > 0: the first word precedes
    const bool wordStart =
        before < 0x80 ? isAsciiSpace(before) : spaceBefore(std::string_view(p, w)) != 0;
    if (!wordStart) continue;
    if (quickNumber(p + w + 1, p + n, out)) return true;
    const std::size_t e = skipWord(p, n, w + 1);
    if (e - w >= 2) return parseDecimal(std::string_view(p + w + 1, e - w - 1), out);
    i = e;
  }
  return false;
}

}  // namespace

std::optional<double> gcodeArg(std::string_view line, char letter) {
  double v = 0;
  if (!argTo(line, letter, v)) return std::nullopt;
  return v;
}

GcodeParser::GcodeParser(bool trackLayers) : trackLayers_(trackLayers) {
  stats_.layers.columnOf.fill(-1);
  if (!trackLayers) stats_.layers.status = LayerExtrusion::Status::Off;
}

void GcodeParser::comment(std::string_view s) {
  if (s.size() < 2) return;
  if (s[1] == 'L' || s[1] == 'C') {  // ;LAYER_CHANGE, ; CHANGE_LAYER without the blank
    if (s.starts_with(kLayerChange)) layerMark(-1);
    return;
  }
  if (s[1] != ' ' || s.size() < 3) return;
  switch (s[2]) {
    case 'C':
      if (s.starts_with(kChangeLayer)) layerMark(-1);
      return;
    case 'l':
      if (s.starts_with(kLayerNum)) {
        std::string_view n = trimSpaceView(s.substr(kLayerNum.size()));
        n = n.substr(0, n.find('/'));
        if (const auto v = parseInteger(trimSpaceView(n)); v && *v >= 0) layerMark(*v);
      }
      return;
    case 't':
      if (s.starts_with(kTotalWeight)) {
        const std::size_t at = s.find_last_of(":=");
        if (at == std::string_view::npos) return;
        const std::string_view v = trimSpaceView(s.substr(at + 1));
        stats_.totalG = sumWeightList(v);
        numberList(v, stats_.statedGrams);
      } else if (auto v = valueOf(s, kTotalUsedGrams)) {
        double g = 0;
        if (parseDecimal(*v, g) && std::isfinite(g) && g > 0) stats_.totalG = g;
      } else if (auto v = valueOf(s, kTotalLength)) {
        numberList(*v, stats_.statedMM);
      }
      return;
    case 'f':
      break;
    default:
      return;
  }
  if (s.starts_with(kColours)) {
    splitList(trimSpaceView(s.substr(kColours.size())), stats_.colours);
  } else if (s.starts_with(kTypes)) {
    splitList(trimSpaceView(s.substr(kTypes.size())), stats_.types);
  } else if (auto v = valueOf(s, kUsedGrams)) {
    numberList(*v, stats_.statedGrams);
    if (!(stats_.totalG > 0)) stats_.totalG = sumWeightList(*v);
  } else if (auto v = valueOf(s, kUsedMM)) {
    numberList(*v, stats_.statedMM);
  } else if (auto v = valueOf(s, kDensities)) {
    numberList(*v, stats_.densities);
  } else if (auto v = valueOf(s, kDiameters)) {
    numberList(*v, stats_.diameters);
  } else if (s.starts_with(kFilamentIds)) {
    std::vector<double> ids;
    numberList(trimSpaceView(s.substr(kFilamentIds.size())), ids);
    stats_.filamentIds.clear();
    // A number no tool can have stays in its place as 0 (its entries count for none).
    for (const double id : ids) {
      stats_.filamentIds.push_back(id >= 1 && id <= kMaxTools ? static_cast<int>(id) : 0);
    }
  }
}

void GcodeParser::closeRows(std::int64_t upTo) {
  LayerExtrusion& t = stats_.layers;
  const auto have = static_cast<std::int64_t>(t.rowStart.size());
  if (upTo <= have) return;
  const auto width = static_cast<std::int64_t>(t.tools.size());
  const std::int64_t room = static_cast<std::int64_t>(kMaxLayerCells);
  if (upTo > room || (upTo - have) * width > room - static_cast<std::int64_t>(t.cells.size())) {
    t.status = LayerExtrusion::Status::OverCap;
    std::vector<std::uint32_t>().swap(t.rowStart);
    std::vector<double>().swap(t.cells);
    return;
  }
  for (std::int64_t k = have; k < upTo; ++k) {
    t.rowStart.push_back(static_cast<std::uint32_t>(t.cells.size()));
    for (const std::int8_t tool : t.tools) {
      t.cells.push_back(stats_.ePerTool[static_cast<std::size_t>(tool)]);
    }
  }
}

void GcodeParser::layerMark(std::int64_t n) {
  if (!trackLayers_ || stats_.layers.status == LayerExtrusion::Status::OverCap) return;
  if (n < 0) {
    if (numberedMarks_) return;
    n = layer_ + 1;
  } else {
    numberedMarks_ = true;
    if (n <= layer_) return;
  }
  closeRows(n);
  layer_ = n;
}

void GcodeParser::noteTool() {
  LayerExtrusion& t = stats_.layers;
  t.columnOf[static_cast<std::size_t>(tool_)] = static_cast<std::int8_t>(t.tools.size());
  t.tools.push_back(static_cast<std::int8_t>(tool_));
}

void GcodeParser::line(const char* p, std::size_t n) {
  if (n > 0 && p[n - 1] == '\r') --n;
  if (n == 0) return;
  if (p[0] == ';') {
    comment(std::string_view(p, n));
    return;
  }
  if (const void* semi = std::memchr(p, ';', n)) {
    n = static_cast<std::size_t>(static_cast<const char*>(semi) - p);
  }
  const std::string_view s = trimSpaceView(std::string_view(p, n));
  if (s.empty()) return;
  switch (s[0]) {
    case 'T':
      if (s.size() > 1) {
        const auto t = parseInteger(s.substr(1));
        if (t && *t >= 0 && *t < kMaxTools) tool_ = static_cast<int>(*t);
      }
      return;
    case 'M':
      if (s == "M82") {
        relative_ = false;
      } else if (s == "M83") {
        relative_ = true;
      } else if (trackLayers_ && s.starts_with("M73 ")) {
        double l = 0;
        if (argTo(s, 'L', l) && l >= 0 && l < 1e12) layerMark(static_cast<std::int64_t>(l));
      }
      return;
    case 'G':
      if (s.starts_with("G92")) {
        double e = 0;
        if (argTo(s, 'E', e)) lastE_ = e;
      } else if (s.size() >= 3 && s[1] >= '0' && s[1] <= '3' && s[2] == ' ') {
        double e = 0;
        if (argTo(s, 'E', e)) {
          if (trackLayers_ && stats_.layers.columnOf[static_cast<std::size_t>(tool_)] < 0) {
            noteTool();
          }
          double& total = stats_.ePerTool[static_cast<std::size_t>(tool_)];
          if (relative_) {
            total += e;
          } else {
            total += e - lastE_;
            lastE_ = e;
          }
        }
      }
      return;
    default:
      return;
  }
}

void GcodeParser::stop() {
  stopped_ = true;
  std::string().swap(partial_);
  closeTable();
}

bool GcodeParser::push(std::string_view bytes) {
  if (stopped_) return false;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  if (!partial_.empty()) {
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', bytes.size()));
    const std::size_t take = static_cast<std::size_t>((nl != nullptr ? nl : end) - p);
    // The line and its line feed must fit in kMaxLine bytes.
    if (partial_.size() + take >= kMaxLine) {
      stop();
      return false;
    }
    if (partial_.capacity() < kInitialLineBuffer) partial_.reserve(kInitialLineBuffer);
    partial_.append(p, take);
    if (nl == nullptr) return true;
    line(partial_.data(), partial_.size());
    partial_.clear();
    p = nl + 1;
  }
  while (p < end) {
    const auto* nl =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) {
      const auto rest = static_cast<std::size_t>(end - p);
      if (rest >= kMaxLine) {
        stop();
        return false;
      }
      if (partial_.capacity() < kInitialLineBuffer) partial_.reserve(kInitialLineBuffer);
      partial_.assign(p, rest);
      break;
    }
    const auto len = static_cast<std::size_t>(nl - p);
    if (len >= kMaxLine) {
      stop();
      return false;
    }
    line(p, len);
    p = nl + 1;
  }
  return true;
}

void GcodeParser::finish() {
  if (stopped_) return;
  if (!partial_.empty()) line(partial_.data(), partial_.size());
  partial_.clear();
  stopped_ = true;
  closeTable();
}

void GcodeParser::closeTable() {
  if (!trackLayers_ || stats_.layers.status == LayerExtrusion::Status::OverCap) return;
  if (layer_ < 1) {
    stats_.layers.status = LayerExtrusion::Status::NoMarks;
    return;
  }
  closeRows(layer_ + 1);  // the last layer ends with the file
  if (stats_.layers.status != LayerExtrusion::Status::OverCap) {
    stats_.layers.status = LayerExtrusion::Status::Kept;
  }
}

GcodeRead readGcode(ByteReader& in) {
  GcodeParser parser;
  Result<void> status;
  try {
    std::unique_ptr<char[]> buf(new char[kGcodeReadBlock]);
    for (;;) {
      Result<std::size_t> got = in.read(buf.get(), kGcodeReadBlock);
      if (!got) {
        status = got.error();
        break;
      }
      if (got.value() == 0) break;
      if (!parser.push(std::string_view(buf.get(), got.value()))) break;
    }
    parser.finish();
  } catch (...) {  // out of memory: what was gathered so far
  }
  return GcodeRead{parser.takeStats(), std::move(status)};
}

GcodeRead readGcode(std::istream& in) {
  IstreamReader reader(in);
  return readGcode(reader);
}

GcodeStats parseGcode(std::string_view bytes) {
  GcodeParser parser;
  try {
    parser.push(bytes);
    parser.finish();
  } catch (...) {
  }
  return parser.takeStats();
}

namespace {

// The tool each entry of a stated list belongs to: the file's own filament
// numbers when it names them, the only tool that extruded for a list of one,
// else the entry's place. kWholeJob: a single figure for a job that several
// tools print is the job's total, nobody's own.
constexpr int kWholeJob = -2;
int toolOfEntry(const GcodeStats& stats, std::size_t i, std::size_t listSize) {
  if (stats.filamentIds.size() == listSize) return stats.filamentIds[i] - 1;
  if (listSize == 1) {
    int only = -1;
    for (int t = 0; t < kMaxTools; ++t) {
      if (stats.ePerTool[static_cast<std::size_t>(t)] > 0) {
        if (only >= 0) return kWholeJob;
        only = t;
      }
    }
    return only < 0 ? 0 : only;
  }
  return static_cast<int>(i);
}

// A stated list laid out by tool; false when it states nothing per tool.
bool byTool(const GcodeStats& stats, const std::vector<double>& list,
            std::array<double, kMaxTools>& out) {
  bool any = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int t = toolOfEntry(stats, i, list.size());
    if (t == kWholeJob) return false;
    if (t < 0 || t >= kMaxTools || !(list[i] > 0)) continue;
    out[static_cast<std::size_t>(t)] += list[i];
    any = true;
  }
  return any;
}

double perTool(const std::vector<double>& list, int t, double fallback) {
  const auto i = static_cast<std::size_t>(t);
  return i < list.size() && list[i] > 0 ? list[i] : fallback;
}

}  // namespace

std::optional<SliceInfo> toSliceInfo(const GcodeStats& stats) {
  double sum = 0;
  for (const double e : stats.ePerTool) {
    if (e > 0) sum += e;
  }
  if (!std::isfinite(sum)) return std::nullopt;
  std::array<double, kMaxTools> statedG{}, statedMM{};
  const bool haveGrams = byTool(stats, stats.statedGrams, statedG);
  const bool haveMM = byTool(stats, stats.statedMM, statedMM);
  if (!(sum > 0) && !haveGrams) return std::nullopt;

  std::array<double, kMaxTools> grams{};
  double gramsSum = 0;
  for (int t = 0; t < kMaxTools; ++t) {
    const auto i = static_cast<std::size_t>(t);
    const double e = stats.ePerTool[i];
    double g = 0;
    if (haveGrams) {
      g = statedG[i];
    } else if (!(e > 0)) {
      continue;
    } else if (stats.totalG > 0) {
      g = e * stats.totalG / sum;
      if (!std::isfinite(g)) g = e / sum * stats.totalG;
    } else {
      g = mmToGrams(e, perTool(stats.densities, t, kDensity),
                    perTool(stats.diameters, t, kDiameter));
    }
    grams[i] = std::isfinite(g) ? g : 0.0;
    gramsSum += grams[i];
  }
  const double total = stats.totalG > 0 ? stats.totalG : gramsSum;
  if (!std::isfinite(total)) return std::nullopt;

  SliceInfo info;
  info.totalGrams = total;
  for (int t = 0; t < kMaxTools; ++t) {
    const auto i = static_cast<std::size_t>(t);
    const double e = stats.ePerTool[i];
    if (!(grams[i] >= 0.05)) continue;  // a share below 0.05 g is dropped (it stays in the total)
    SliceFilament f;
    f.index = t + 1;
    f.grams = roundDecimals(grams[i], 2);
    const double mm = haveMM && statedMM[i] > 0 ? statedMM[i] : e > 0 ? e : 0.0;
    f.meters = roundDecimals(mm / 10, 0) / 100;
    if (i < stats.colours.size()) f.colorHex = std::string(trimSpaceView(stats.colours[i]));
    if (i < stats.types.size()) f.material = std::string(trimSpaceView(stats.types[i]));
    info.filaments.push_back(std::move(f));
  }
  if (info.filaments.empty()) return std::nullopt;
  info.layers = layerGrams(stats.layers, info, haveGrams || stats.totalG > 0);
  return info;
}

std::shared_ptr<const LayerGrams> layerGrams(const LayerExtrusion& table, const SliceInfo& info,
                                             bool fromFirstLayer) {
  if (table.status != LayerExtrusion::Status::Kept || table.layers() < 1) return nullptr;
  const int n = table.layers();
  if (info.filaments.size() * (static_cast<std::size_t>(n) + 1) > kMaxLayerCells) return nullptr;
  auto out = std::make_shared<LayerGrams>();
  out->layers = n;
  out->grams.reserve(info.filaments.size());
  for (const SliceFilament& f : info.filaments) {
    const int tool = f.index >= 1 && f.index <= kMaxTools ? static_cast<int>(f.index - 1) : -1;
    const double base = fromFirstLayer ? table.at(tool, 0) : 0.0;
    const double span = table.at(tool, n) - base;
    std::vector<double> g(static_cast<std::size_t>(n) + 1);
    double reached = 0;  // the share never falls back (a retraction at a layer's end)
    for (int k = 0; k <= n; ++k) {
      double share = k == n ? 1.0 : 0.0;
      if (span > 0) share = std::clamp((table.at(tool, k) - base) / span, 0.0, 1.0);
      reached = std::max(reached, share);
      g[static_cast<std::size_t>(k)] = reached * f.grams;
    }
    g.back() = f.grams;
    out->grams.push_back(std::move(g));
  }
  return out;
}

}  // namespace pelvu
