/*
 * Converts between plain JSON values, in which an instant is a tagged binary value, and the
 * one-member typed objects of the document store, and prepares JSON text and values from outside.
 * Encoding and decoding each recurse between a value function and a fields function, so their call
 * depth follows the nesting of the data. Times pass through signed nanoseconds since the epoch;
 * one day-count routine serves formatting and its inverse serves parsing. In parseJson the text
 * goes through repairJsonText before the parser, while jsonNestingWithin and capValue are separate
 * steps that it does not run.
 */
#include "core/docvalue.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace pelvu {

namespace {

constexpr std::uint64_t kTimeSubtype = 0x54;  // 'T'

// Division rounded down instead of toward zero, which instants before 1970 need: second -1 lies in
// day -1, and floorDiv(-1, 86400) gives -1 where plain division gives 0. The divisor must not be
// zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a civil date and back (proleptic Gregorian).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead. With years that start in March the leap day comes last, so it
  // never shifts the months before it.
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, which leaves a year from 0 to 399 within the
  // 400-year era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 1970-01-01 doy is 306, so mp is 10, the month becomes 1 and
  // the year moves on from 1969 to 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous March-based year, as in civilFromDays; the two
  // functions must keep the same convention to stay inverses.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t nanosOf(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string formatWithOffset(SysTime t, long offsetSeconds) {
  // Shifting the instant by the offset lets the UTC calendar arithmetic below produce local clock
  // fields.
  const std::int64_t ns = nanosOf(t) + static_cast<std::int64_t>(offsetSeconds) * 1'000'000'000;
  const std::int64_t secs = floorDiv(ns, 1'000'000'000);
  // Never negative, because secs was rounded down: one nanosecond before the epoch gives secs -1
  // and frac 999999999, printed as 23:59:59.999999999.
  std::int64_t frac = ns - secs * 1'000'000'000;
  const std::int64_t days = floorDiv(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  std::int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (frac != 0) {
    // The padding to nine digits keeps leading zeros significant: 50000000 becomes "050000000" and
    // then "05".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so hours and minutes come from the magnitude: -12600 gives
    // "-03:30".
    const long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

}  // namespace

Value makeTime(SysTime t) {
  const auto ns = static_cast<std::uint64_t>(nanosOf(t));
  std::vector<std::uint8_t> bytes(8);
  // Most significant byte first, the order in which timeOf shifts them back in. Times before the
  // epoch survive as their two's complement bits.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(ns >> (56 - 8 * i));
  return Value::binary(std::move(bytes), kTimeSubtype);
}

bool isTime(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kTimeSubtype && v.get_binary().size() == 8;
}

// The isTime check also guarantees exactly eight bytes, so the loop fills the 64 bits without
// losing any. The final cast may drop digits finer than SysTime can hold.
SysTime timeOf(const Value& v) {
  if (!isTime(v)) return SysTime{};
  std::uint64_t ns = 0;
  for (auto b : v.get_binary()) ns = (ns << 8) | b;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ns))));
}

std::string formatRFC3339UTC(SysTime t) { return formatWithOffset(t, 0); }

std::string formatRFC3339Local(SysTime t) {
  // Rounded down so that a time before the epoch looks up the zone offset of the second that
  // contains it.
  std::time_t secs = static_cast<std::time_t>(floorDiv(nanosOf(t), 1'000'000'000));
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
  // Reads the local clock fields as if they were UTC; the distance from the real instant is the
  // offset, such as 7200 when local time is two hours ahead.
  long off = static_cast<long>(_mkgmtime(&tm) - secs);
#else
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
#endif
  return formatWithOffset(t, off);
}

// Checks the fixed positions first, then the optional fraction and the required zone. The result
// is written only on success, so a failed parse leaves out untouched.
bool parseRFC3339(std::string_view s, SysTime& out) {
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size test has to precede the direct indexing. Twenty characters are the shortest form:
  // nineteen for date and time plus a "Z".
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return false;
  }
  // Second 60 is accepted for leap seconds and counts on into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but ignored, so the fraction is cut to nanoseconds,
      // not rounded.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return false;
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and grows to 500000000.
    for (; n < 9; ++n) frac *= 10;
  }
  long off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return false;
    }
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return false;
  const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Subtracting the offset leads back to UTC: 12:00 at +02:00 is 10:00 UTC.
  const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - off;
  out = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::nanoseconds(secs * 1'000'000'000 + frac)));
  return true;
}

nlohmann::json encodeValue(const Value& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::null:
      return json{{"nullValue", nullptr}};
    case json::value_t::boolean:
      return json{{"booleanValue", v.get<bool>()}};
    case json::value_t::number_integer:
      return json{{"integerValue", std::to_string(v.get<std::int64_t>())}};
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // The signed maximum still fits "integerValue"; from 9223372036854775808 on, the text form
      // keeps every digit.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return json{{"integerValue", std::to_string(u)}};
      }
      return json{{"stringValue", std::to_string(u)}};
    }
    case json::value_t::number_float:
      return json{{"doubleValue", v.get<double>()}};
    case json::value_t::object:
      return json{{"mapValue", json{{"fields", encodeFields(v)}}}};
    case json::value_t::array: {
      json values = json::array();
      for (const auto& e : v) values.push_back(encodeValue(e));
      return json{{"arrayValue", json{{"values", std::move(values)}}}};
    }
    case json::value_t::string:
      return json{{"stringValue", v.get<std::string>()}};
    case json::value_t::binary:
      if (isTime(v)) return json{{"timestampValue", formatRFC3339UTC(timeOf(v))}};
      return json{{"stringValue", ""}};
    default:
      return json{{"nullValue", nullptr}};
  }
}

// Anything but an object encodes as an empty map instead of failing.
nlohmann::json encodeFields(const Value& map) {
  nlohmann::json out = nlohmann::json::object();
  if (!map.is_object()) return out;
  for (const auto& [k, v] : map.items()) out[k] = encodeValue(v);
  return out;
}

Value decodeValue(std::string_view raw) {
  auto j = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
  // The parser runs with exceptions off, so malformed text arrives here as a discarded value and
  // decodes to null.
  if (j.is_discarded()) return nullptr;
  return decodeValue(j);
}

Value decodeValue(const nlohmann::json& typed) {
  if (!typed.is_object()) return nullptr;
  // The first recognised member decides the result and unknown names are passed over. "nullValue"
  // has no branch because the final return already yields null.
  for (const auto& [name, val] : typed.items()) {
    if (name == "mapValue") {
      if (val.is_object()) {
        auto it = val.find("fields");
        if (it != val.end()) return decodeFields(*it);
      }
      // A map without usable fields still decodes to an empty map, not to null, so its type is
      // kept.
      return Value::object();
    }
    if (name == "arrayValue") {
      Value out = Value::array();
      if (val.is_object()) {
        auto it = val.find("values");
        if (it != val.end() && it->is_array()) {
          for (const auto& e : *it) out.push_back(decodeValue(e));
        }
      }
      return out;
    }
    if (name == "doubleValue") {
      return val.is_number() ? val.get<double>() : 0.0;
    }
    // A timestamp stays text here: a time encoded by encodeValue does not come back as a value
    // that isTime accepts.
    if (name == "stringValue" || name == "referenceValue" || name == "timestampValue") {
      return val.is_string() ? val.get<std::string>() : std::string();
    }
    if (name == "booleanValue") {
      return val.is_boolean() ? val.get<bool>() : false;
    }
    if (name == "integerValue") {
      // The integer arrives as decimal text and becomes a double, so magnitudes above 2^53 may be
      // rounded.
      double d = 0;
      if (val.is_string() && parseFloatText(val.get_ref<const std::string&>(), d)) return d;
      return 0.0;
    }
  }
  return nullptr;
}

Value decodeFields(const nlohmann::json& fields) {
  Value out = Value::object();
  if (!fields.is_object()) return out;
  for (const auto& [k, v] : fields.items()) out[k] = decodeValue(v);
  return out;
}

// Booleans, null, lists, maps and binary values, times included, are not numbers here. Integers
// above 2^53 may lose precision in the double.
std::pair<double, bool> num(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      return {static_cast<double>(v.get<std::int64_t>()), true};
    case Value::value_t::number_unsigned:
      return {static_cast<double>(v.get<std::uint64_t>()), true};
    case Value::value_t::number_float:
      return {v.get<double>(), true};
    case Value::value_t::string: {
      double d = 0;
      if (parseFloatText(trimSpaceView(v.get_ref<const std::string&>()), d)) return {d, true};
      return {0, false};
    }
    default:
      return {0, false};
  }
}

std::string str(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// No conversion takes place: the number 1 or the text "true" reads as false.
bool boolv(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a \uXXXX escape starting at s[i] (the backslash), or -1.
long u4At(std::string_view s, std::size_t i) {
  // The length test also covers an index past the end, so a caller may probe for a second escape
  // without checking first.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isNumberStart(char c) { return c == '-' || (c >= '0' && c <= '9'); }
// Deliberately loose: it only finds where a token ends. A malformed run such as "1-2" is taken
// whole and copied, leaving the parser to reject it.
bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True when tok is a JSON number whose value lies beyond the range of a double.
bool overflowingNumber(std::string_view tok) {
  double d = 0;
  bool tooLarge = false;
  // A malformed token fails to parse too; only tooLarge tells it from a number that is out of
  // range.
  return !parseDecimal(tok, d, &tooLarge) && tooLarge;
}

}  // namespace

// A single pass that tracks whether it is inside a string, since numbers matter only outside and
// escapes only inside.
std::string repairJsonText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t n = utf8SeqLen(in, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // Advancing by one byte gives each bad byte its own replacement and lets a valid sequence
        // right after it survive.
        i += 1;
      } else {
        out.append(in.substr(i, n));
        i += n;
      }
      continue;
    }
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (isNumberStart(c)) {
        std::size_t j = i;
        while (j < in.size() && isNumberChar(in[j])) ++j;
        std::string_view tok = in.substr(i, j - i);
        // "1e999" becomes null, while a number in range keeps its original spelling.
        out += overflowingNumber(tok) ? std::string_view("null") : tok;
        i = j;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    long r = u4At(in, i);
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A high surrogate is valid only with a low one directly after it; both escapes are then
      // copied together, twelve characters.
      long r2 = u4At(in, i + 6);
      if (r <= 0xDBFF && r2 >= 0xDC00 && r2 <= 0xDFFF) {
        out.append(in.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    // Any other escape: copy the backslash and the escaped character.
    out += c;
    ++i;
    if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) {
      out += in[i];
      ++i;
    }
  }
  return out;
}

Value parseJson(std::string_view text, JsonNumbers numbers) {
  const std::string input = repairJsonText(text);
  if (numbers == JsonNumbers::AsWritten) return nlohmann::json::parse(input, nullptr, false);
  nlohmann::json::parser_callback_t floats = [](int, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    // The callback sees each scalar as it is parsed and replaces integers in place, so 50 becomes
    // 50.0. Returning true keeps the value.
    if (event == nlohmann::json::parse_event_t::value &&
        (parsed.is_number_integer() || parsed.is_number_unsigned())) {
      parsed = parsed.get<double>();
    }
    return true;
  };
  return nlohmann::json::parse(input, floats, false);
}

std::string dumpJson(const nlohmann::json& j, int indent) {
  try {
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    // Whatever else may be thrown, such as a failed allocation, the caller still gets valid JSON.
    return "null";
  }
}

// Counts brackets outside strings without matching their kinds; syntax is left to the parser. With
// maxDepth 2, "[[1]]" passes and "[[[1]]]" stops at the third bracket.
bool jsonNestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (++depth > maxDepth) return false;
        break;
      case '}':
      case ']':
        // Stopping at zero keeps stray closing brackets from making room for deeper nesting later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

void capValue(Value& v, std::size_t maxText, std::size_t maxMembers) {
  if (v.is_string()) {
    auto& t = v.get_ref<std::string&>();
    if (t.size() > maxText) t = capText(t, maxText);
  } else if (v.is_array()) {
    // Cutting the list before the recursion means dropped entries are never visited.
    if (v.size() > maxMembers)
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(maxMembers), v.end());
    for (auto& e : v) capValue(e, maxText, maxMembers);
  } else if (v.is_object()) {
    bool rebuild = v.size() > maxMembers;
    // Member names cannot be changed in place, so one overlong name is enough to require a new
    // object; otherwise the object is kept as it is.
    for (auto it = v.begin(); !rebuild && it != v.end(); ++it) rebuild = it.key().size() > maxText;
    if (rebuild) {
      Value out = Value::object();
      for (auto it = v.begin(); it != v.end() && out.size() < maxMembers; ++it) {
        std::string key = capText(it.key(), maxText);
        // Names may become equal once cut: with maxText 3, "abcd" and "abce" both turn into "abc".
        // The first keeps its value, and the later one is dropped without counting towards
        // maxMembers.
        if (!out.contains(key)) out.emplace(std::move(key), std::move(it.value()));
      }
      v = std::move(out);
    }
    for (auto& e : v) capValue(e, maxText, maxMembers);
  }
}

}  // namespace pelvu
