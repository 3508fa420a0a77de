/*
 * Turns the job name and G-code path of a report into ordered lists of paths to ask for, and picks
 * a match out of a directory listing when the name was shortened. The functions keep no state and
 * do no I/O. Earlier entries are meant to be tried first, and an empty result means the input gave
 * nothing to try.
 */
#include "bambu/job_paths.h"

#include <algorithm>

#include "core/text.h"

namespace pelvu {

namespace {

// Lowers only s, and only ASCII letters, so suffix must be passed in lower case: "A.3MF" matches
// ".3mf".
bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const std::string_view tail = s.substr(s.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

void addOnce(std::vector<std::string>& list, std::string path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

}  // namespace

std::vector<std::string> candidatePaths(std::string_view subtaskName, std::string_view gcodeFile) {
  std::vector<std::string_view> raw{subtaskName};
  const std::string_view base = baseName(gcodeFile);
  if (!base.empty() && base != subtaskName && !base.starts_with("plate_")) raw.push_back(base);

  std::vector<std::string> names;
  for (std::string_view r : raw) {
    const std::string_view name = trimSpaceView(r);
    if (name.empty() || hasLineBreak(name)) continue;
    if (endsWithNoCase(name, ".3mf")) {
      names.emplace_back(name);
    } else {
      // For the job "Cube" with G-code "Cube.gcode" the names are Cube.3mf, Cube.gcode.3mf twice
      // and Cube.gcode.gcode.3mf; addOnce drops the repeat, which leaves six paths.
      names.push_back(std::string(name) + ".3mf");
      names.push_back(std::string(name) + ".gcode.3mf");
    }
  }
  std::vector<std::string> paths;
  for (const std::string& n : names) {
    addOnce(paths, "/cache/" + n);
    addOnce(paths, "/" + n);
  }
  return paths;
}

std::vector<std::string> gcodeCandidates(std::string_view gcodeFile) {
  const std::string_view g = trimSpaceView(gcodeFile);
  if (!endsWithNoCase(g, ".gcode") || g.starts_with("Metadata/")) return {};
  std::vector<std::string> paths;
  const std::string first = g.starts_with("/") ? std::string(g) : std::string();
  if (!first.empty()) paths.push_back(first);
  const std::string_view base = baseName(g);
  for (std::string p : {"/cache/" + std::string(base), "/" + std::string(base)}) {
    // For "/cache/a.gcode" the first of the two is already in the list, so only "/a.gcode" is
    // added.
    if (p != first) paths.push_back(std::move(p));
  }
  // Every command is one line.
  std::erase_if(paths, [](const std::string& p) { return hasLineBreak(p); });
  return paths;
}

std::optional<std::string> truncatedPrefix(std::string_view subtaskName) {
  const std::size_t dots = subtaskName.find("...");
  // The limit counts bytes: "ab..." gives nothing, "abc..." gives "abc".
  if (dots == std::string_view::npos || dots < 3) return std::nullopt;
  return std::string(subtaskName.substr(0, dots));
}

std::optional<std::string> pickListed(std::string_view listing, std::string_view prefix) {
  std::optional<std::string> best;
  std::size_t start = 0;
  // A listing that ends in a line feed gets one last pass over an empty line, which fails the
  // suffix test; after the final line start is size + 1 and the loop ends.
  while (start <= listing.size()) {
    std::size_t lf = listing.find('\n', start);
    if (lf == std::string_view::npos) lf = listing.size();
    const std::string_view line = trimSpaceView(listing.substr(start, lf - start));
    const std::string_view name = baseName(line);
    if (!hasLineBreak(name) && endsWithNoCase(name, ".3mf") && name.starts_with(prefix) &&
        (!best || name.size() > best->size())) {
      best = std::string(name);
    }
    start = lf + 1;
  }
  return best;
}

}  // namespace pelvu
