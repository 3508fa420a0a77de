#include "cloud/firestore_value.h"

#include <cstdint>
#include <limits>
#include <string>

#include "core/rfc3339.h"
#include "core/text.h"

namespace pelvu {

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

nlohmann::json encodeFields(const Value& map) {
  nlohmann::json out = nlohmann::json::object();
  if (!map.is_object()) return out;
  for (const auto& [k, v] : map.items()) out[k] = encodeValue(v);
  return out;
}

Value decodeValue(std::string_view raw) {
  auto j = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
  if (j.is_discarded()) return nullptr;
  return decodeValue(j);
}

Value decodeValue(const nlohmann::json& typed) {
  if (!typed.is_object()) return nullptr;
  for (const auto& [name, val] : typed.items()) {
    if (name == "mapValue") {
      if (val.is_object()) {
        auto it = val.find("fields");
        if (it != val.end()) return decodeFields(*it);
      }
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
    if (name == "stringValue" || name == "referenceValue" || name == "timestampValue") {
      return val.is_string() ? val.get<std::string>() : std::string();
    }
    if (name == "booleanValue") {
      return val.is_boolean() ? val.get<bool>() : false;
    }
    if (name == "integerValue") {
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

}  // namespace pelvu
