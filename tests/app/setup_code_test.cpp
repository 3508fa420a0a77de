// "pelvu setup-code": prints the code or why there is none, and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

namespace fs = std::filesystem;

TEST(SetupCodeCommand, PrintsTheCodeOrWhyThereIsNoneAndWritesNothing) {
  struct Case {
    const char* settings;  // nullptr: no data folder at all
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {R"({"panelHost": "0.0.0.0", "setupCode": "012345"})", {"setup-code"}, "012345\n"},
      {R"({"panelHost": "192.168.1.5", "setupCode": "999999"})",
       {"-no-tray", "setup-code"},
       "999999\n"},
      {R"({"panelHost": "0.0.0.0", "setupCode": "012345"})", {"--", "setup-code"}, "012345\n"},
      {R"({"panelHost": "0.0.0.0", "panelPasswordHash": "x", "setupCode": "1"})",
       {"setup-code"},
       "Kurulum kodu yok: panel şifresi zaten belirlenmiş.\n"},
      {R"({"panelHost": "127.0.0.1"})",
       {"setup-code"},
       "Kurulum kodu yok: panel yalnızca bu bilgisayardan (127.0.0.1) açılıyor, şifre "
       "gerekmez.\n"},
      {R"({})",
       {"setup-code"},
       "Kurulum kodu yok: panel yalnızca bu bilgisayardan (127.0.0.1) açılıyor, şifre "
       "gerekmez.\n"},
      {R"({"panelHost": "0.0.0.0"})",
       {"setup-code"},
       "Kurulum kodu yok: program bir sonraki başlayışında oluşturacak.\n"},
      {nullptr,
       {"setup-code"},
       "Kurulum kodu yok: ayarlar dosyası bulunamadı (program henüz hiç çalışmadı).\n"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    if (c.settings) {
      fs::create_directories(data);
      test::writeFile(data / "settings.json", c.settings);
    }
    std::vector<std::string> argv = {PELVU_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test::runProcess(argv, {{"PELVU_DATA_DIR", data.string()}});
    EXPECT_EQ(r.exitCode, 0) << (c.settings ? c.settings : "(none)");
    EXPECT_EQ(r.out, c.out) << (c.settings ? c.settings : "(none)");
    if (!c.settings) {
      EXPECT_FALSE(fs::exists(data));
      continue;
    }
    // The file is left exactly as it was, and nothing is added.
    EXPECT_EQ(test::readFile(data / "settings.json"), c.settings);
    std::size_t files = 0;
    for (auto it = fs::directory_iterator(data); it != fs::directory_iterator(); ++it) ++files;
    EXPECT_EQ(files, 1u);
  }
}

}  // namespace
}  // namespace pelvu
