// Where a job's files may lie on the printer's storage, built from the
// report's job name ("subtask_name") and G-code path ("gcode_file").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvu {

// The part after the last "/" (the whole text when there is none).

// 3MF paths to try, in order: every name under "/cache/" and then under "/".
// Names are the job name and the G-code file's base name (unless it is a
// plate file like "plate_1.gcode"), each with ".3mf" and ".gcode.3mf" added
// unless it already ends in ".3mf". A name holding a line break is passed over.
std::vector<std::string> candidatePaths(std::string_view subtaskName, std::string_view gcodeFile);

// Plain G-code paths to try: only for a "gcode_file" ending in ".gcode" that
// is not inside a project ("Metadata/…"): the path itself when absolute, then
// "/cache/" and "/" with its base name.
std::vector<std::string> gcodeCandidates(std::string_view gcodeFile);

// The printer shortens long job names with "...": the text before it, when at
// least three characters precede it.
std::optional<std::string> truncatedPrefix(std::string_view subtaskName);

// The longest name in an NLST listing that ends in ".3mf" (any case) and
// begins with prefix; the first listed wins among equals. Names holding a
// carriage return are passed over.
std::optional<std::string> pickListed(std::string_view listing, std::string_view prefix);

}  // namespace pelvu
