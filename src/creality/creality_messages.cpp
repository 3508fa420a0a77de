#include "creality/creality_messages.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/text.h"
#include "jobfile/gcode_stats.h"

namespace pelvu {

namespace {

// The number-like value of a list entry's member, when it is above 0.
bool positiveMember(const Value& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  auto [v, ok] = num(*it);
  if (!ok || !(v > 0) || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// Members of a kept field's object or list (an error record, say).
constexpr std::size_t kKeptMembers = 64;

// Replaces a field's value; true when it differs from the one held.
template <class T>
bool update(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

std::string textOf(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Reads one kept field into its typed place; true when that changed it.
bool readKeptField(CrealityFields& f, std::string_view field, const Value& v) {
  if (field == "printFileName") return update(f.printFileName, textOf(v));
  if (field == "printProgress") return update(f.printProgress, numOr0(v));
  if (field == "printJobTime") return update(f.printJobTime, clampedInt(v));
  if (field == "printLeftTime") return update(f.printLeftTime, numOr0(v));
  if (field == "state") return update(f.state, clampedInt(v));
  if (field == "deviceState") return update(f.deviceState, clampedInt(v));
  if (field == "usedMaterialLength") return update(f.usedMaterialLength, numOr0(v));
  if (field == "materialStatus") return update(f.materialStatus, clampedInt(v));
  if (field == "err") return update(f.errCode, crealityErrCode(v));
  if (field == "hostname") return update(f.hostname, textOf(v));
  return false;
}

// Stores the pairs of one list. When the map would outgrow its cap, the names
// that this latest list no longer holds are forgotten first.
// True when the map changed.
bool remember(std::map<std::string, double>& m,
              const std::vector<std::pair<std::string, double>>& fresh) {
  std::size_t added = 0;
  for (const auto& [name, v] : fresh) added += m.count(name) == 0 ? 1 : 0;
  bool changed = false;
  if (m.size() + added > kCrealityMaxRemembered) {
    m.clear();
    changed = true;
  }
  for (const auto& [name, v] : fresh) {
    auto it = m.find(name);
    if (it == m.end()) {
      if (m.size() >= kCrealityMaxRemembered) continue;
      m.emplace(name, v);
      changed = true;
    } else if (it->second != v) {
      it->second = v;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

std::int64_t crealityErrCode(const Value& err) {
  if (!err.is_object()) return 0;
  return clampedInt(member(err, "errcode"));
}

std::string crealityRequest(std::string_view name) {
  std::string out = R"({"method":"get","params":{)";
  out += dumpJson(Value(std::string(name)));
  out += ":1}}";
  return out;
}

CrealityText classifyCrealityText(std::string_view text) {
  CrealityText out;
  const std::string_view trimmed = trimSpaceView(text);
  if (trimmed.empty() || trimmed == kHeartbeatAnswer) return out;
  // The heartbeat as printers send it, every few seconds: no parse needed.
  if (trimmed == R"({"ModeCode":"heart_beat"})") {
    out.kind = CrealityText::Kind::Heartbeat;
    return out;
  }
  // Only an object can matter; a cheap look at the first byte spares the parse.
  // An object, or (from some firmware) the file list as a bare list.
  if (trimmed.front() != '{' && trimmed.front() != '[') return out;
  Value v = parsePrinterJson(trimmed, kCrealityMaxDepth);
  if (v.is_array()) {
    // Only a list of file entries counts; the monitor reads it as the file list.
    if (v.empty() || !v.front().is_object() || !v.front().contains("name")) return out;
    out.kind = CrealityText::Kind::State;
    out.msg = std::move(v);
    return out;
  }
  if (!v.is_object()) return out;
  if (auto it = v.find("ModeCode"); it != v.end() && it->is_string() && *it == "heart_beat") {
    out.kind = CrealityText::Kind::Heartbeat;
    return out;
  }
  out.kind = CrealityText::Kind::State;
  out.msg = std::move(v);
  return out;
}

double crealityWeight(const Value& v) {
  auto [n, ok] = num(v);
  if (ok) return std::isfinite(n) ? n : 0.0;
  if (v.is_string()) return sumWeightList(v.get_ref<const std::string&>());
  return 0.0;
}

namespace {

// Pieces of a list text split at ';' or ',', trimmed (empty pieces kept in place).
std::vector<std::string> listText(const Value& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) {
      out.push_back(e.is_string() ? trimSpace(capText(e.get<std::string>(), kPrinterTextLimit))
                                  : std::string());
      if (out.size() >= 64) break;
    }
    return out;
  }
  if (!v.is_string()) return out;
  std::string_view s = v.get_ref<const std::string&>();
  for (;;) {
    const std::size_t cut = s.find_first_of(";,");
    out.push_back(trimSpace(capText(std::string(s.substr(0, cut)), kPrinterTextLimit)));
    if (cut == std::string_view::npos || out.size() >= 64) break;
    s.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace

const Value* crealityFileList(const Value& msg) {
  if (msg.is_array()) return &msg;
  if (!msg.is_object()) return nullptr;
  if (auto it = msg.find("retGcodeFileInfo2"); it != msg.end() && it->is_array()) return &*it;
  if (auto it = msg.find("retGcodeFileInfo"); it != msg.end()) {
    if (it->is_array()) return &*it;
    if (it->is_object()) {
      if (auto f = it->find("fileInfo"); f != it->end() && f->is_array()) return &*f;
    }
  }
  return nullptr;
}

std::vector<CrealityFileFilament> crealityFileFilaments(const Value& entry) {
  std::vector<CrealityFileFilament> out;
  auto w = entry.find("filamentWeight");
  if (w == entry.end() || !w->is_string()) return out;
  std::vector<double> grams;
  std::string_view text = w->get_ref<const std::string&>();
  if (text.find(',') == std::string_view::npos) return out;  // one filament
  for (const std::string& piece : listText(*w)) {
    double g = 0;
    if (!parseDecimal(piece, g) || !std::isfinite(g) || g < 0) return {};
    grams.push_back(g);
  }
  const auto materials = listText(entry.contains("material") ? entry["material"] : Value());
  const auto colours =
      listText(entry.contains("materialColors") ? entry["materialColors"] : Value());
  const auto match = listText(entry.contains("match") ? entry["match"] : Value());
  for (std::size_t i = 0; i < grams.size(); ++i) {
    CrealityFileFilament f;
    f.grams = grams[i];
    if (i < materials.size()) f.material = materials[i];
    if (i < colours.size()) f.colorHex = colours[i];
    if (i < match.size()) f.slot = match[i];
    out.push_back(std::move(f));
  }
  return out;
}

bool mergeCrealityMessage(CrealityState& st, const Value& msg, bool* changed) {
  bool differs = false;
  if (changed) *changed = false;
  if (const Value* list = crealityFileList(msg)) {
    std::vector<std::pair<std::string, double>> fresh;
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      const std::string name = capText(str(e, "name"), kPrinterTextLimit);
      auto w = e.find("filamentWeight");
      if (name.empty() || w == e.end()) continue;
      const double g = crealityWeight(*w);
      if (!(g > 0)) continue;
      fresh.emplace_back(name, g);
      differs = true;  // the file's filaments, as listed, may have changed
      auto filaments = crealityFileFilaments(e);
      if (filaments.empty()) {
        st.fileFilaments.erase(name);
      } else {
        if (st.fileFilaments.size() >= kCrealityMaxRemembered && !st.fileFilaments.count(name)) {
          st.fileFilaments.clear();
        }
        st.fileFilaments[name] = std::move(filaments);
      }
    }
    differs = remember(st.estimateG, fresh) || differs;
  }
  if (!msg.is_object()) {
    if (changed) *changed = differs;
    return false;
  }

  if (auto it = msg.find("historyList"); it != msg.end() && it->is_array()) {
    std::vector<std::pair<std::string, double>> fresh;
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      const std::string name = capText(str(e, "filename"), kPrinterTextLimit);
      double mm = 0;
      if (name.empty() || !positiveMember(e, "usagematerial", mm)) continue;
      fresh.emplace_back(name, mm);
    }
    differs = remember(st.historyMM, fresh) || differs;
  }
  const Value* params = nullptr;
  if (auto it = msg.find("params"); it != msg.end() && it->is_object()) params = &*it;
  bool kept = false;
  for (std::string_view field : kCrealityKeptFields) {
    const Value* v = nullptr;
    if (params != nullptr) {
      if (auto it = params->find(field); it != params->end()) v = &*it;
    }
    if (v == nullptr) {
      if (auto it = msg.find(field); it != msg.end()) v = &*it;
    }
    if (v == nullptr) continue;
    kept = true;
    // Texts capped where they come in: they end up in event bodies, keys,
    // the seen file and the log. Every field is read from the capped value.
    Value value = *v;
    capValue(value, kPrinterTextLimit, kKeptMembers);
    differs = readKeptField(st.fields, field, value) || differs;
  }
  if (changed) *changed = differs;
  return kept;
}

}  // namespace pelvu
