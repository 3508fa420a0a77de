// The names this machine answers to, as the system reports them.
#include "panel/host_names.h"

#include <algorithm>
#include <string>
#include <vector>

#include "panel/panel_api.h"

namespace pelvu {

namespace {

// Normalises one name and adds it and its first label, skipping any already listed. "Box.Lan."
// gives "box.lan" and "box"; a name without a dot gives the same text twice and is added once.
void addName(std::vector<std::string>& out, std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // Checked after the trimming, so a name of dots alone adds nothing.
  if (name.empty()) return;
  const std::string shortName = name.substr(0, name.find('.'));
  for (const std::string& n : {name, shortName}) {
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
}

}  // namespace

std::vector<std::string> machineHostNames() {
  std::vector<std::string> out;
  for (std::string& name : systemHostNames()) addName(out, std::move(name));
  return out;
}

}  // namespace pelvu
