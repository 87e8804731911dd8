// Which document text a turn carries: whole documents when they fit, else
// the best passages as excerpts with citations.
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/retrieval/ChunkIndex.hpp>
#include <ChatKit/retrieval/DocumentRetriever.hpp>

#include "RetrievalFixtures.hpp"

namespace ChatKitTests {
namespace {

namespace DocumentRetriever = ChatKit::DocumentRetriever;
using ChatKit::RetrievalContext;
using ChatKit::TextChunk;
using testing::HasSubstr;
using testing::Not;

std::size_t retrievalLength(const std::string& s) { return OrvaneCore::TextUnits::characters(s).size(); }

// Paragraphs of ~800 characters, one passage each, the i-th about `topics[i]`.
std::string topicalText(const std::vector<std::string>& topics) {
  std::string text;
  for (const auto& topic : topics) {
    if (!text.empty()) text += "\n\n";
    std::string paragraph = topic + " ";
    while (paragraph.size() < 790) paragraph += "filler ";
    text += paragraph;
  }
  return text;
}

TEST(RetrievalContext, BudgetsFromContextLengthsAndForEarlierMessages) {
  EXPECT_EQ(RetrievalContext::forContextTokens(8192).budgetCharacters, 17203);
  EXPECT_EQ(RetrievalContext::forContextTokens(1000).budgetCharacters, 2100);
  EXPECT_EQ(RetrievalContext::forContextTokens(900).budgetCharacters, 2000);
  EXPECT_EQ(RetrievalContext::forContextTokens(-5).budgetCharacters, 2000);
  EXPECT_EQ(RetrievalContext::forContextTokens(std::numeric_limits<std::int64_t>::max()).budgetCharacters,
            std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(RetrievalContext::forContextTokens(8192).question);

  auto embedder =
      std::make_shared<const ChatKit::DocumentEmbedder>(scriptedEmbedder(std::make_shared<EmbeddingScript>()));
  for (auto [budget, reduced] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{10'000, 5000}, {3999, 2000}, {2000, 2000}, {4000, 2000}}) {
    auto earlier = RetrievalContext{budget, embedder, "first"}.forEarlierMessage("older question");
    EXPECT_EQ(earlier.budgetCharacters, reduced) << budget;
    EXPECT_EQ(earlier.embedder, embedder);
    EXPECT_EQ(earlier.question, "older question");
  }
}

TEST(DocumentRetriever, SnippetsFramesAndEscaping) {
  std::string thousand;
  while (retrievalLength(thousand) < 1000) thousand += "word\t\n  ";
  auto cut = DocumentRetriever::snippet(thousand, 400);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  EXPECT_LE(retrievalLength(cut), 401u);
  EXPECT_THAT(cut, Not(HasSubstr("  ")));
  EXPECT_EQ(DocumentRetriever::snippet(std::string(400, 'a'), 400), std::string(400, 'a'));
  EXPECT_EQ(DocumentRetriever::snippet(" one\n\n two  three ", 400), "one two three");
  EXPECT_EQ(DocumentRetriever::snippet("alpha beta gamma", 12), "alpha beta\u2026");
  EXPECT_EQ(DocumentRetriever::snippet("abcdefghij", 4), "abcd\u2026");

  std::vector<DocumentRetriever::Excerpt> excerpts{{"K1", "dir/\"a&b\"\n<c>.md", 0, "text <b>&amp; \"kept\""},
                                                   {"K1", std::nullopt, 3, "second"}};
  EXPECT_EQ(DocumentRetriever::frame(excerpts, {{"K1", "one.txt"}, {"K2", "x<y>.txt"}}),
            "<document name=\"one.txt\" mode=\"excerpts\">\n"
            "<excerpt source=\"dir/&quot;a&amp;b&quot; &lt;c&gt;.md\">\ntext <b>&amp; \"kept\"\n</excerpt>\n"
            "<excerpt>\nsecond\n</excerpt>\n</document>\n\n"
            "<document name=\"x&lt;y&gt;.txt\" mode=\"excerpts\">\n"
            "(No passage of this document matched the question.)\n</document>");
}

TEST(DocumentRetriever, SelectionWithinTheBudget) {
  DocumentRetriever::Document a{
      "A", "a.txt", {{std::nullopt, "apples are red"}, {std::nullopt, "pears are green"}}, std::nullopt};
  DocumentRetriever::Document b{
      "B", "b.txt", {{std::nullopt, "bananas are yellow"}, {std::nullopt, "red cherries"}}, std::nullopt};
  EXPECT_TRUE(DocumentRetriever::retrieve("red", {}, std::nullopt, 1000).empty());
  // Best first into the budget, returned in document order.
  auto picked = DocumentRetriever::retrieve("red cherries", {a, b}, std::nullopt, 1000);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0], (DocumentRetriever::Excerpt{"A", std::nullopt, 0, "apples are red"}));
  EXPECT_EQ(picked[1], (DocumentRetriever::Excerpt{"B", std::nullopt, 1, "red cherries"}));
  // Only the best fits: 12 + 40.
  picked = DocumentRetriever::retrieve("red cherries", {a, b}, std::nullopt, 52);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].text, "red cherries");
  // No shared word: the first passages in order.
  picked = DocumentRetriever::retrieve("zebra", {a, b}, std::nullopt, 2 * 40 + 14 + 15);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[1].text, "pears are green");
  // Below every cost: nothing.
  EXPECT_TRUE(DocumentRetriever::retrieve("red", {a, b}, std::nullopt, 50).empty());
  // Vectors only when every document has them, one per passage.
  a.vectors = {{{1, 0}, {0, 1}}};
  b.vectors = {{{0, 1}, {0, 1}}};
  picked = DocumentRetriever::retrieve("zebra", {a, b}, std::vector<float>{0, 1}, 55);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].text, "pears are green");
  b.vectors.reset();
  picked = DocumentRetriever::retrieve("zebra", {a, b}, std::vector<float>{0, 1}, 55);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].text, "apples are red");
}

struct TurnDocuments {
  RetrievalStore s;
  std::vector<ChatKit::DocumentText> documents;
  std::int64_t total = 0;

  ChatKit::StoredAttachment add(const std::string& name, const std::string& text) {
    auto a = s.addDocument(name, text);
    documents.emplace_back(a, text);
    total += static_cast<std::int64_t>(retrievalLength(text));
    return a;
  }
  ChatKit::DocumentContext context(const std::optional<RetrievalContext>& retrieval,
                                   const std::string& question = "question") {
    return s.h->documentContext(documents, question, s.isPrivate(), retrieval);
  }
};

TEST(DocumentContext, WholeDocumentsOrExcerpts) {
  TurnDocuments t;
  EXPECT_FALSE(t.context(RetrievalContext{10, nullptr, std::nullopt}).text);

  t.add("first.txt", topicalText({"volcano eruption", "glacier ice", "desert sand"}));
  t.add("second.txt", topicalText({"ocean tides", "volcano ash"}));
  const std::string whole = "<document name=\"first.txt\">\n" + t.documents[0].second +
                            "\n</document>\n\n<document name=\"second.txt\">\n" + t.documents[1].second +
                            "\n</document>";
  for (const auto& retrieval : {std::optional<RetrievalContext>(), std::optional(RetrievalContext{t.total, {}, {}})}) {
    auto out = t.context(retrieval);
    EXPECT_EQ(out.text, whole);
    EXPECT_TRUE(out.citations.empty());
  }

  // One character over: the preamble and the passages about volcanoes.
  auto out = t.context(RetrievalContext{t.total - 1, nullptr, std::nullopt}, "Where did the volcano erupt?");
  ASSERT_TRUE(out.text);
  EXPECT_TRUE(out.text->starts_with(std::string(DocumentRetriever::preamble) + "\n\n<document name=\"first.txt\" "));
  ASSERT_FALSE(out.citations.empty());

  auto focused = t.context(RetrievalContext{2000, nullptr, "volcano"});
  ASSERT_EQ(focused.citations.size(), 2u);
  EXPECT_EQ(focused.citations[0].document, "first.txt");
  EXPECT_EQ(focused.citations[1].document, "second.txt");
  EXPECT_TRUE(focused.citations[0].text.starts_with("volcano eruption filler"));
  EXPECT_TRUE(focused.citations[0].text.ends_with("\u2026"));
  EXPECT_THAT(*focused.text, HasSubstr("<excerpt>\nvolcano eruption filler"));
  EXPECT_THAT(*focused.text, Not(HasSubstr("glacier")));

  // A question sharing no word: the beginning of the documents.
  auto nothing = t.context(RetrievalContext{2000, nullptr, "zebra"});
  ASSERT_EQ(nothing.citations.size(), 2u);
  EXPECT_TRUE(nothing.citations[0].text.starts_with("volcano eruption"));
  EXPECT_EQ(nothing.citations[1].document, "first.txt");
  EXPECT_THAT(nothing.citations[1].text, HasSubstr("glacier ice"));

  // A budget below every passage's cost: placeholders and no citations.
  auto none = t.context(RetrievalContext{100, nullptr, "volcano"});
  EXPECT_TRUE(none.citations.empty());
  EXPECT_EQ(*none.text, std::string(DocumentRetriever::preamble) +
                            "\n\n<document name=\"first.txt\" mode=\"excerpts\">\n" +
                            std::string(DocumentRetriever::placeholder) +
                            "\n</document>\n\n<document name=\"second.txt\" mode=\"excerpts\">\n" +
                            std::string(DocumentRetriever::placeholder) + "\n</document>");
}

TEST(DocumentContext, FolderSourcesAreEscapedAndTheTextIsNot) {
  TurnDocuments t;
  t.add("my \"project\"", "=== File: docs/a&b <1>.md ===\nThe <tag> & \"quote\" answer.\n=== File: other.md ===\n" +
                              topicalText({"padding text", "more padding"}));
  auto out = t.context(RetrievalContext{200, nullptr, "answer"});
  ASSERT_TRUE(out.text);
  EXPECT_THAT(*out.text, HasSubstr("<document name=\"my &quot;project&quot;\" mode=\"excerpts\">\n"
                                   "<excerpt source=\"docs/a&amp;b &lt;1&gt;.md\">\n"
                                   "The <tag> & \"quote\" answer.\n</excerpt>"));
  ASSERT_EQ(out.citations.size(), 1u);
  EXPECT_EQ(out.citations[0],
            (ChatKit::MessagePart::Citation{"my \"project\"", "docs/a&b <1>.md", "The <tag> & \"quote\" answer."}));
}

TEST(DocumentContext, VectorsRankWhenEveryDocumentHasFreshOnes) {
  TurnDocuments t;
  auto first = t.add("first.txt", topicalText({"alpha", "beta", "gamma"}));
  auto second = t.add("second.txt", topicalText({"delta", "epsilon"}));
  // Vectors that point at the last passage of each document; the question
  // embeds as the same direction.
  auto script = std::make_shared<EmbeddingScript>();
  script->answer = [](const std::vector<std::string>& in) {
    RetrievalVectors out;
    for (const auto& text : in)
      out.push_back(text.find("gamma") != std::string::npos || text.find("epsilon") != std::string::npos ||
                            text.starts_with("question:")
                        ? std::vector<float>{1, 0}
                        : std::vector<float>{0, 1});
    return out;
  };
  auto embedder = std::make_shared<const ChatKit::DocumentEmbedder>(
      "vec-model", "",
      "question: ", [script](std::vector<std::string> in) { return scriptedEmbedding(script, std::move(in)); });
  t.s.h->indexAttachment(first, *embedder);
  t.s.h->indexAttachment(second, *embedder);
  const std::size_t indexCalls = script->callCount();

  RetrievalContext retrieval{1100, embedder, "zebra"};
  auto out = t.context(retrieval);
  EXPECT_EQ(script->callCount(), indexCalls + 1);
  EXPECT_EQ(script->calls.back(), std::vector<std::string>{"question: zebra"});
  ASSERT_EQ(out.citations.size(), 1u);
  EXPECT_THAT(out.citations[0].text, HasSubstr("gamma"));

  // A stale file for one document makes the whole ranking lexical (here: the beginning).
  ChatKit::ChunkIndex stale{"other-model", 1000, 150, {{1, 0}, {1, 0}}};
  sys::writeFileAtomically(t.s.h->vectorFileURL(second, false).value(), stale.encoded());
  out = t.context(retrieval);
  ASSERT_EQ(out.citations.size(), 1u);
  EXPECT_TRUE(out.citations[0].text.starts_with("alpha"));

  // An embedder that fails during the turn leaves the lexical ranking and no error.
  t.s.h->indexAttachment(second, *embedder);
  script->answer = [](const auto&) -> RetrievalVectors { throw std::runtime_error("gone"); };
  out = t.context(RetrievalContext{1100, embedder, "epsilon"});
  ASSERT_EQ(out.citations.size(), 1u);
  EXPECT_THAT(out.citations[0].text, HasSubstr("epsilon"));
}

}  // namespace
}  // namespace ChatKitTests
