/*
 * Turns the argument list into a CommandLine and builds the usage text. Options are read left to
 * right until one stops the scan, and what remains goes into rest. Help or the first error returns
 * at once, so options already read stay set while rest stays empty.
 */
#include "app/cli.h"

namespace pelvu {

namespace {

// Matches only the listed spellings, so "yes" or "tRUE" fails; out is left untouched on failure.
bool parseBool(const std::string& s, bool& out) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    if (s == y) return out = true, true;
  }
  for (const char* n : no) {
    if (s == n) return out = false, true;
  }
  return false;
}

}  // namespace

std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -autostart\n"
         "    \toturum açılınca başlatıldı: paneli açma\n"
         "  -no-tray\n"
         "    \tgörev çubuğu simgesi olmadan çalış\n"
         "  -open\n"
         "    \taçılışta paneli tarayıcıda aç\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" also stops here and is kept in rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        // Steps past "--" so that it does not land in rest.
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      cl.outcome = CommandLine::Outcome::Error;
      cl.error = "bad flag syntax: " + arg;
      return cl;
    }
    bool hasValue = false;
    std::string value;
    // Splits at the first '=': "--open=false" gives the name "open" and the value "false".
    if (auto eq = name.find('='); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* target = nullptr;
    if (name == "no-tray") {
      target = &cl.noTray;
    } else if (name == "open") {
      target = &cl.open;
    } else if (name == "autostart") {
      target = &cl.autostart;
    } else if (name == "h" || name == "help") {
      // Any attached value is ignored, so "-help=false" still asks for help.
      cl.outcome = CommandLine::Outcome::Help;
      return cl;
    } else {
      cl.outcome = CommandLine::Outcome::Error;
      cl.error = "flag provided but not defined: -" + name;
      return cl;
    }
    // A bare option means true; when an option is repeated, the last one wins.
    bool v = true;
    if (hasValue && !parseBool(value, v)) {
      cl.outcome = CommandLine::Outcome::Error;
      cl.error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
      return cl;
    }
    *target = v;
  }
  cl.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return cl;
}

}  // namespace pelvu
