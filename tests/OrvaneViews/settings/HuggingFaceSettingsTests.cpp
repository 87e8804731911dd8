// The Hugging Face page's model over the real secret store (the file store
// in the test's home; the Secret Service too when a keyring answers on the
// session bus): its two faces, trimming, blank fields, removal, an item that
// is not text, a store failure, and the token reaching the hub's next
// request without a restart.
#include <Orvane/Views/settings/HuggingFaceSettingsModel.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <CatalogKit/HFClient.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/Folders.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>

#include "ViewsTestEnvironment.hpp"
#include "support/TestHub.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneViews::HuggingFaceSettingsModel;

const OrvaneCore::Keychain tokenTestKeychain{"com.brisvale.orvane.hf-page-tests"};
constexpr const char* tokenTestAccount = OrvaneCore::Keychain::Account::huggingFaceToken;

class HuggingFacePageTest : public ViewsTest::FreshHome {
 protected:
  HuggingFacePageTest() {
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    state = makeRootState(defaults, settings, main, clock);
    reopen();
  }
  ~HuggingFacePageTest() override {
    page.reset();
    main.runUntilIdle();
  }
  // The page made anew, as when the tab is shown again.
  void reopen() {
    page = std::make_unique<HuggingFaceSettingsModel>(*state, tokenTestKeychain, hub.baseURL());
    page->appear();
  }
  QVariantMap v() const { return page->view(); }
  std::optional<std::string> stored() const { return tokenTestKeychain.readString(tokenTestAccount); }

  testsupport::TestHub hub;
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<HuggingFaceSettingsModel> page;
};

}  // namespace

TEST_F(HuggingFacePageTest, WithoutAnItemTheEntryFaceOffersSaveOnlyForMoreThanSpacesAndTabs) {
  EXPECT_FALSE(v()["hasToken"].toBool());
  EXPECT_FALSE(v()["saveEnabled"].toBool());
  EXPECT_EQ(v()["tokenPageURL"].toString(), QString::fromStdString(hub.baseURL() + "/settings/tokens"));
  EXPECT_EQ(v()["hubHost"].toString(), QStringLiteral("127.0.0.1"));
  page->setToken(QStringLiteral(" \t  "));
  EXPECT_FALSE(v()["saveEnabled"].toBool());
  page->setToken(QStringLiteral("\n\n"));
  EXPECT_TRUE(v()["saveEnabled"].toBool());

  // Newlines only: stores nothing, removes any item, stays on the entry face.
  tokenTestKeychain.writeString("hf_old", tokenTestAccount);
  page->save();
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(v()["hasToken"].toBool());
  EXPECT_EQ(v()["error"].toString(), QString());
  // Return on an empty field does the same without an error.
  tokenTestKeychain.writeString("hf_old", tokenTestAccount);
  page->setToken(QString());
  page->save();
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(v()["error"].toString(), QString());
}

TEST_F(HuggingFacePageTest, ASavedTokenIsTrimmedNeverShownAndKeptAcrossReopeningUntilRemovedAfterConfirmation) {
  page->setToken(QStringLiteral("  hf_abc123\n"));
  page->save();
  EXPECT_EQ(stored(), std::optional<std::string>("hf_abc123"));
  EXPECT_TRUE(v()["hasToken"].toBool());
  EXPECT_EQ(v()["token"].toString(), QString());
  for (const auto& value : v()) EXPECT_FALSE(value.toString().contains("hf_abc123"));

  reopen();
  EXPECT_TRUE(v()["hasToken"].toBool());

  page->askToRemove();
  EXPECT_TRUE(v()["confirmRemove"].toBool());
  page->cancelRemove();
  EXPECT_FALSE(v()["confirmRemove"].toBool());
  EXPECT_TRUE(stored().has_value());
  page->askToRemove();
  page->remove();
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(v()["hasToken"].toBool());
  EXPECT_FALSE(v()["confirmRemove"].toBool());
}

TEST_F(HuggingFacePageTest, AnItemThatIsNotTextCountsAsNoneAndANewSaveReplacesIt) {
  tokenTestKeychain.write(sys::Data{0xff, 0xfe, 0x00}, tokenTestAccount);
  reopen();
  EXPECT_FALSE(v()["hasToken"].toBool());
  page->setToken(QStringLiteral("hf_new"));
  page->save();
  EXPECT_EQ(stored(), std::optional<std::string>("hf_new"));
  EXPECT_TRUE(v()["hasToken"].toBool());
}

TEST_F(HuggingFacePageTest, AStoreFailureKeepsTheTypedTokenWithItsTextUntilTheNextSuccess) {
  // A file where the secrets folder belongs: the store cannot write.
  const fs::path folder = sys::Folders::fromEnvironment().secretsFolder();
  fs::remove_all(folder);
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "in the way";
  page->setToken(QStringLiteral("hf_typed"));
  page->save();
  EXPECT_TRUE(v()["error"].toString().startsWith("Couldn't update the secret store (Secret store error "));
  EXPECT_TRUE(v()["error"].toString().endsWith(")."));
  EXPECT_EQ(v()["token"].toString(), QStringLiteral("hf_typed"));
  EXPECT_FALSE(v()["hasToken"].toBool());

  fs::remove(folder);
  page->save();
  EXPECT_EQ(v()["error"].toString(), QString());
  EXPECT_TRUE(v()["hasToken"].toBool());
  EXPECT_EQ(stored(), std::optional<std::string>("hf_typed"));
}

TEST_F(HuggingFacePageTest, TheHubsNextRequestCarriesTheSavedTokenWithoutARestart) {
  // The client reads the application's item on every request, as at launch.
  const auto appToken = [] { return OrvaneCore::Keychain::appService.readString(tokenTestAccount); };
  CatalogKit::HFClient client(
      hub.baseURL(), http::Session::standard(), appToken, [] { return std::chrono::system_clock::now(); }, 0);
  hub.setSearchReply("[]");
  const auto search = [&](const std::string& query) {
    conc::spawn(conc::globalExecutor(), client.searchGGUF(query, 1)).get();
    return hub.requests().back().headers;
  };
  EXPECT_FALSE(search("first").contains("Authorization"));

  HuggingFaceSettingsModel appPage(*state, OrvaneCore::Keychain::appService, hub.baseURL());
  appPage.appear();
  appPage.setToken(QStringLiteral("hf_live"));
  appPage.save();
  EXPECT_EQ(search("second").get("Authorization"), std::optional<std::string>("Bearer hf_live"));
  appPage.askToRemove();
  appPage.remove();
  EXPECT_FALSE(search("third").contains("Authorization"));
}
