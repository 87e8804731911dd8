#include <OrvaneCore/desktop/Keychain.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "support/TempDirectory.hpp"

namespace OrvaneCore {
namespace {

namespace fs = std::filesystem;

// Every test gets its own store: the file store (no keyring is needed) under
// a fresh configuration folder.
class KeychainTest : public ::testing::Test {
 protected:
  TestSupport::TempDirectory scratch_;
  fs::path root = scratch_.path();
  Keychain keychain = Keychain::appService;

  void SetUp() override {
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  }
};

TEST_F(KeychainTest, AddUpdateReadAndDelete) {
  const std::string account = Keychain::Account::huggingFaceToken;
  EXPECT_EQ(Keychain::appService.service, "com.brisvale.orvane");
  EXPECT_EQ(keychain.read(account), std::nullopt);
  EXPECT_EQ(keychain.readString(account), std::nullopt);

  keychain.writeString("hf_first", account);
  keychain.writeString("hf_second", account);
  EXPECT_EQ(keychain.readString(account), "hf_second");
  EXPECT_EQ(keychain.read(account), sys::Data({'h', 'f', '_', 's', 'e', 'c', 'o', 'n', 'd'}));
  // One item per account: the other account is untouched, another service sees nothing.
  EXPECT_EQ(keychain.read(Keychain::Account::apiServerKeys), std::nullopt);
  EXPECT_EQ(Keychain{"com.example.other"}.read(account), std::nullopt);

  keychain.remove(account);
  EXPECT_EQ(keychain.read(account), std::nullopt);
  keychain.remove(account);  // deleting what is not there succeeds
}

TEST_F(KeychainTest, EmptyOrAbsentTextRemovesTheItem) {
  const std::string account = Keychain::Account::apiServerKeys;
  keychain.writeString("", account);  // no item before: still succeeds
  EXPECT_EQ(keychain.read(account), std::nullopt);
  keychain.writeString("[]", account);
  keychain.writeString(std::nullopt, account);
  EXPECT_EQ(keychain.read(account), std::nullopt);
  keychain.writeString("[]", account);
  keychain.writeString("", account);
  EXPECT_EQ(keychain.read(account), std::nullopt);
}

TEST_F(KeychainTest, BytesThatAreNotUTF8ReadBackOnlyAsBytes) {
  const sys::Data bytes{0xff, 0x00, 0xc3, 0x28};
  keychain.write(bytes, "web-search-key");
  EXPECT_EQ(keychain.read("web-search-key"), bytes);
  EXPECT_EQ(keychain.readString("web-search-key"), std::nullopt);
}

TEST_F(KeychainTest, StoreFailuresBecomeKeychainFailuresWithTheirStatus) {
  // Something that is not a private folder stands where the secrets go.
  fs::create_directories(root / "orvane");
  std::ofstream(root / "orvane" / "secrets") << "x";
  try {
    keychain.write({1, 2, 3}, "hf-token");
    FAIL() << "the write did not fail";
  } catch (const Keychain::Failure& failure) {
    EXPECT_EQ(failure.status(), EPERM);
    EXPECT_TRUE(
        std::string(failure.what()).starts_with("Secret store error " + std::to_string(failure.status()) + ": "));
  }
}

TEST(KeychainFailure, DescriptionAndEquality) {
  EXPECT_EQ(Keychain::Failure(-25300).description(), "Secret store error -25300: unknown error");
  EXPECT_EQ(Keychain::Failure(13, "Permission denied").description(), "Secret store error 13: Permission denied");
  EXPECT_EQ(Keychain::Failure(5, "a"), Keychain::Failure(5, "b"));
  EXPECT_EQ(std::hash<Keychain::Failure>{}(Keychain::Failure(5, "a")),
            std::hash<Keychain::Failure>{}(Keychain::Failure(5, "b")));
  EXPECT_FALSE(Keychain::Failure(5) == Keychain::Failure(6));
}

}  // namespace
}  // namespace OrvaneCore
