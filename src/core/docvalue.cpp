/*
 * Packs times into dynamic values and reads loosely typed values back, giving a neutral result
 * where the type does not fit. Numbers pass through num: numOr0 drops what is not finite, and
 * intOr0 then cuts the result to an integer. capValue is the one function that changes its
 * argument, working in place from the outer value inwards.
 */
#include "core/docvalue.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/text.h"

namespace pelvu {

namespace {

constexpr std::uint64_t kTimeSubtype = 0x54;  // 'T'

std::int64_t nanosOf(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Value makeTime(SysTime t) {
  const auto ns = static_cast<std::uint64_t>(nanosOf(t));
  std::vector<std::uint8_t> bytes(8);
  // Most significant byte first: i = 0 shifts by 56, i = 7 by 0. timeOf shifts the bytes back in
  // the same order, so the two must change together.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(ns >> (56 - 8 * i));
  return Value::binary(std::move(bytes), kTimeSubtype);
}

// The binary check comes first because get_binary throws on other types. The size check lets
// timeOf fill exactly 64 bits.
bool isTime(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kTimeSubtype && v.get_binary().size() == 8;
}

SysTime timeOf(const Value& v) {
  if (!isTime(v)) return SysTime{};
  std::uint64_t ns = 0;
  for (auto b : v.get_binary()) ns = (ns << 8) | b;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ns))));
}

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

const Value& member(const Value& obj, std::string_view key) {
  // One shared null, static so that the returned reference stays valid. A member that is found
  // still belongs to obj, so the reference must not outlive it.
  static const Value none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

double numOr0(const Value& v) {
  const auto [d, ok] = num(v);
  return ok && std::isfinite(d) ? d : 0.0;
}

std::int64_t intOr0(const Value& v) {
  const double t = std::trunc(numOr0(v));
  // Casting a double outside the 64-bit range is undefined, hence the test before the cast.
  // 9.21e18 gives 0 here, but 9200000000000000000 from clampedInt; -2.7 gives -2 from both.
  if (t >= 9.2e18 || t <= -9.2e18) return 0;
  return static_cast<std::int64_t>(t);
}

std::int64_t clampedInt(double v) {
  // Infinity gives 0 as NaN does, not an end of the range.
  if (!std::isfinite(v)) return 0;
  constexpr double kMax = 9.2e18;  // inside the 64-bit range, exactly representable
  if (v >= kMax) return static_cast<std::int64_t>(kMax);
  if (v <= -kMax) return -static_cast<std::int64_t>(kMax);
  return static_cast<std::int64_t>(v);
}

bool boolv(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

void capValue(Value& v, std::size_t maxText, std::size_t maxMembers) {
  if (v.is_string()) {
    auto& t = v.get_ref<std::string&>();
    if (t.size() > maxText) t = capText(t, maxText);
  } else if (v.is_array()) {
    if (v.size() > maxMembers)
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(maxMembers), v.end());
    for (auto& e : v) capValue(e, maxText, maxMembers);
  } else if (v.is_object()) {
    // A member name cannot be changed in place, so one name that is too long means building the
    // object anew.
    bool rebuild = v.size() > maxMembers;
    for (auto it = v.begin(); !rebuild && it != v.end(); ++it) rebuild = it.key().size() > maxText;
    if (rebuild) {
      Value out = Value::object();
      for (auto it = v.begin(); it != v.end() && out.size() < maxMembers; ++it) {
        std::string key = capText(it.key(), maxText);
        // Names can become equal once cut: with maxText 3, "abcd" and "abce" both end as "abc".
        // The first keeps its value, and the dropped one does not count towards maxMembers.
        if (!out.contains(key)) out.emplace(std::move(key), std::move(it.value()));
      }
      v = std::move(out);
    }
    for (auto& e : v) capValue(e, maxText, maxMembers);
  }
}

}  // namespace pelvu
