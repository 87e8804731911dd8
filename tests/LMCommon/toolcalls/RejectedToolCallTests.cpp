/*
 * Checks the record kept for a tool call that was refused: how long raw text is shortened to a
 * preview, how the record travels through JSON and back, and how its reason becomes an error
 * message. The preview function is tested alone first, then through the constructor, which fills
 * the preview, byte count and truncation flag from the raw text.
 */
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/toolcalls/RejectedToolCall.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;

namespace {

using Reason = RejectedToolCall::Reason;

TEST(RejectedToolCall, PreviewKeepsWholeCharactersFromBothEnds) {
  struct Case {
    std::string text;
    std::int64_t maximum;
    std::string preview;
    bool truncated;
  };
  std::string exact(32768, 'a');
  // One byte over the limit: each half gets 16384 bytes, so the X in the middle is what falls out.
  std::string over = std::string(16384, 'h') + "X" + std::string(16384, 't');
  // A four-byte emoji straddling the head's cut is left out of the head.
  std::string emoji = "\xF0\x9F\x98\x80";
  // An emoji with a skin-tone modifier is one character of eight bytes.
  std::string waving = "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD";
  // The maximum is halved between head and tail, and a character that does not fit whole is
  // dropped. With 8 bytes and "abc", emoji, "defgh", the head's 4 bytes end inside the emoji and
  // keep "abc", while the tail keeps "efgh". With 12 bytes the waving hand without its skin tone
  // would just fit in the head's 6, so cutting between code points is not enough.
  std::vector<Case> cases = {
      {exact, 32768, exact, false},
      {over, 32768, std::string(16384, 'h') + std::string(16384, 't'), true},
      {"abc" + emoji + "defgh", 8, "abcefgh", true},
      {"abcdefghij", 5, "abhij", true},  // odd maximum: the tail gets the extra byte
      {"ab" + waving + "cdef", 12, "abcdef", true},
      {"text", 0, "", true},
      {"", 0, "", false},
      {"text", -1, "", true},
      {"", -1, "", false},
  };
  for (const auto& c : cases) {
    auto preview = RejectedToolCall::preview(c.text, c.maximum);
    EXPECT_EQ(preview.text, c.preview) << c.text.size() << " / " << c.maximum;
    EXPECT_EQ(preview.byteCount, static_cast<std::int64_t>(c.text.size()));
    EXPECT_EQ(preview.isTruncated, c.truncated);
    // A negative maximum yields an empty preview, whose size 0 is still larger than -1, so the
    // bound is checked from zero up.
    if (c.maximum >= 0) {
      EXPECT_LE(static_cast<std::int64_t>(preview.text.size()), c.maximum);
    }
  }
}

TEST(RejectedToolCall, RecordFillsThePreviewAndCodesAsJSON) {
  // The 40000 bytes exceed the constructor's preview limit of 32768, so the byte count must come
  // from the raw text and not from the preview.
  RejectedToolCall full(Reason::undeclaredTool, ToolCallFormat::qwen35, "lookup", "call-1", std::string(40000, 'x'),
                        std::string(RejectedToolCall::standardDetail(Reason::undeclaredTool)));
  EXPECT_EQ(full.rawTextByteCount, 40000);
  EXPECT_TRUE(full.isPreviewTruncated);
  EXPECT_EQ(full.rawTextPreview.size(), 32768u);

  auto json = full.toJSON();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Comparing the keys as a list also fixes their order in the output.
  EXPECT_EQ(keys, (std::vector<std::string>{"reason", "format", "toolName", "callID", "rawTextPreview",
                                            "rawTextByteCount", "isPreviewTruncated", "detail"}));
  EXPECT_EQ(json["reason"], "undeclared_tool");
  EXPECT_EQ(json["format"], "qwen3_5");
  EXPECT_EQ(RejectedToolCall::decode(json), full);

  RejectedToolCall bare(Reason::malformedSyntax, ToolCallFormat::json, std::nullopt, std::nullopt, "<tool_call>{");
  auto bareJSON = bare.toJSON();
  // The absent tool name, call ID and detail are left out and not written as null, which leaves
  // five of the eight keys.
  EXPECT_EQ(bareJSON.size(), 5u);
  EXPECT_FALSE(bareJSON.contains("toolName"));
  EXPECT_EQ(RejectedToolCall::decode(bareJSON), bare);
  EXPECT_EQ(bare.hash(), RejectedToolCall::decode(bareJSON).hash());

  // Each broken record starts as a copy of one that has just decoded, so the single change is what
  // makes decoding throw.
  auto unknownReason = bareJSON;
  unknownReason["reason"] = "bad_call";
  EXPECT_THROW(RejectedToolCall::decode(unknownReason), DecodingError);
  auto missing = bareJSON;
  missing.erase("rawTextByteCount");
  EXPECT_THROW(RejectedToolCall::decode(missing), DecodingError);
}

TEST(RejectedToolCall, ReasonsAndErrorDescription) {
  std::vector<std::string> raw;
  for (auto reason : RejectedToolCall::allReasons) {
    raw.emplace_back(rawValue(reason));
    EXPECT_EQ(rejectionReasonFromRawValue(rawValue(reason)), reason);
  }
  // Fixes both the spelling and the order of allReasons. Lookup by raw value is case-sensitive, as
  // the next check shows.
  EXPECT_EQ(raw, (std::vector<std::string>{"malformed_syntax", "incomplete_output", "missing_tool_name",
                                           "undeclared_tool", "invalid_arguments", "resource_limit_exceeded"}));
  EXPECT_EQ(rejectionReasonFromRawValue("Undeclared_tool"), std::nullopt);

  RejectedToolCall withDetail(Reason::undeclaredTool, ToolCallFormat::json, "x", std::nullopt, "raw",
                              std::string(RejectedToolCall::standardDetail(Reason::undeclaredTool)));
  EXPECT_EQ(RejectedToolCallError(withDetail).errorDescription(),
            "The model produced a rejected tool call (undeclared_tool): The function was not present in the "
            "supplied tool definitions.");
  RejectedToolCall noDetail(Reason::incompleteOutput, ToolCallFormat::json, std::nullopt, std::nullopt, "raw");
  EXPECT_STREQ(RejectedToolCallError(noDetail).what(), "The model produced a rejected tool call (incomplete_output).");
  // A detail is added after a colon exactly as given, with no full stop put behind it; without a
  // detail the message ends in a full stop of its own.
  RejectedToolCall custom = noDetail;
  custom.detail = "Stopped early";
  EXPECT_EQ(RejectedToolCallError(custom).errorDescription(),
            "The model produced a rejected tool call (incomplete_output): Stopped early");
  EXPECT_EQ(RejectedToolCallError(noDetail), RejectedToolCallError(noDetail));
}

}  // namespace
