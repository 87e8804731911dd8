// Message parts: the exact JSON text of each part and of the list, the rule
// that a list with any fault reads as empty, and the variant operations.
#include <ChatKit/records/MessagePart.hpp>
#include <ChatKit/records/StoredMessage.hpp>

#include <limits>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../RecordFixtures.hpp"

using namespace ChatKit;
using namespace ChatKitTests;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// 700000000.5 seconds after 2001-01-01.
const Date variantDate = at(978'307'200 + 700'000'000.5);

// The id is `threadA`, whose upper-case UUID text is spelled out in the expected JSON below.
MessagePart::AttachmentRef ref(const char* filename) { return {threadA, filename}; }
// The arguments are themselves JSON text, so writing them inside a part must escape their quotes
// but leave the slash in `a/b` as it is.
ChatToolCall call(const char* id, const char* name) { return ChatToolCall(id, {name, R"({"path":"a/b"})"}); }

// Sets only the index, the content and the date. The five unset values are, in order, reasoning,
// reasoningMs, tokensOut, tokPerS and modelID, so the JSON of such a variant has three keys.
MessagePart::Variant variant(std::int64_t index, std::string content) {
  return MessagePart::Variant(index, std::move(content), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, variantDate);
}

// The parts go in as encoded text, so a test that reads them back also runs the encoder and the
// decoder. The selection tests rely on the fixed values here: seq 4, 100 tokens in, 20 tokens out,
// speed 12.5, model "model-b" and the creation time.
StoredMessage message(ChatRole role, std::string content, const std::vector<MessagePart>& parts) {
  return StoredMessage(threadB, threadA, 4, role, std::move(content), StoredMessage::encodeParts(parts), 100, 20, 12.5,
                       "model-b", "mlx", "1.0", at(1'700'000'000));
}

// Joins index and content, as in "0:v0", so that one matcher checks numbering, text and order
// together.
std::vector<std::string> contents(const std::vector<MessagePart::Variant>& variants) {
  std::vector<std::string> out;
  for (const auto& v : variants) out.push_back(std::to_string(v.index) + ":" + v.content);
  return out;
}

TEST(MessagePartJSON, EachCaseWritesItsExactText) {
  // Sets each optional field, so the expected text shows the full key set. `firstTokenMs` is no
  // constructor argument and is assigned afterwards.
  MessagePart::Variant full(0, "A", "thinking", 30, 10, 42.5, "model/a", variantDate);
  full.firstTokenMs = 120;
  struct Case {
    MessagePart part;
    const char* text;
  };
  // The texts are compared character by character: keys are sorted, slashes are not escaped, and
  // an unset optional leaves its key out instead of writing null. Keys of a part are snake_case
  // (`attachment_id`), while those inside a variant are camelCase (`createdAt`). The variant date
  // counts seconds from 2001, so 978307200 + 700000000.5 is written as 700000000.5.
  const Case cases[] = {
      {MessagePart::image(ref("photo/1.jpg")),
       R"([{"attachment_id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","filename":"photo/1.jpg","type":"image"}])"},
      {MessagePart::document(ref("notes.pdf")),
       R"([{"attachment_id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","filename":"notes.pdf","type":"document"}])"},
      {MessagePart::toolCall(call("call_1", "read_file")),
       R"([{"tool_call":{"function":{"arguments":"{\"path\":\"a/b\"}","name":"read_file"},"id":"call_1",)"
       R"("type":"function"},"type":"tool_call"}])"},
      {MessagePart::citation({"Web", "https://example.com/a", "Passage"}),
       R"([{"citation":{"document":"Web","source":"https://example.com/a","text":"Passage"},"type":"citation"}])"},
      {MessagePart::citation({"notes.pdf", std::nullopt, "P"}),
       R"([{"citation":{"document":"notes.pdf","text":"P"},"type":"citation"}])"},
      {MessagePart::variant(full),
       R"([{"type":"variant","variant":{"content":"A","createdAt":700000000.5,"firstTokenMs":120,"index":0,)"
       R"("modelID":"model/a","reasoning":"thinking","reasoningMs":30,"tokPerS":42.5,"tokensOut":10}}])"},
      {MessagePart::variant(variant(1, "B")),
       R"([{"type":"variant","variant":{"content":"B","createdAt":700000000.5,"index":1}}])"},
  };
  // Each row is checked in both directions, so the text must also carry enough to rebuild an equal
  // part, including the half second of the date.
  for (const auto& c : cases) {
    EXPECT_EQ(StoredMessage::encodeParts({c.part}), c.text);
    EXPECT_THAT(MessagePart::decodeList(c.text), ElementsAre(c.part));
  }
}

TEST(MessagePartJSON, AnEmptyListHasNoTextAndAMixedListRoundTrips) {
  // No parts means no text at all, not "[]".
  EXPECT_EQ(StoredMessage::encodeParts({}), std::nullopt);
  std::vector<MessagePart> list{MessagePart::image(ref("a.jpg")), MessagePart::toolCall(call("c", "f")),
                                MessagePart::citation({"d", std::nullopt, "t"}), MessagePart::variant(variant(2, "x")),
                                MessagePart::document(ref("b.txt"))};
  // `message` encodes the list and `parts()` decodes it, and the vector comparison also requires
  // the original order.
  EXPECT_EQ(message(ChatRole::assistant, "x", list).parts(), list);
}

TEST(MessagePartJSON, ASpeedThatJSONCannotHoldIsLeftOutNotTheWholeList) {
  MessagePart::Variant v = variant(0, "A");
  // JSON has no number for infinity. Only the `tokPerS` key is dropped, so the result is the same
  // text as for a variant whose speed was never set.
  v.tokPerS = std::numeric_limits<double>::infinity();
  EXPECT_EQ(StoredMessage::encodeParts({MessagePart::variant(v)}),
            R"([{"type":"variant","variant":{"content":"A","createdAt":700000000.5,"index":0}}])");
}

TEST(MessagePartReading, AnyFaultMakesTheWholeListEmpty) {
  // Covers broken JSON, a top level that is no array, an element that is no object, missing keys
  // and values of the wrong type. In the third text an unknown type stands between two valid
  // citations, and these are lost with it. The tool call fails because it lacks its inner "type"
  // key.
  const char* faults[] = {
      "not json",
      R"({"type":"image"})",
      R"([{"type":"citation","citation":{"document":"d","text":"t"}},{"type":"audio"},)"
      R"({"type":"citation","citation":{"document":"d","text":"t"}}])",
      R"([{"filename":"x"}])",
      R"([{"type":"image","filename":"x"}])",
      R"([{"type":"image","attachment_id":"not-a-uuid","filename":"x"}])",
      R"([{"type":"tool_call","tool_call":{"id":"1","function":{"name":"f","arguments":"{}"}}}])",
      R"([{"type":"citation"}])",
      R"([{"type":"variant","variant":{"index":"0","content":"A","createdAt":1}}])",
      R"([{"type":"variant","variant":{"index":0,"content":"A"}}])",
      R"([3])",
  };
  for (const char* text : faults) {
    StoredMessage m = message(ChatRole::assistant, "x", {});
    // Assigned directly because `encodeParts` would not write such texts.
    m.partsJSON = text;
    EXPECT_THAT(m.parts(), IsEmpty()) << text;
  }
  // `decodeList` reports the fault as an exception with a message, whereas `parts()` turns the
  // same kind of fault into an empty list.
  try {
    MessagePart::decodeList(R"([{"type":"audio"}])");
    FAIL() << "an unknown part type was read";
  } catch (const OrvaneCore::DecodingError& e) {
    EXPECT_EQ(e.description(), "Unknown part audio");
  }
}

TEST(MessagePartReading, ExtraKeysAndLowerCaseIdentifiersAreRead) {
  // The unknown keys `size` and `x` are skipped, a null `reasoning` equals an unset one, and the
  // lower-case UUID gives the same id as `threadA`.
  auto parts = MessagePart::decodeList(
      R"([{"type":"image","attachment_id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","filename":"p.jpg","size":3},)"
      R"({"type":"variant","variant":{"index":0,"content":"A","createdAt":700000000.5,"reasoning":null,"x":[]}}])");
  EXPECT_THAT(parts, ElementsAre(MessagePart::image(ref("p.jpg")), MessagePart::variant(variant(0, "A"))));
}

TEST(MessagePartCases, AccessorsGiveOnlyTheirOwnCase) {
  const MessagePart parts[] = {MessagePart::image(ref("a")), MessagePart::document(ref("b")),
                               MessagePart::toolCall(call("c", "f")), MessagePart::citation({"d", "s", "t"}),
                               MessagePart::variant(variant(0, "v"))};
  // An image and a document both answer `attachmentRef()`, and only `isImage()` tells them apart.
  // The first row is therefore "image ref" and the second just "ref".
  const char* expected[] = {"image ref", "ref", "call", "citation", "variant"};
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    std::string seen;
    if (parts[i].isImage()) seen += "image ";
    if (parts[i].attachmentRef()) seen += "ref";
    if (parts[i].toolCall()) seen += "call";
    if (parts[i].citation()) seen += "citation";
    if (parts[i].variant()) seen += "variant";
    EXPECT_EQ(seen, expected[i]);
  }
  // The case takes part in equality, even when both parts hold the same reference.
  EXPECT_NE(MessagePart::image(ref("a")), MessagePart::document(ref("a")));
  // No two of the parts are equal, so the set must keep them all.
  std::unordered_set<MessagePart> set(std::begin(parts), std::end(parts));
  EXPECT_EQ(set.size(), std::size(parts));

  // The kind of the attachment picks the part, not its MIME type: `readPicture` is still
  // image/jpeg but becomes a document part. The reference takes the attachment's own id,
  // `projectP`, and not its thread id.
  StoredAttachment picture{projectP, threadA, StoredAttachment::Kind::image, "p.jpg", "image/jpeg", 10, "x", {}};
  StoredAttachment readPicture = picture;
  readPicture.kind = StoredAttachment::Kind::document;
  EXPECT_EQ(MessagePart(picture), MessagePart::image({projectP, "p.jpg"}));
  EXPECT_EQ(MessagePart(readPicture), MessagePart::document({projectP, "p.jpg"}));
}

TEST(MessagePartCases, OnlyAWebDocumentWithASourceIsAWebCitation) {
  // Both conditions are needed: the document name must be exactly "Web", in this case, and a
  // source must be set.
  EXPECT_TRUE((MessagePart::Citation{"Web", "https://a", "t"}).isWeb());
  EXPECT_FALSE((MessagePart::Citation{"Web", std::nullopt, "t"}).isWeb());
  EXPECT_FALSE((MessagePart::Citation{"web", "https://a", "t"}).isWeb());
  EXPECT_FALSE((MessagePart::Citation{"notes.pdf", "https://a", "t"}).isWeb());
}

TEST(MessageVariants, IndicesCountsAndOrder) {
  // Naming the content after the index, as in "v3" for 3, shows which variant ended up where after
  // sorting.
  auto withIndices = [](std::vector<std::int64_t> indices) {
    std::vector<MessagePart> parts;
    for (auto i : indices) parts.push_back(MessagePart::variant(variant(i, "v" + std::to_string(i))));
    return message(ChatRole::assistant, "reply", parts);
  };
  EXPECT_EQ(withIndices({}).nextVariantIndex(), 0);
  // The next index is the lowest free one, not the highest plus one: 0, 1 and 3 leave 2 free, and
  // 1 and 2 leave 0.
  EXPECT_EQ(withIndices({0, 1, 3}).nextVariantIndex(), 2);
  EXPECT_EQ(withIndices({1, 2}).nextVariantIndex(), 0);
  // The current reply counts as a variant too, so no stored variants give 1 and three stored ones
  // give 4.
  EXPECT_EQ(withIndices({}).variantCount(), 1u);
  EXPECT_EQ(withIndices({3, 0, 1}).variantCount(), 4u);
  // `variants()` sorts by index, whatever order the parts were stored in.
  EXPECT_THAT(contents(withIndices({3, 0, 1}).variants()), ElementsAre("0:v0", "1:v1", "3:v3"));
}

TEST(MessageVariants, SelectingSwapsTheReplyWithTheChosenVariant) {
  // The message shows "B" and stores "A" as variant 0. "B" has no index of its own until it is
  // swapped out.
  StoredMessage b = message(ChatRole::assistant, "B", {MessagePart::variant(variant(0, "A"))});
  b.firstTokenMs = 77;

  auto a = b.selectingVariant(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->content, "A");
  EXPECT_EQ(a->createdAt, variantDate);
  // Variant "A" has no token count, so the 20 of the old reply must be cleared and not left beside
  // the new content.
  EXPECT_EQ(a->tokensOut, std::nullopt);
  EXPECT_EQ(a->tokensIn, 100) << "fields outside the reply stay";
  EXPECT_EQ(a->seq, 4);
  ASSERT_EQ(a->variants().size(), 1u);
  MessagePart::Variant outgoing = a->variants()[0];
  // The outgoing reply takes the next free index, found while the chosen variant still holds 0,
  // which gives 1.
  EXPECT_EQ(outgoing.index, 1);
  EXPECT_EQ(outgoing.content, "B");
  EXPECT_EQ(outgoing.tokPerS, 12.5);
  // The speed, first token time and creation time travel with the outgoing reply, so a later swap
  // can restore them.
  EXPECT_EQ(outgoing.firstTokenMs, 77);
  EXPECT_EQ(outgoing.createdAt, at(1'700'000'000));

  // Index 0 is now the reply on show and no longer among the stored variants, so it cannot be
  // selected again.
  EXPECT_EQ(a->selectingVariant(0), std::nullopt);
  auto back = a->selectingVariant(1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content, "B");
  EXPECT_THAT(contents(back->variants()), ElementsAre("0:A"));

  // `b` is unchanged by the earlier selection, and an index it does not hold gives no message.
  EXPECT_EQ(b.selectingVariant(5), std::nullopt);
  // A stored variant is not enough: with the user role, even the existing index 0 is refused.
  StoredMessage user = b;
  user.role = ChatRole::user;
  EXPECT_EQ(user.selectingVariant(0), std::nullopt);
}

TEST(MessageVariants, SelectingDropsCitationsAndKeepsTheOtherPartsFirst) {
  StoredMessage m = message(ChatRole::assistant, "B",
                            {MessagePart::citation({"d", std::nullopt, "t"}), MessagePart::image(ref("a.jpg")),
                             MessagePart::variant(variant(0, "A")), MessagePart::toolCall(call("c", "f")),
                             MessagePart::document(ref("b.txt"))});
  auto selected = m.selectingVariant(0);
  ASSERT_TRUE(selected);
  // Built from the fixed values in `message`: 20 tokens, speed 12.5 and "model-b". The reasoning
  // fields stay unset because that message has none.
  MessagePart::Variant outgoing =
      MessagePart::Variant(1, "B", std::nullopt, std::nullopt, 20, 12.5, "model-b", at(1'700'000'000));
  // The citation is gone, the image, tool call and document keep their relative order, and the
  // outgoing variant moves to the end although "A" stood in the middle.
  EXPECT_THAT(selected->parts(), ElementsAre(MessagePart::image(ref("a.jpg")), MessagePart::toolCall(call("c", "f")),
                                             MessagePart::document(ref("b.txt")), MessagePart::variant(outgoing)));
}

TEST(MessageVariants, RegenerationCarriesTheNewestNineRenumbered) {
  // The variants are appended after `extra`, in the order given, so a test can pass unsorted
  // indices.
  auto withVariants = [](ChatRole role, std::string content, std::vector<std::int64_t> indices,
                         std::vector<MessagePart> extra = {}) {
    for (auto i : indices) extra.push_back(MessagePart::variant(variant(i, "v" + std::to_string(i))));
    return message(role, std::move(content), extra);
  };
  // Stored as 1, 0, the variants are sorted first, and then the current reply "C" joins as the
  // last one.
  EXPECT_THAT(contents(withVariants(ChatRole::assistant, "C", {1, 0}).variantsForRegeneration()),
              ElementsAre("0:v0", "1:v1", "2:C"));
  // Nine variants plus "C" make ten, one too many. The oldest, v0, is dropped and the rest are
  // numbered from 0 again, so v1 gets index 0 and "C" gets 8.
  EXPECT_THAT(contents(withVariants(ChatRole::assistant, "C", {0, 1, 2, 3, 4, 5, 6, 7, 8}).variantsForRegeneration()),
              ElementsAre("0:v1", "1:v2", "2:v3", "3:v4", "4:v5", "5:v6", "6:v7", "7:v8", "8:C"));
  // A reply of one space is not empty and is carried over untrimmed.
  EXPECT_THAT(contents(withVariants(ChatRole::assistant, " ", {}).variantsForRegeneration()), ElementsAre("0: "));
  // Kept as they are: a reply that called tools, an empty reply, a user message.
  EXPECT_THAT(contents(withVariants(ChatRole::assistant, "C", {5, 3}, {MessagePart::toolCall(call("c", "f"))})
                           .variantsForRegeneration()),
              ElementsAre("3:v3", "5:v5"));
  EXPECT_THAT(contents(withVariants(ChatRole::assistant, "", {5}).variantsForRegeneration()), ElementsAre("5:v5"));
  EXPECT_THAT(withVariants(ChatRole::user, "question", {}).variantsForRegeneration(), IsEmpty());
}

}  // namespace
