/*
 * Takes the "print" object out of a payload and folds such partial objects into a stored value,
 * recursing only where both sides hold an object under the same name.
 */
#include "bambu/report.h"

#include "core/docvalue.h"

namespace pelvu {

std::optional<Value> reportPrint(std::string_view payload) {
  Value doc = parsePrinterJson(payload, kMaxReportDepth);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("print");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  return std::move(*it);
}

void deepMerge(Value& dst, const Value& src) {
  // Runs before src is checked, so a dst of another type is emptied even when src is no object.
  if (!dst.is_object()) dst = Value::object();
  if (!src.is_object()) return;
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto have = dst.find(it.key());
    if (it->is_object() && have != dst.end() && have->is_object()) {
      deepMerge(*have, *it);
    } else {
      dst[it.key()] = *it;
    }
  }
}

void deepMerge(Value& dst, Value&& src, std::size_t maxMembers) {
  if (!dst.is_object()) dst = Value::object();
  if (!src.is_object()) return;
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto have = dst.find(it.key());
    if (have == dst.end()) {
      // With maxMembers 2, merging {"b":5,"c":6} into {"a":1,"b":2} changes b and drops c.
      if (dst.size() < maxMembers) dst.emplace(it.key(), std::move(*it));
    } else if (it->is_object() && have->is_object()) {
      deepMerge(*have, std::move(*it), maxMembers);
    } else {
      *have = std::move(*it);
    }
  }
}

}  // namespace pelvu
