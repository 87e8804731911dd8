// The stored list of web-search sources: its JSON form, the order in which
// sources are tried, and their names and secret identifiers.
#include <gtest/gtest.h>

#include <DocKit/WebSearchSource.hpp>

namespace {

using DocKit::CustomSearchSpec;
using DocKit::WebSearchProvider;
using DocKit::WebSearchSource;

WebSearchSource searchSource(WebSearchProvider provider, bool enabled = true) {
  return WebSearchSource{OrvaneCore::UUID::random(), provider, enabled, std::nullopt, std::nullopt};
}

TEST(WebSearchSource, TheStoredListIsTakenWholeOrNotAtAll) {
  const std::string id = "0000000a-0000-4000-8000-000000000001";
  auto one = WebSearchSource::decodeList(R"([{"id":")" + id + R"(","provider":"duckduckgo","enabled":false,"x":1}])");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].provider, WebSearchProvider::duckDuckGo);
  EXPECT_FALSE(one[0].baseURL);
  EXPECT_FALSE(one[0].custom);
  EXPECT_EQ(*WebSearchSource::encodeList(one),
            R"([{"id":"0000000A-0000-4000-8000-000000000001","provider":"duckduckgo","enabled":false}])");

  for (const char* bad : {R"([{"id":"0000000a-0000-4000-8000-000000000001","provider":"Brave","enabled":true}])",
                          R"([{"id":"0000000a-0000-4000-8000-000000000001","provider":"brave"}])", R"({})", "nope"})
    EXPECT_TRUE(WebSearchSource::decodeList(std::string(bad)).empty()) << bad;
  EXPECT_TRUE(WebSearchSource::decodeList(std::nullopt).empty());

  WebSearchSource custom = searchSource(WebSearchProvider::custom);
  custom.custom =
      CustomSearchSpec{" My API\u00A0", "https://x/?q={query}", "post", {{"A", "{key}"}}, "{}", "r", "t", "u", "s"};
  EXPECT_EQ(WebSearchSource::decodeList(WebSearchSource::encodeList({custom})), std::vector<WebSearchSource>{custom});
}

TEST(WebSearchSource, OrderNamesAndKeys) {
  auto ddg = searchSource(WebSearchProvider::duckDuckGo), brave = searchSource(WebSearchProvider::brave, false),
       kagi = searchSource(WebSearchProvider::kagi), ddg2 = searchSource(WebSearchProvider::duckDuckGo);
  EXPECT_EQ(WebSearchSource::searchOrder({ddg, brave, kagi, ddg2}), (std::vector<WebSearchSource>{kagi, ddg, ddg2}));
  EXPECT_TRUE(WebSearchSource::searchOrder({brave}).empty());

  WebSearchSource custom = searchSource(WebSearchProvider::custom);
  EXPECT_EQ(custom.displayName(), "Custom JSON API");
  custom.custom = CustomSearchSpec{};
  EXPECT_EQ(custom.custom->label(), "Custom search");
  custom.custom->name = " \u00A0Tides\t";
  EXPECT_EQ(custom.displayName(), "Tides");
  EXPECT_EQ(custom.custom->label(), " \u00A0Tides\t");
  EXPECT_EQ(custom.keyIdentifier(), "web_search.custom." + custom.id.uuidString());
  EXPECT_EQ(brave.keyIdentifier(), "web_search.brave");
  EXPECT_EQ(DocKit::displayName(WebSearchProvider::duckDuckGo), "DuckDuckGo (web page, last resort)");
}

}  // namespace
