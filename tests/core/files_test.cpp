// Whole-file reads and replacements: what each failure is called.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_file.h"
#include "core/files.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Files, AbsentAndUnreadableAreToldApart) {
  TempDir tmp;
  const auto absent = readWholeFile(tmp / "none.json");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, ErrorCode::NotFound);

  fs::create_directory(tmp / "folder.json");
  const auto folder = readWholeFile(tmp / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, ErrorCode::Failed);
  EXPECT_FALSE(folder.error().detail.empty());

  // The settings' reader passes the difference on.
  const auto noSettings = peekSettings(tmp.path());
  ASSERT_FALSE(noSettings);
  EXPECT_EQ(noSettings.error().code, ErrorCode::NotFound);
  fs::create_directory(tmp / "settings.json");
  const auto badSettings = peekSettings(tmp.path());
  ASSERT_FALSE(badSettings);
  EXPECT_EQ(badSettings.error().code, ErrorCode::Failed);
}

TEST(Files, AFailedReplacementLeavesTheTargetAndSaysWhy) {
  TempDir tmp;
  const fs::path target = tmp / "f.json";
  ASSERT_TRUE(replaceFileAtomically(target, "old"));
  EXPECT_EQ(test::readFile(target), "old");

  // A folder where the temporary file goes, or where the target is.
  fs::create_directory(tmp / "f.json.tmp");
  const Result<void> blocked = replaceFileAtomically(target, "new");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().detail.find("f.json.tmp"), std::string::npos) << blocked.error().detail;
  EXPECT_EQ(test::readFile(target), "old");
  fs::remove(tmp / "f.json.tmp");

  fs::create_directory(tmp / "d.json");
  const Result<void> overFolder = replaceFileAtomically(tmp / "d.json", "new");
  ASSERT_FALSE(overFolder);
  EXPECT_FALSE(fs::exists(tmp / "d.json.tmp"));

  const Result<void> noFolder = replaceFileAtomically(tmp / "missing" / "f.json", "x");
  ASSERT_FALSE(noFolder);
  EXPECT_NE(noFolder.error().detail.find("missing"), std::string::npos) << noFolder.error().detail;
}

}  // namespace
}  // namespace pelvu
