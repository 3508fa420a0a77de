/*
 * Guards the JSON parser against input that would spoil a whole message or nest too deep, and
 * dumps values without throwing. parseJson runs the full repair first, while parsePrinterJson
 * checks nesting and mends only the encoding. Both switch the parser's exceptions off, so callers
 * must test for a discarded value.
 */
#include "core/json_text.h"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/text.h"

namespace pelvu {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a \uXXXX escape starting at s[i] (the backslash), or -1.
long u4At(std::string_view s, std::size_t i) {
  // Covers an i past the end too, as when repairJsonText looks for a second escape after the last
  // one.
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
bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True when tok is a JSON number whose value lies beyond the range of a double.
bool overflowingNumber(std::string_view tok) {
  double d = 0;
  bool tooLarge = false;
  return !parseDecimal(tok, d, &tooLarge) && tooLarge;
}

}  // namespace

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
        // Only one byte is skipped, so a valid character right after a bad byte survives.
        out += "\xEF\xBF\xBD";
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
        // The whole run of number characters is judged at once: 1e999 becomes null, while 12 or a
        // malformed 1-2 is copied as it stands for the parser to judge.
        std::size_t j = i;
        while (j < in.size() && isNumberChar(in[j])) ++j;
        std::string_view tok = in.substr(i, j - i);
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

nlohmann::json parsePrinterJson(std::string_view text, int maxDepth) {
  if (!jsonNestingWithin(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  if (isValidUtf8(text)) return nlohmann::json::parse(text, nullptr, false);
  return nlohmann::json::parse(toValidUtf8(text), nullptr, false);
}

nlohmann::json parseJson(std::string_view text, JsonNumbers numbers) {
  const std::string input = repairJsonText(text);
  if (numbers == JsonNumbers::AsWritten) return nlohmann::json::parse(input, nullptr, false);
  nlohmann::json::parser_callback_t floats = [](int, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    // Called as each value is parsed, so integers at any depth become floats: 50 is stored as
    // 50.0.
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
    return "null";
  }
}

bool jsonNestingWithin(std::string_view text, int maxDepth) {
  // Text with no more opening brackets than the limit cannot nest deeper,
  // wherever they are (a printer's report has a few dozen): a count the
  // compiler makes wide, instead of the walk below.
  std::size_t opening = 0;
  // Brackets inside strings count as well, so this can only overestimate the depth. With maxDepth
  // 2, "[[],[]]" has three and goes on to the walk, which finds depth 2 and accepts it.
  for (char c : text) opening += (c == '{') | (c == '[');
  if (opening <= static_cast<std::size_t>(std::max(maxDepth, 0))) return true;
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
        // Stray closing brackets must not take depth below zero, or later nesting could pass the
        // limit uncounted.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace pelvu
