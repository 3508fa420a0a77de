// The tray's status line, tooltip and icon colour from the account state and
// the printer counts.
#include <gtest/gtest.h>

#include "desktop/tray_status.h"

namespace pelvu {
namespace {

TEST(TrayStatus, TextTooltipAndIconRule) {
  constexpr auto A = IconState::Active;
  constexpr auto I = IconState::Inactive;
  struct Case {
    bool signedIn;
    int total, connected;
    const char* text;
    IconState icon;
  } cases[] = {
      {false, 0, 0, "Giriş yapılmadı", I},
      // A development printer list without an account: still not signed in.
      {false, 3, 3, "Giriş yapılmadı", I},
      {true, 0, 0, "İzlenen yazıcı yok", A},
      {true, 3, 2, "2/3 yazıcı bağlı", A},
      {true, 2, 0, "0/2 yazıcı bağlı", I},
      {true, 1, 1, "1/1 yazıcı bağlı", A},
      {true, 200, 0, "0/200 yazıcı bağlı", I},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TrayStatus s = trayStatus(c.signedIn, c.total, c.connected);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.tooltip, std::string("Tallymere Pelvü — ") + c.text);
    EXPECT_EQ(s.icon, c.icon);
  }
}

}  // namespace
}  // namespace pelvu
