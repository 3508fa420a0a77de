#include "core/settings_format.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/docvalue.h"
#include "core/text.h"

namespace pelvu {

namespace {

// ---- Decoding: the rules of Go's encoding/json for a flat record ----------

enum class Field {
  None,
  Email,
  UID,
  DeviceID,
  Language,
  PanelHost,
  PanelPort,
  PanelPasswordHash,
  SetupCode,
  PollActiveSeconds,
  PollIdleSeconds,
  Notify
};

struct FieldName {
  std::string_view key;
  Field field;
};

constexpr FieldName kFields[] = {
    {"email", Field::Email},
    {"uid", Field::UID},
    {"deviceId", Field::DeviceID},
    {"language", Field::Language},
    {"panelHost", Field::PanelHost},
    {"panelPort", Field::PanelPort},
    {"panelPasswordHash", Field::PanelPasswordHash},
    {"setupCode", Field::SetupCode},
    {"pollActiveSeconds", Field::PollActiveSeconds},
    {"pollIdleSeconds", Field::PollIdleSeconds},
    {"notify", Field::Notify},
};

// ASCII letters compare without case; the Kelvin sign (U+212A) and the long s
// (U+017F) fold to k and s, as in Go's field matching.
bool equalFoldKey(std::string_view key, std::string_view name) {
  // i counts bytes of key and j characters of name, which are plain ASCII. The Kelvin sign takes
  // three bytes of key against one of name, so the two sizes cannot be compared up front.
  std::size_t i = 0, j = 0;
  auto lower = [](char32_t c) -> char32_t { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  while (i < key.size() && j < name.size()) {
    char32_t r = 0;
    std::size_t n = utf8SeqLen(key, i, &r);
    if (n == 0) return false;
    if (r == 0x212A) r = 'k';
    if (r == 0x017F) r = 's';
    if (lower(r) != lower(static_cast<unsigned char>(name[j]))) return false;
    i += n;
    ++j;
  }
  return i == key.size() && j == name.size();
}

Field fieldFor(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return f.field;
  }
  // No two names in the table are equal when folded, so this pass only adds keys such as "EMAIL"
  // and cannot pick a competing field.
  for (const auto& f : kFields) {
    if (equalFoldKey(key, f.key)) return f.field;
  }
  return Field::None;
}

using Decoded = std::variant<std::string, long long, double>;

// Collects the assignments of the top-level object's members; they are
// applied only when the whole document is valid.
class SettingsSax : public nlohmann::json::json_sax_t {
 public:
  // Duplicates are kept: when "email" and "Email" both hold strings, both stand here and the later
  // one wins.
  std::vector<std::pair<Field, Decoded>> assigned;

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t v) override {
    return scalar(Decoded(static_cast<long long>(v)));
  }
  // The parser reports whole numbers without a minus sign here, so a port such as 8080 arrives
  // this way. 9223372036854775808 is one past INT64_MAX and goes on as a double.
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(INT64_MAX)) {
      return scalar(Decoded(static_cast<long long>(v)));
    }
    // Too large for an integer field; still a number for a float field.
    return scalar(Decoded(static_cast<double>(v)), /*floatOnly=*/true);
  }
  // A port written as 8080.0 lands here, and floatOnly keeps it out of the integer field.
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Decoded(static_cast<double>(v)), /*floatOnly=*/true);
  }
  bool string(string_t& v) override { return scalar(Decoded(v)); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }
  bool start_object(std::size_t) override {
    ++depth_;
    // An object given as the value of a known key thus counts as a wrong type, and its inner
    // scalars find no field to fill.
    current_ = Field::None;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) current_ = fieldFor(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    current_ = Field::None;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    current_ = Field::None;
    return true;
  }
  bool end_array() override {
    --depth_;
    current_ = Field::None;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Stores v into the current field when its type fits. A null leaves the
  // field as it is; a value of another type is a type error for that field
  // alone (it keeps what it had).
  bool scalar(std::optional<Decoded> v, bool floatOnly = false) {
    // Skipped values still return true, because false would stop the parser and fail the whole
    // text over one member.
    if (depth_ != 1 || current_ == Field::None || !v) return true;
    bool isText = std::holds_alternative<std::string>(*v);
    switch (current_) {
      case Field::PanelPort:
        if (!isText && !floatOnly) assigned.emplace_back(current_, *v);
        break;
      case Field::PollActiveSeconds:
      case Field::PollIdleSeconds:
        // A whole number such as 5 arrives as long long and is stored as 5.0, since assign takes a
        // double out of the variant for these fields.
        if (auto* i = std::get_if<long long>(&*v)) {
          assigned.emplace_back(current_, Decoded(static_cast<double>(*i)));
        } else if (!isText) {
          assigned.emplace_back(current_, *v);
        }
        break;
      default:
        if (isText) assigned.emplace_back(current_, *v);
        break;
    }
    current_ = Field::None;
    return true;
  }

  int depth_ = 0;
  Field current_ = Field::None;
};

void assign(SettingsValues& s, Field f, const Decoded& v) {
  auto text = [&]() -> const std::string& { return std::get<std::string>(v); };
  switch (f) {
    case Field::Email:
      s.email = text();
      break;
    case Field::UID:
      s.uid = text();
      break;
    case Field::DeviceID:
      s.deviceId = text();
      break;
    case Field::Language:
      s.language = text();
      break;
    case Field::PanelHost:
      s.panelHost = text();
      break;
    case Field::PanelPort:
      s.panelPort = std::get<long long>(v);
      break;
    case Field::PanelPasswordHash:
      s.panelPasswordHash = text();
      break;
    case Field::SetupCode:
      s.setupCode = text();
      break;
    case Field::PollActiveSeconds:
      s.pollActiveSeconds = std::get<double>(v);
      break;
    case Field::PollIdleSeconds:
      s.pollIdleSeconds = std::get<double>(v);
      break;
    case Field::Notify:
      s.notify = text();
      break;
    case Field::None:
      break;
  }
}

}  // namespace

Result<SettingsValues> decodeSettings(std::string_view text, SettingsValues s) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error{ErrorCode::InvalidInput, "bayt sırası işaretiyle başlıyor"};
  }
  std::string input = repairJsonText(text);
  SettingsSax sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(input, &sax, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) return Error{ErrorCode::InvalidInput, "JSON olarak okunamadı"};
  for (const auto& [f, v] : sax.assigned) assign(s, f, v);
  return s;
}

}  // namespace pelvu
