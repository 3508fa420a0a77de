// The command line: three boolean options, written after one or two dashes,
// optionally with "=value"; parsing stops at the first argument that is not
// an option.
#pragma once

#include <string>
#include <vector>

namespace pelvu {

struct CommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  bool noTray = false;
  bool open = false;
  // Started at sign-in (the Run entry's command line), not by the user.
  bool autostart = false;
  std::string error;  // the error line, for Outcome::Error
  // The arguments after the options; the first one names a command
  // ("setup-code").
  std::vector<std::string> rest;
};

CommandLine parseCommandLine(const std::vector<std::string>& args);
// Each option with its help text.
std::string usageText(const std::string& program);

}  // namespace pelvu
