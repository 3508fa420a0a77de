#include "jobfile/gcode_stats.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/numbers.h"
#include "core/text.h"

namespace pelvu {

namespace {

constexpr std::string_view kTotalWeight = "; total filament weight [g]";
constexpr std::string_view kColours = "; filament_colour =";
constexpr std::string_view kTypes = "; filament_type =";

// Filament density and diameter assumed for G-code without a weight comment.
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

}  // namespace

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

void GcodeParser::comment(std::string_view s) {
  if (s.starts_with(kTotalWeight)) {
    const std::size_t at = s.find_last_of(":=");
    if (at == std::string_view::npos) return;
    stats_.totalG = sumWeightList(trimSpaceView(s.substr(at + 1)));
  } else if (s.starts_with(kColours)) {
    splitList(trimSpaceView(s.substr(kColours.size())), stats_.colours);
  } else if (s.starts_with(kTypes)) {
    splitList(trimSpaceView(s.substr(kTypes.size())), stats_.types);
  }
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
      }
      return;
    case 'G':
      if (s.starts_with("G92")) {
        double e = 0;
        if (argTo(s, 'E', e)) lastE_ = e;
      } else if (s.size() >= 3 && s[1] >= '0' && s[1] <= '3' && s[2] == ' ') {
        double e = 0;
        if (argTo(s, 'E', e)) {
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
}

GcodeStats parseGcode(ByteReader& in, Result<void>* readStatus) {
  GcodeParser parser;
  try {
    std::unique_ptr<char[]> buf(new char[kGcodeReadBlock]);
    for (;;) {
      Result<std::size_t> got = in.read(buf.get(), kGcodeReadBlock);
      if (!got) {
        if (readStatus != nullptr) *readStatus = got.error();
        break;
      }
      if (got.value() == 0) break;
      if (!parser.push(std::string_view(buf.get(), got.value()))) break;
    }
    parser.finish();
  } catch (...) {  // out of memory: what was gathered so far
  }
  return parser.takeStats();
}

GcodeStats parseGcode(std::istream& in, Result<void>* readStatus) {
  IstreamReader reader(in);
  return parseGcode(reader, readStatus);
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

std::optional<SliceInfo> toSliceInfo(const GcodeStats& stats) {
  double sum = 0;
  for (const double e : stats.ePerTool) {
    if (e > 0) sum += e;
  }
  if (!(sum > 0) || !std::isfinite(sum)) return std::nullopt;
  const double total = stats.totalG > 0 ? stats.totalG : mmToGrams(sum, kDensity, kDiameter);

  SliceInfo info;
  info.TotalGrams = total;
  for (int t = 0; t < kMaxTools; ++t) {
    const double e = stats.ePerTool[static_cast<std::size_t>(t)];
    if (!(e > 0)) continue;
    double share = e * total / sum;
    if (!std::isfinite(share)) share = e / sum * total;
    if (share < 0.05) continue;
    SliceFilament f;
    f.Index = t + 1;
    f.Grams = roundDecimals(share, 2);
    f.Meters = roundDecimals(e / 10, 0) / 100;
    const auto i = static_cast<std::size_t>(t);
    if (i < stats.colours.size()) f.ColorHex = std::string(trimSpaceView(stats.colours[i]));
    if (i < stats.types.size()) f.Material = std::string(trimSpaceView(stats.types[i]));
    info.Filaments.push_back(std::move(f));
  }
  if (info.Filaments.empty()) return std::nullopt;
  return info;
}

}  // namespace pelvu
