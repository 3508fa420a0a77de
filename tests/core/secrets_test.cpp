#include "core/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace pelvu {
namespace {

namespace fs = std::filesystem;
using test::filePerms;
using test::readFile;
using test::TempDir;

#ifdef _WIN32
// Credential Manager: one store per user, whatever the folder; a name of the
// tests' own, so that a run never touches a stored sign-in.
const std::string kName = "pelvu_test_refresh_token";
constexpr bool kFileStore = false;
// The largest blob a generic credential holds (CRED_MAX_CREDENTIAL_BLOB_SIZE).
constexpr std::size_t kLargest = 5 * 512;
#else
// Files in the data folder: secrets/<name>, folder 0700, file 0600.
const std::string kName = "firebase_refresh_token";
constexpr bool kFileStore = true;
constexpr std::size_t kLargest = 100000;
#endif

TEST(Secrets, StoresReplacesAndDeletes) {
  TempDir tmp;
  auto store = NewSecretStore(tmp.path());
  EXPECT_EQ(store->GetSecret(kName), "");

  ASSERT_TRUE(store->SetSecret(kName, "AMf-first").ok());
  EXPECT_EQ(store->GetSecret(kName), "AMf-first");
  ASSERT_TRUE(store->SetSecret(kName, "AMf-second").ok());
  EXPECT_EQ(store->GetSecret(kName), "AMf-second");
  // A new store over the same folder sees the same secret.
  EXPECT_EQ(NewSecretStore(tmp.path())->GetSecret(kName), "AMf-second");

  if (kFileStore) {
    // Permissions, exact content, no temporary file left behind.
    EXPECT_EQ(filePerms(tmp / "secrets"), 0700u);
    EXPECT_EQ(filePerms(tmp / "secrets" / kName), 0600u);
    EXPECT_EQ(readFile(tmp / "secrets" / kName), "AMf-second");
    int files = 0;
    for (const auto& e : fs::directory_iterator(tmp / "secrets")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
  } else {
    // Nothing of it in the data folder.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }

  // An empty value is refused and the old one stays.
  Result<void> st = store->SetSecret(kName, "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ErrorCode::InvalidInput) << st.error().detail;
  EXPECT_EQ(store->GetSecret(kName), "AMf-second");

  store->DeleteSecret(kName);
  EXPECT_EQ(store->GetSecret(kName), "");
  store->DeleteSecret(kName);  // deleting again is no failure
  EXPECT_EQ(store->GetSecret("never_stored"), "");
}

TEST(Secrets, KeepsValueBytesUnchanged) {
  TempDir tmp;
  auto store = NewSecretStore(tmp.path());
  const std::string name = kName + "_bytes";
  for (const std::string& v : {std::string("şifre—ğüİ 🖨"), std::string("a\0b\n", 4),
                               std::string("\xff\xfe not UTF-8"), std::string(kLargest, 'x')}) {
    ASSERT_TRUE(store->SetSecret(name, v).ok());
    EXPECT_EQ(store->GetSecret(name), v);
    if (kFileStore) {
      EXPECT_EQ(readFile(tmp / "secrets" / name), v);
    }
  }
  store->DeleteSecret(name);
}

#ifndef _WIN32
// The rest is the file store's own behaviour.

TEST(Secrets, RefusesNamesThatAreNotPlainFileNames) {
  TempDir tmp;
  auto store = NewSecretStore(tmp.path());
  fs::create_directories(tmp / "secrets");
  test::writeFile(tmp / "outside", "geheim");
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("../outside"),
        std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(store->SetSecret(name, "v").ok()) << name;
    EXPECT_EQ(store->GetSecret(name), "") << name;
    store->DeleteSecret(name);
  }
  EXPECT_EQ(readFile(tmp / "outside"), "geheim");
  EXPECT_TRUE(fs::is_empty(tmp / "secrets"));
}

TEST(Secrets, FailedReplaceReportsErrorAndLeavesNoTemporaryFile) {
  TempDir tmp;
  auto store = NewSecretStore(tmp.path());
  // A folder in the secret's place makes the final rename fail.
  fs::create_directories(tmp / "secrets" / kName / "x");
  Result<void> st = store->SetSecret(kName, "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ErrorCode::Failed) << st.error().detail;
  EXPECT_EQ(store->GetSecret(kName), "");  // not a file: nothing to read
  int entries = 0;
  for (const auto& e : fs::directory_iterator(tmp / "secrets")) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

// A crash between writing the temporary file and the rename leaves a complete
// refresh token in ".<name>.XXXXXX"; it must not outlive the store's next
// start or a sign-out.
TEST(Secrets, LeftoverTemporaryFilesAreRemoved) {
  TempDir tmp;
  const fs::path dir = tmp / "secrets";
  fs::create_directories(dir);
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  test::writeFile(dir / ".firebase_refresh_token.a1B2c3", "AMf-crashed");
  test::writeFile(dir / ".other.Zz9yX8", "AMf-other");
  test::writeFile(dir / "firebase_refresh_token", "AMf-current");
  // Not temporary files of the store: kept.
  test::writeFile(dir / ".firebase_refresh_token", "x");
  test::writeFile(dir / ".firebase_refresh_token.toolong7", "x");
  test::writeFile(dir / "notes.txt", "x");
  fs::create_directories(dir / ".dir.abcdef");

  auto store = NewSecretStore(tmp.path());
  EXPECT_EQ(leftovers(), (std::vector<std::string>{".dir.abcdef", ".firebase_refresh_token",
                                                   ".firebase_refresh_token.toolong7",
                                                   "firebase_refresh_token", "notes.txt"}));
  EXPECT_EQ(store->GetSecret(kName), "AMf-current");

  // Left while the store runs (another crash of a writer): deleting the
  // secret takes its temporary files too, and only its own.
  test::writeFile(dir / ".firebase_refresh_token.QwErTy", "AMf-late");
  test::writeFile(dir / ".other.QwErTy", "AMf-other");
  store->DeleteSecret(kName);
  EXPECT_EQ(store->GetSecret(kName), "");
  EXPECT_EQ(leftovers(), (std::vector<std::string>{".dir.abcdef", ".firebase_refresh_token",
                                                   ".firebase_refresh_token.toolong7",
                                                   ".other.QwErTy", "notes.txt"}));
}

#endif  // _WIN32

}  // namespace
}  // namespace pelvu
