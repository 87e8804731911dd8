#include <sys/FileSecretStore.hpp>
#include <sys/SecretStore.hpp>

#include "TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ORVANE_SECRET_STORE", "file", 1); }
  void TearDown() override { ::unsetenv("ORVANE_SECRET_STORE"); }

  systest::TempFolder tmp;
  sys::Folders folders = sys::Folders::under(tmp.path());
};

TEST_F(SecretStoreTest, TheOverrideSelectsTheFileStoreInAPrivateFolder) {
  auto store = sys::makeSecretStore(folders);
  auto* file = dynamic_cast<sys::FileSecretStore*>(store.get());
  ASSERT_NE(file, nullptr);
  store->writeString("hf_secret", sys::SecretStore::Account::huggingFaceToken);
  EXPECT_EQ(modeOf(folders.secretsFolder()), 0700u);
  EXPECT_EQ(modeOf(file->file()), 0600u);
}

TEST_F(SecretStoreTest, WideModesLeftByOthersAreNarrowed) {
  fs::create_directories(folders.secretsFolder());
  ::chmod(folders.secretsFolder().c_str(), 0755);
  std::ofstream(folders.secretsFolder() / "secrets.json") << "{}";
  ::chmod((folders.secretsFolder() / "secrets.json").c_str(), 0644);
  sys::FileSecretStore store(folders.secretsFolder());
  EXPECT_EQ(modeOf(folders.secretsFolder()), 0700u);
  EXPECT_EQ(modeOf(store.file()), 0600u);
}

TEST_F(SecretStoreTest, ReadWriteUpdateAndDelete) {
  sys::FileSecretStore store(folders.secretsFolder());
  const std::string account = sys::SecretStore::Account::apiServerKeys;

  EXPECT_EQ(store.read(account), std::nullopt);  // never written: none, not a failure
  store.writeString("first", account);
  store.writeString("second", account);
  EXPECT_EQ(store.readString(account), "second");
  // One item, not two.
  std::ifstream in(store.file());
  auto json = nlohmann::json::parse(in);
  EXPECT_EQ(json.size(), 1u);
  EXPECT_EQ(json[sys::SecretStore::appService].size(), 1u);

  store.remove(account);
  EXPECT_EQ(store.read(account), std::nullopt);
  store.remove(account);                   // removing what is not there succeeds
  store.writeString("", "never-written");  // empty text removes: no item, no failure
  store.writeString(std::nullopt, "never-written");
  EXPECT_EQ(store.read("never-written"), std::nullopt);
}

TEST_F(SecretStoreTest, BytesThatAreNotUTF8ReadBackAsBytesOnly) {
  sys::FileSecretStore store(folders.secretsFolder());
  const sys::Data bytes{0xff, 0xfe, 0x00, 'a'};
  store.write(bytes, "binary");
  EXPECT_EQ(store.read("binary"), bytes);
  EXPECT_EQ(store.readString("binary"), std::nullopt);
  store.write({0xe2, 0x82, 0xac}, "euro");
  EXPECT_EQ(store.readString("euro"), "\u20ac");
}

TEST_F(SecretStoreTest, ServicesKeepTheirItemsApart) {
  sys::FileSecretStore app(folders.secretsFolder());
  sys::FileSecretStore other(folders.secretsFolder(), "com.example.other");
  app.writeString("a", "token");
  other.writeString("b", "token");
  EXPECT_EQ(app.readString("token"), "a");
  EXPECT_EQ(other.readString("token"), "b");
}

std::string account(int t, int i) { return std::to_string(t) + "-" + std::to_string(i); }

TEST_F(SecretStoreTest, ConcurrentWritersLoseNothing) {
  sys::FileSecretStore first(folders.secretsFolder());
  sys::FileSecretStore second(folders.secretsFolder());
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      auto& store = t % 2 ? first : second;
      for (int i = 0; i < 20; ++i) store.writeString(std::to_string(i), account(t, i));
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 20; ++i) ASSERT_EQ(first.readString(account(t, i)), std::to_string(i));
}

TEST(SecretStoreFailure, DescriptionNamesTheStatusAndNeverAnEmptyMessage) {
  EXPECT_STREQ(sys::SecretStoreFailure(-25300, "").what(), "Keychain error -25300: unknown error");
  EXPECT_STREQ(sys::SecretStoreFailure(13, "Permission denied").what(), "Keychain error 13: Permission denied");
  EXPECT_EQ(sys::SecretStoreFailure(5, "a"), sys::SecretStoreFailure(5, "b"));
}

TEST_F(SecretStoreTest, AFolderThatIsNotOursIsRefused) {
  fs::create_directories(folders.config);
  fs::create_symlink(tmp.path(), folders.secretsFolder());
  EXPECT_THROW(sys::FileSecretStore store(folders.secretsFolder()), sys::SecretStoreFailure);
}

}  // namespace
