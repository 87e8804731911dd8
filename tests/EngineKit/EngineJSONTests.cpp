/*
 * Pins how snake_case JSON keys are matched to camelCase names and how their values are read as
 * integers. One table drives the key conversion alone; the other test parses small documents and
 * reads one member through a shared decoder, telling absent values from refused ones.
 */
#include <EngineKit/EngineJSON.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace EngineKit {
namespace {

TEST(CamelCaseKey, ConvertsEngineKeysAsTheDecoderMatchesThem) {
  // Only inner underscores go: leading and trailing ones stay, and a key of nothing but
  // underscores is unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"prompt_tokens", "promptTokens"},
      {"draft_n_accepted", "draftNAccepted"},
      {"promptTokens", "promptTokens"},
      {"total", "total"},
      {"_private_key", "_privateKey"},
      {"trailing_key_", "trailingKey_"},
      {"double__underscore", "doubleUnderscore"},
      {"__", "__"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(camelCaseKey(in), out) << in;
}

TEST(EngineJSON, IntegerMembersTakeWholeNumbersWithinTheirRange) {
  auto d = OrvaneCore::makeSnakeCaseJSONDecoder();
  auto readInt = [&](const char* json) {
    return optionalMember<std::int64_t>(d, OrvaneCore::JSONDecoder::parse(json), "someCount");
  };
  EXPECT_EQ(readInt(R"({"some_count":7})"), 7);
  EXPECT_EQ(readInt(R"({"some_count":7.0})"), 7);
  EXPECT_EQ(readInt(R"({"some_count":-9223372036854775808})"), INT64_MIN);
  EXPECT_EQ(readInt(R"({"some_count":null})"), std::nullopt);
  EXPECT_EQ(readInt(R"({"other":1})"), std::nullopt);
  // 9223372036854775808 is one past INT64_MAX, and 9.3e18 is whole but also too large.
  for (const char* bad : {R"({"some_count":7.5})", R"({"some_count":9223372036854775808})", R"({"some_count":9.3e18})",
                          R"({"some_count":true})", R"({"some_count":"7"})"}) {
    try {
      readInt(bad);
      // Without this, a bad value that was read without an exception would pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const KeyedDecodingError& e) {
      // The path gives the key as the document spells it, not the someCount that was asked for.
      EXPECT_EQ(e.keyPath(), "some_count") << bad;
    }
  }
  auto readUnsigned = [&](const char* json) {
    return optionalMember<std::uint64_t>(d, OrvaneCore::JSONDecoder::parse(json), "bytes");
  };
  EXPECT_EQ(readUnsigned(R"({"bytes":18446744073709551615})"), UINT64_MAX);
  EXPECT_THROW(readUnsigned(R"({"bytes":-1})"), OrvaneCore::DecodingError);
  EXPECT_THROW(readUnsigned(R"({"bytes":-1.0})"), OrvaneCore::DecodingError);
}

}  // namespace
}  // namespace EngineKit
