/*
 * Follows an orvane link from text to effect. DeepLinkRoute::parse turns the text into a typed
 * route or refuses it, DeepLinkNavigator::action chooses what to do from the route, the power mode
 * and readiness, and handle carries that out on a host. FakeHost keeps the host's state in plain
 * fields and logs calls, so a test can set the conditions and read back the effects. A route that
 * arrives too early waits in the host's pending slot until resumePending runs. Percent encoding is
 * tested on its own at the end.
 */
#include <OrvaneCore/net/DeepLink.hpp>
#include <OrvaneCore/net/URLParts.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

namespace OrvaneCore {
namespace {

using R = DeepLinkRoute;
using A = DeepLinkAction;
// Upper case on purpose: a later test compares this text with the output of uuidString, while the
// lower-case form is accepted on reading.
const std::string uuidText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

TEST(DeepLinkRoute, AcceptsTheLinksOfEachRoute) {
  const UUID id = *UUID::parse(uuidText);
  // Scheme and host ignore case, and a single trailing slash is dropped. In a prompt, %20 becomes
  // a space but a plus sign stays a plus, and a prompt key without a value gives empty text.
  // Settings names are matched loosely, so hf, HuggingFace and hugging-face lead to the same
  // section.
  const std::vector<std::pair<std::string, R>> accepted{
      {"orvane://model/qwen3-8b?variant=q4_k_m", R{R::Model{"qwen3-8b", "q4_k_m"}}},
      {"ORVANE://MODEL/qwen3-8b", R{R::Model{"qwen3-8b", std::nullopt}}},
      {"orvane://model/a/", R{R::Model{"a", std::nullopt}}},
      {"orvane://hf/Qwen/Qwen3-8B-GGUF", R{R::HF{"Qwen", "Qwen3-8B-GGUF"}}},
      {"orvane://chat", R{R::Chat{""}}},
      {"orvane://chat?prompt=Hello%20there", R{R::Chat{"Hello there"}}},
      {"orvane://chat?prompt=a+b", R{R::Chat{"a+b"}}},
      {"orvane://chat?prompt=line%0Anext%09tab", R{R::Chat{"line\nnext\ttab"}}},
      {"orvane://chat?prompt", R{R::Chat{""}}},
      {"orvane://session/" + uuidText, R{R::Session{id}}},
      {"orvane://session/e621e1f8-c36c-495a-93fc-0c247a3e6e5f", R{R::Session{id}}},
      {"orvane://settings", R{R::Settings{SettingsSection::general}}},
      {"orvane://settings/", R{R::Settings{SettingsSection::general}}},
      {"orvane://settings/web_search", R{R::Settings{SettingsSection::webSearch}}},
      {"orvane://settings/HuggingFace", R{R::Settings{SettingsSection::huggingFace}}},
      {"orvane://settings/hf", R{R::Settings{SettingsSection::huggingFace}}},
      {"orvane://settings/hugging-face", R{R::Settings{SettingsSection::huggingFace}}},
      {"orvane://settings/Developer", R{R::Settings{SettingsSection::developer}}},
  };
  for (const auto& [link, route] : accepted) {
    auto parsed = R::parse(link);
    // Stops before the dereference below, which would be undefined on an empty optional.
    ASSERT_TRUE(parsed) << link;
    EXPECT_EQ(*parsed, route) << link;
  }
}

// One part that does not fit refuses the whole link instead of being skipped. An unknown query key
// is enough, and so is a repeated one, even when both values agree as in variant=x twice. User
// names, passwords and ports are refused as well.
TEST(DeepLinkRoute, RefusesEveryLinkThatDoesNotFitExactly) {
  // Escapes are judged by what they decode to: %2F puts a slash into the id, %0D is a carriage
  // return, %E2%80%8B is a zero-width space and %FF is not valid UTF-8. Line feed and tab, by
  // contrast, are accepted in a prompt.
  const std::vector<std::string> refused{
      "orvane://model/Qwen3-8B",
      "orvane://model/.hidden",
      "orvane://model/a..b",
      "orvane://model/qwen3-8b?variant=Q4",
      "orvane://model/qwen3-8b?prompt=x",
      "orvane://model/a%2Fb",
      "orvane://model//a",
      "orvane://model",
      "orvane://model/a/b",
      "orvane://model/a?variant=x&variant=x",
      "orvane://hf/-x/y",
      "orvane://hf/x/y.",
      "orvane://hf/x",
      "orvane://hf/x/y?revision=main",
      "orvane://hf/a/b/c",
      "orvane://chat?prompt=a&prompt=b",
      "orvane://chat?x=1",
      "orvane://chat/now",
      "orvane://chat?prompt=a%0Db",
      "orvane://chat?prompt=a%E2%80%8Bb",
      "orvane://chat?prompt=%FF",
      "orvane://session/not-a-uuid",
      "orvane://session/" + uuidText + "?x=1",
      "orvane://session",
      "orvane://settings/general/x",
      "orvane://settings?tab=chat",
      "orvane://settings/nowhere",
      "https://model/a",
      "orvanex://model/a",
      "orvane://user@model/a",
      "orvane://user:pw@model/a",
      "orvane://model:8080/a",
      "orvane:///a",
      "orvane://unknown/a",
      "orvane://model/a b",
      "not a link",
      "",
  };
  for (const auto& link : refused) EXPECT_FALSE(R::parse(link)) << link;
}

TEST(DeepLinkRoute, LimitsOnLinkAndPromptLength) {
  const std::string prefix = "orvane://chat?prompt=";
  // Subtracting the prefix makes the link exactly as long as allowed, so its length cannot be the
  // reason for the refusal.
  std::string atLimit = prefix + std::string(R::maxURLLength - prefix.size(), 'a');
  // Within the link limit but over the prompt limit.
  EXPECT_FALSE(R::parse(atLimit));
  std::string longLink = "orvane://model/a?variant=" + std::string(R::maxURLLength, 'b');
  EXPECT_FALSE(R::parse(longLink));

  // The two lines fix the prompt limit at 8000 characters, inclusive.
  EXPECT_TRUE(R::parse(prefix + std::string(8000, 'x')));
  EXPECT_FALSE(R::parse(prefix + std::string(8001, 'x')));
  // Characters, not bytes: 5000 two-byte characters pass.
  std::string accented;
  // Each round adds one character that takes two bytes decoded and six in the link. The prompt
  // thus has 10000 bytes, which a limit counted in bytes would refuse.
  for (int i = 0; i < 5000; ++i) accented += "%C3%A9";
  EXPECT_TRUE(R::parse(prefix + accented));

  // Exactly the link limit is accepted: a settings link padded with a fragment.
  std::string exact = "orvane://settings#" + std::string(R::maxURLLength - 18, 'f');
  ASSERT_EQ(exact.size(), R::maxURLLength);
  EXPECT_TRUE(R::parse(exact));
  EXPECT_FALSE(R::parse(exact + "f"));
}

TEST(DeepLinkRoute, TextRulesAndKindNames) {
  EXPECT_TRUE(R::isValidModelID(std::string(128, 'a')));
  EXPECT_FALSE(R::isValidModelID(std::string(129, 'a')));
  EXPECT_FALSE(R::isValidModelID(""));
  EXPECT_TRUE(R::isValidModelID("a.b_c-1"));
  // Empty text contains no wrong character, yet it is not a valid id, so this check alone does not
  // establish validity.
  EXPECT_FALSE(OrvaneCore::containsNonSlugCharacter(""));
  for (std::string_view t : {"Qwen", "a/b", "caf\xc3\xa9", "a b"})
    EXPECT_TRUE(OrvaneCore::containsNonSlugCharacter(t)) << t;
  // Repository parts may contain capitals, unlike model ids, but have the shorter limit of 96
  // against 128.
  EXPECT_TRUE(R::isValidRepoComponent(std::string(96, 'A')));
  EXPECT_FALSE(R::isValidRepoComponent(std::string(97, 'A')));
  EXPECT_FALSE(R::isValidRepoComponent(".x"));
  EXPECT_FALSE(R::isValidRepoComponent("x-"));
  EXPECT_FALSE(R::isValidRepoComponent("a..b"));
  EXPECT_EQ(R::parse("orvane://hf/a/b")->kindName(), "hf");
  EXPECT_EQ(R::parse("orvane://settings")->kindName(), "settings");
  std::unordered_set<R> set{*R::parse("orvane://model/a"), *R::parse("orvane://model/a"),
                            *R::parse("orvane://model/a?variant=b")};
  // The variant is part of a route's identity, so the third link stays separate while the first
  // two merge.
  EXPECT_EQ(set.size(), 2u);
}

TEST(DeepLinkNavigator, ActionDependsOnPowerModeAndReadiness) {
  const R model{R::Model{"x", "y"}};
  // Readiness is decided first: even with power mode on, the route is held.
  EXPECT_EQ(DeepLinkNavigator::action(model, true, false), A{A::Hold{}});
  EXPECT_EQ(DeepLinkNavigator::action(model, true, true), (A{A::ShowModel{"x", "y"}}));
  // Without power mode the variant is dropped and the model is still shown.
  EXPECT_EQ(DeepLinkNavigator::action(model, false, true), (A{A::ShowModel{"x", std::nullopt}}));
  const R hf{R::HF{"a", "b"}};
  EXPECT_EQ(DeepLinkNavigator::action(hf, true, true), A{A::ShowHuggingFace{"a/b"}});
  EXPECT_EQ(DeepLinkNavigator::action(hf, false, true), A{A::ExplainHuggingFaceNeedsPower{}});
  // A power-only section is replaced by general, whereas privacy below is open in both modes.
  EXPECT_EQ(DeepLinkNavigator::action(R{R::Settings{SettingsSection::developer}}, false, true),
            A{A::OpenSettings{SettingsSection::general}});
  EXPECT_EQ(DeepLinkNavigator::action(R{R::Settings{SettingsSection::developer}}, true, true),
            A{A::OpenSettings{SettingsSection::developer}});
  EXPECT_EQ(DeepLinkNavigator::action(R{R::Settings{SettingsSection::privacy}}, false, true),
            A{A::OpenSettings{SettingsSection::privacy}});
  EXPECT_EQ(DeepLinkNavigator::action(R{R::Chat{"hi"}}, false, true), A{A::NewChat{"hi"}});
}

// The root state as a recording stand-in.
class FakeHost final : public DeepLinkNavigating {
 public:
  // Off by default, so a test sees the reduced behaviour unless it switches power on.
  bool power = false;
  bool ready = true;
  std::optional<R> pending;
  std::optional<DeepLinkTarget> target;
  std::optional<std::string> notice;
  // Starts on a section other than general, so that a switch to general is visible.
  SettingsSection tab = SettingsSection::chat;
  // Holds the calls that act on the interface, in order. The setters change their field without an
  // entry here.
  std::vector<std::string> calls;
  std::vector<R> followed;
  // Stored and not run, so that the test decides when the new chat is ready, or drops the host
  // first.
  std::function<void()> chatContinuation;

  bool isPowerUser() const override { return power; }
  bool isReadyForLinks() const override { return ready; }
  std::optional<R> pendingDeepLink() const override { return pending; }
  void setPendingDeepLink(std::optional<R> r) override { pending = std::move(r); }
  std::optional<DeepLinkTarget> deepLinkTarget() const override { return target; }
  void setDeepLinkTarget(std::optional<DeepLinkTarget> t) override { target = std::move(t); }
  std::optional<std::string> deepLinkNotice() const override { return notice; }
  void setDeepLinkNotice(std::optional<std::string> n) override { notice = std::move(n); }
  SettingsSection settingsTab() const override { return tab; }
  void setSettingsTab(SettingsSection s) override { tab = s; }
  void showModelsArea() override { calls.push_back("showModelsArea"); }
  void startNewChat(std::function<void()> then) override {
    calls.push_back("startNewChat");
    chatContinuation = std::move(then);
  }
  void openSession(const UUID& id) override { calls.push_back("openSession " + id.uuidString()); }
  void showSettings() override { calls.push_back("showSettings"); }
  void noteDeepLinkFollowed(const R& route) override { followed.push_back(route); }
};

TEST(DeepLinkNavigator, HandleCarriesEachActionOut) {
  auto host = std::make_shared<FakeHost>();
  DeepLinkNavigator::handle(*R::parse("orvane://model/x?variant=y"), host);
  ASSERT_TRUE(host->target);
  // Power is off, so the y from the link does not reach the target.
  EXPECT_EQ(host->target->kind, DeepLinkTarget::Kind(DeepLinkTarget::Model{"x", std::nullopt}));
  // A copy is needed, because the next call replaces the target inside the host.
  auto first = *host->target;
  DeepLinkNavigator::handle(*R::parse("orvane://model/x?variant=y"), host);
  EXPECT_NE(*host->target, first);  // a new target each time
  // Only the kinds match. Comparing whole targets therefore tells a repeated link from the earlier
  // one.
  EXPECT_EQ(host->target->kind, first.kind);

  DeepLinkNavigator::handle(*R::parse("orvane://hf/a/b"), host);
  EXPECT_EQ(host->notice, std::string(DeepLinkNavigator::huggingFaceNeedsPowerNotice));
  // The third entry belongs to the Hugging Face link: without power it still opens the models area
  // and adds a notice.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"showModelsArea", "showModelsArea", "showModelsArea"}));

  DeepLinkNavigator::handle(*R::parse("orvane://settings/developer"), host);
  EXPECT_EQ(host->tab, SettingsSection::general);
  EXPECT_EQ(host->calls.back(), "showSettings");

  DeepLinkNavigator::handle(*R::parse("orvane://session/" + uuidText), host);
  EXPECT_EQ(host->calls.back(), "openSession " + uuidText);
  // Two model links, one Hugging Face, one settings and one session link. A link answered with
  // just a notice counts as followed too.
  EXPECT_EQ(host->followed.size(), 5u);

  host->power = true;
  DeepLinkNavigator::handle(*R::parse("orvane://hf/a/b"), host);
  // The link that gave a notice before now sets a target, since power mode is read anew on each
  // call.
  EXPECT_EQ(host->target->kind, DeepLinkTarget::Kind(DeepLinkTarget::HuggingFace{"a/b"}));
}

TEST(DeepLinkNavigator, NewChatDraftArrivesOnlyWhileTheHostLives) {
  auto host = std::make_shared<FakeHost>();
  DeepLinkNavigator::handle(*R::parse("orvane://chat?prompt=hi"), host);
  // The draft waits for the continuation; until that runs, the host has no target.
  EXPECT_FALSE(host->target);
  // Calling an empty std::function throws, so the test stops here if none was stored.
  ASSERT_TRUE(host->chatContinuation);
  host->chatContinuation();
  ASSERT_TRUE(host->target);
  EXPECT_EQ(host->target->kind, DeepLinkTarget::Kind(DeepLinkTarget::ChatDraft{"hi"}));

  auto gone = std::make_shared<FakeHost>();
  DeepLinkNavigator::handle(*R::parse("orvane://chat?prompt=bye"), gone);
  // Copied out first, because the original is destroyed together with the host.
  auto continuation = gone->chatContinuation;
  // This must release the last owner. A continuation that held a shared pointer to its host would
  // keep it alive through its own member, so it may only refer to it weakly.
  gone.reset();
  continuation();  // the host is gone: nothing happens
}

TEST(DeepLinkNavigator, LinksBeforeSetupAreHeldAndTheLastOneIsResumed) {
  auto host = std::make_shared<FakeHost>();
  host->ready = false;
  DeepLinkNavigator::handle(*R::parse("orvane://model/first"), host);
  DeepLinkNavigator::handle(*R::parse("orvane://model/second"), host);
  EXPECT_TRUE(host->followed.empty());
  EXPECT_TRUE(host->calls.empty());
  // There is one slot, so the second link has overwritten the first. Up to here nothing was
  // followed or shown.
  EXPECT_EQ(host->pending, R::parse("orvane://model/second"));

  DeepLinkNavigator::resumePending(host);  // still not ready
  // Resuming too early must leave the link in place, otherwise it would be lost before setup ends.
  EXPECT_TRUE(host->pending);

  host->ready = true;
  DeepLinkNavigator::resumePending(host);
  // The slot is emptied as the link is carried out, so the second resume below finds nothing and
  // the count stays at one.
  EXPECT_FALSE(host->pending);
  ASSERT_EQ(host->followed.size(), 1u);
  EXPECT_EQ(host->target->kind, DeepLinkTarget::Kind(DeepLinkTarget::Model{"second", std::nullopt}));
  DeepLinkNavigator::resumePending(host);
  EXPECT_EQ(host->followed.size(), 1u);
}

TEST(SettingsSection, TextValuesAndPowerOnlySections) {
  EXPECT_EQ(rawValue(SettingsSection::webSearch), "web-search");
  // Raw values match exactly. The link parser does accept web_search, so the looser spelling is a
  // matter of links and not of stored values.
  EXPECT_EQ(fromRawValue<SettingsSection>("web_search"), std::nullopt);
  int powerOnly = 0;
  // The boolean adds 0 or 1, which counts the power-only sections over the whole table.
  for (const auto& [section, text] : RawValues<SettingsSection>::table) powerOnly += isPowerOnly(section);
  EXPECT_EQ(powerOnly, 3);
}

}  // namespace
}  // namespace OrvaneCore

TEST(PercentEncoding, KeepsUnreservedAndChosenBytesAndRoundTrips) {
  // The percent sign is itself encoded as %25; otherwise a literal one could be taken for an
  // escape on decoding.
  EXPECT_EQ(OrvaneCore::percentEncoded("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  // The second argument lists extra bytes to leave alone, here the slash.
  EXPECT_EQ(OrvaneCore::percentEncoded("a b/c", "/"), "a%20b/c");
  EXPECT_EQ(OrvaneCore::percentEncoded("Az09-._~"), "Az09-._~");
  // Encoding works byte by byte on UTF-8, so this one character gives two escapes.
  EXPECT_EQ(OrvaneCore::percentEncoded("é"), "%C3%A9");
  // The explicit lengths are needed because a view built from a plain literal ends at the first
  // zero byte. A zero byte is encoded even when it is listed among those to keep.
  EXPECT_EQ(OrvaneCore::percentEncoded(std::string_view("\0x", 2), std::string_view("\0", 1)), "%00x");
  const std::string text = "expand[]=ä & ..";
  EXPECT_EQ(OrvaneCore::percentDecoded(OrvaneCore::percentEncoded(text)), text);
}
