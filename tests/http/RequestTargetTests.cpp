/*
 * Checks how a request target is cut into path and query, percent-decoded, searched for parameters
 * and split into segments. The tests pass literal strings to free functions, so they need no
 * server and share no state. Input that cannot be parsed or decoded must give an empty optional,
 * not an exception.
 */
#include <http/RequestTarget.hpp>

#include <gtest/gtest.h>

#include <optional>

using namespace http;

TEST(RequestTarget, SplitsOriginAndAbsoluteFormsAndRejectsTheRest) {
  struct Case {
    const char* target;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"/a/b?x=1&y", {{"/a/b", "x=1&y"}}},
      {"/", {{"/", ""}}},
      {"/a?", {{"/a", ""}}},
      {"/a#frag?x", {{"/a", ""}}},
      {"http://host:8/p?q=1", {{"/p", "q=1"}}},
      {"HTTP://host", {{"/", ""}}},
      {"http://host?q", {{"/", "q"}}},
      {"*", std::nullopt},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {"/a b", std::nullopt},
      {"/a\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.target);
    // Must be an ASSERT: the block below dereferences the expected pair whenever a target was
    // parsed, so the two must agree first.
    ASSERT_EQ(t.has_value(), c.expected.has_value()) << c.target;
    if (t) {
      EXPECT_EQ(t->path, c.expected->first) << c.target;
      EXPECT_EQ(t->query, c.expected->second) << c.target;
    }
  }
}

TEST(RequestTarget, PercentDecodingRejectsMalformedEscapes) {
  EXPECT_EQ(percentDecode("%41%2fb%2F"), "A/b/");
  EXPECT_EQ(percentDecode("a+b"), "a+b");
  // The second argument turns a plus into a space, as query values need; paths keep it.
  EXPECT_EQ(percentDecode("a+b", true), "a b");
  EXPECT_EQ(percentDecode(""), "");
  EXPECT_FALSE(percentDecode("%4"));
  EXPECT_FALSE(percentDecode("%"));
  EXPECT_FALSE(percentDecode("ab%zz"));
}

TEST(RequestTarget, QueryParametersAreDecodedAndFirstWins) {
  // Holds a repeated name, a name without "=", and an empty pair between "&&".
  const std::string query = "a=1&b=two%20words&c&a=3&d=x+y&&e=%zz";
  EXPECT_EQ(queryParameter(query, "a"), "1");
  EXPECT_EQ(queryParameter(query, "b"), "two words");
  EXPECT_EQ(queryParameter(query, "c"), "");
  EXPECT_EQ(queryParameter(query, "d"), "x y");
  EXPECT_FALSE(queryParameter(query, "e"));  // malformed value
  EXPECT_FALSE(queryParameter(query, "z"));
}

TEST(RequestTarget, PathSegmentsSkipEmptyOnes) {
  auto s = pathSegments("//v1//models/");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], "v1");
  EXPECT_EQ(s[1], "models");
  EXPECT_TRUE(pathSegments("/").empty());
}
