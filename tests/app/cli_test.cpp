#include "app/cli.h"

#include <gtest/gtest.h>

namespace pelvu {
namespace {

using O = CommandLine::Outcome;

TEST(CommandLine, OptionRules) {
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool noTray, open;
    std::string error;
  } cases[] = {
      {{}, O::Run, false, false, ""},
      {{"-no-tray"}, O::Run, true, false, ""},
      {{"--no-tray", "--open"}, O::Run, true, true, ""},
      {{"-open=false"}, O::Run, false, false, ""},
      {{"-open=true", "-open=0"}, O::Run, false, false, ""},
      {{"--open=T"}, O::Run, false, true, ""},
      {{"-open", "true"}, O::Run, false, true, ""},  // a bool takes no separate value
      {{"stray", "-bogus"}, O::Run, false, false, ""},
      {{"-open", "--", "-bogus"}, O::Run, false, true, ""},
      {{"-", "-bogus"}, O::Run, false, false, ""},
      {{"-h"}, O::Help, false, false, ""},
      {{"--help"}, O::Help, false, false, ""},
      {{"-open", "-help=no"}, O::Help, false, true, ""},
      {{"-bogus"}, O::Error, false, false, "flag provided but not defined: -bogus"},
      {{"--NO-TRAY"}, O::Error, false, false, "flag provided but not defined: -NO-TRAY"},
      {{"-open=maybe"},
       O::Error,
       false,
       false,
       "invalid boolean value \"maybe\" for -open: parse error"},
      {{"-open="}, O::Error, false, false, "invalid boolean value \"\" for -open: parse error"},
      {{"---open"}, O::Error, false, false, "bad flag syntax: ---open"},
      {{"-=x"}, O::Error, false, false, "bad flag syntax: -=x"},
      {{"-autostart", "-open"}, O::Run, false, true, ""},
      {{"-autostart=maybe"},
       O::Error,
       false,
       false,
       "invalid boolean value \"maybe\" for -autostart: parse error"},
  };
  for (const auto& c : cases) {
    std::string desc;
    for (const auto& a : c.args) desc += a + " ";
    CommandLine cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.outcome, c.outcome) << desc;
    if (c.outcome == O::Error) {
      EXPECT_EQ(cl.error, c.error) << desc;
      continue;
    }
    EXPECT_EQ(cl.noTray, c.noTray) << desc;
    EXPECT_EQ(cl.open, c.open) << desc;
    // Only the Run entry's option says that this is the start at sign-in.
    const bool atSignIn = !c.args.empty() && c.args[0].rfind("-autostart", 0) == 0;
    EXPECT_EQ(cl.autostart, atSignIn) << desc;
  }
}

TEST(CommandLine, UsageNamesEachOptionWithItsHelp) {
  std::string u = usageText("pelvu");
  EXPECT_NE(u.find("-no-tray\n    \tgörev çubuğu simgesi olmadan çalış"), std::string::npos);
  EXPECT_NE(u.find("-open\n    \taçılışta paneli tarayıcıda aç"), std::string::npos);
  EXPECT_NE(u.find("-autostart\n    \toturum açılınca başlatıldı: paneli açma"), std::string::npos);
}

}  // namespace
}  // namespace pelvu

namespace pelvu {
namespace {

TEST(CommandLine, ArgumentsAfterTheOptionsNameTheCommand) {
  struct Case {
    std::vector<std::string> args, rest;
  } cases[] = {
      {{}, {}},
      {{"setup-code"}, {"setup-code"}},
      {{"-no-tray", "setup-code", "-open"}, {"setup-code", "-open"}},
      {{"--", "setup-code"}, {"setup-code"}},
      {{"-", "setup-code"}, {"-", "setup-code"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCommandLine(c.args).rest, c.rest) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
}  // namespace pelvu
