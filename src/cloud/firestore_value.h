// The document store's typed values ({"stringValue": ...}, {"integerValue":
// "42"}, {"timestampValue": ...}, ...) to and from the program's dynamic maps.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "core/docvalue.h"

namespace pelvu {

// One plain value -> its one-member typed object.
nlohmann::json encodeValue(const Value& v);
// A map of plain values -> a map of typed objects.
nlohmann::json encodeFields(const Value& map);
// One typed object (raw JSON text or parsed) -> a plain value, or null.
Value decodeValue(std::string_view raw);
Value decodeValue(const nlohmann::json& typed);
// A "fields" object -> a map of plain values (an empty map for anything else).
Value decodeFields(const nlohmann::json& fields);

}  // namespace pelvu
