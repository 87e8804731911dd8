// Cutting text into passages and ranking passages against a question.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/retrieval/PassageRanker.hpp>
#include <ChatKit/retrieval/TextChunk.hpp>

namespace ChatKitTests {
namespace {

namespace PassageRanker = ChatKit::PassageRanker;
namespace TextChunker = ChatKit::TextChunker;
using ChatKit::TextChunk;

std::size_t passageLength(const std::string& s) { return OrvaneCore::TextUnits::characters(s).size(); }

std::string lastCharacters(const std::string& s, std::size_t n) {
  auto chars = OrvaneCore::TextUnits::characters(s);
  std::string out;
  for (std::size_t i = chars.size() - n; i < chars.size(); ++i) out += chars[i];
  return out;
}

TEST(PassageRanker, TokensAreLowerCasedLetterAndNumberRunsWithoutStopWords) {
  EXPECT_EQ(PassageRanker::tokens("Hello, WORLD! It's 2024 and GPT-4o is here."),
            (std::vector<std::string>{"hello", "world", "2024", "gpt", "4o", "here"}));
  // Letters of other scripts and their case; accents stay.
  EXPECT_EQ(PassageRanker::tokens("ÉCOLE Straße ΑΒΓ x 12"), (std::vector<std::string>{"école", "straße", "αβγ", "12"}));
  EXPECT_EQ(PassageRanker::stopWords().size(), 75u);
}

TEST(PassageRanker, BM25MatchesAHandComputation) {
  const std::vector<std::string> passages{"apple banana apple", "banana cherry", "cherry date elderberry fig"};
  auto scores = PassageRanker::bm25("Apple cherry, apple!", passages);
  // N 3, lengths 3, 2, 4, avgdl 3; apple in one passage, cherry in two.
  const double idfApple = std::log((3 - 1 + 0.5) / (1 + 0.5) + 1), idfCherry = std::log((3 - 2 + 0.5) / (2 + 0.5) + 1);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_NEAR(scores[0], idfApple * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 3 / 3.0)), 1e-12);
  EXPECT_NEAR(scores[1], idfCherry * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / 3.0)), 1e-12);
  EXPECT_NEAR(scores[2], idfCherry * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 4 / 3.0)), 1e-12);
  EXPECT_TRUE(PassageRanker::bm25("apple", {}).empty());
}

TEST(PassageRanker, CosineEdgeCases) {
  const std::vector<float> v{1, 2, 3};
  EXPECT_NEAR(PassageRanker::cosine(v, v), 1.0, 1e-6);
  EXPECT_NEAR(PassageRanker::cosine(v, {-1, -2, -3}), -1.0, 1e-6);
  EXPECT_EQ(PassageRanker::cosine(v, {1, 2}), 0.0);
  EXPECT_EQ(PassageRanker::cosine({}, {}), 0.0);
  EXPECT_EQ(PassageRanker::cosine(v, {0, 0, 0}), 0.0);
  EXPECT_EQ(PassageRanker::cosine(v, {1, std::numeric_limits<float>::quiet_NaN(), 1}), 0.0);
}

TEST(PassageRanker, RankingLexicallyAndFused) {
  const std::vector<std::string> three{"red apples", "green pears", "yellow bananas"};
  EXPECT_EQ(PassageRanker::rank("ripe bananas", three), std::vector<std::size_t>{2});

  // Only stop words and one-letter words: nothing lexically, pure cosine order with vectors.
  EXPECT_EQ(PassageRanker::bm25("what is the a b", three), (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(PassageRanker::rank("what is the a b", three).empty());
  const std::vector<std::vector<float>> vectors{{0, 1}, {1, 0}, {1, 1}};
  EXPECT_EQ(PassageRanker::rank("what is the a b", three, std::vector<float>{1, 0}, vectors),
            (std::vector<std::size_t>{1, 2, 0}));

  // A passage without any query term is still ranked when vectors are given,
  // after the ones that do well in both orders.
  auto fused = PassageRanker::rank("bananas", three, std::vector<float>{1, 0.9f}, vectors);
  EXPECT_EQ(fused, (std::vector<std::size_t>{2, 1, 0}));

  // A vector count that does not match is ignored.
  EXPECT_EQ(PassageRanker::rank("bananas", three, std::vector<float>{1, 0}, std::vector<std::vector<float>>{{1, 0}}),
            std::vector<std::size_t>{2});

  // Identical passages score alike and keep their index order.
  const std::vector<std::string> twins{"other text", "same words here", "same words here"};
  auto scores = PassageRanker::bm25("words", twins);
  EXPECT_EQ(scores[1], scores[2]);
  EXPECT_EQ(PassageRanker::rank("words", twins), (std::vector<std::size_t>{1, 2}));
}

TEST(TextChunker, SectionsAndHeaders) {
  EXPECT_TRUE(TextChunker::chunks("", 1000, 150).empty());
  EXPECT_TRUE(TextChunker::chunks(" \n\t\u2028 \n\n ", 1000, 150).empty());
  EXPECT_EQ(TextChunker::chunks("Just some text.", 1000, 150),
            (std::vector<TextChunk>{{std::nullopt, "Just some text."}}));

  EXPECT_EQ(ChatKit::FolderText::header("a\nb.txt"), "=== File: a b.txt ===");
  EXPECT_FALSE(ChatKit::FolderText::isHeader("=== File:  ==="));  // 14 characters
  EXPECT_TRUE(ChatKit::FolderText::isHeader("=== File: x ==="));  // 15

  const std::string folder =
      "Preface words\n=== File: a.md ===\nalpha text\n\n=== File: empty.txt ===\n\n=== File:  ===\n"
      "=== File: b/c.md ===\nbeta";
  auto sections = TextChunker::sections(folder);
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0], (TextChunker::Section{std::nullopt, "Preface words"}));
  EXPECT_EQ(sections[1], (TextChunker::Section{"a.md", "alpha text\n"}));
  EXPECT_EQ(sections[2], (TextChunker::Section{"empty.txt", "\n=== File:  ==="}));
  EXPECT_EQ(sections[3], (TextChunker::Section{"b/c.md", "beta"}));
  EXPECT_EQ(TextChunker::chunks(folder, 1000, 150), (std::vector<TextChunk>{{std::nullopt, "Preface words"},
                                                                            {"a.md", "alpha text"},
                                                                            {"empty.txt", "=== File:  ==="},
                                                                            {"b/c.md", "beta"}}));
  // A blank preface is dropped; an empty file gives no passage.
  EXPECT_EQ(TextChunker::chunks(" \n=== File: e.txt ===\n\n=== File: f.txt ===\nf", 1000, 150),
            (std::vector<TextChunk>{{"f.txt", "f"}}));

  // A carriage return and line feed is one character, not a line feed: it splits neither lines nor paragraphs.
  EXPECT_EQ(TextChunker::sections("x\r\n=== File: a ===\r\ny").size(), 1u);
  EXPECT_EQ(TextChunker::paragraphs("one\r\n\r\ntwo", 100), std::vector<std::string>{"one\r\n\r\ntwo"});
  EXPECT_EQ(TextChunker::paragraphs("one\n\ntwo", 100), (std::vector<std::string>{"one", "two"}));
}

TEST(TextChunker, LongParagraphsAreCutAndPassagesOverlap) {
  const std::string letters(2000, 'x');
  EXPECT_EQ(TextChunker::paragraphs(letters, 848),
            (std::vector<std::string>{std::string(848, 'x'), std::string(848, 'x'), std::string(304, 'x')}));
  auto passages = TextChunker::chunks(letters, 1000, 150);
  ASSERT_EQ(passages.size(), 3u);
  EXPECT_EQ(passageLength(passages[0].text), 848u);
  EXPECT_EQ(passageLength(passages[1].text), 1000u);
  EXPECT_EQ(passageLength(passages[2].text), 456u);
  EXPECT_EQ(passages[1].text, lastCharacters(passages[0].text, 150) + "\n\n" + std::string(848, 'x'));
  EXPECT_EQ(passages[2].text, lastCharacters(passages[1].text, 150) + "\n\n" + std::string(304, 'x'));

  // A cut falls on the last whitespace within the limit.
  EXPECT_EQ(TextChunker::paragraphs("aaa bbb ccc", 9), (std::vector<std::string>{"aaa bbb", "ccc"}));
  EXPECT_EQ(TextChunker::paragraphs(" abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));

  // 400 and 500 make one passage; 200 more starts a new one from the carry.
  auto words = [](char c, std::size_t n) {
    std::string s;
    while (s.size() + 5 < n) s += std::string(4, c) + " ";
    s += std::string(n - s.size(), c);
    return s;
  };
  const std::string a = words('a', 400), b = words('b', 500), c = words('c', 200);
  auto three = TextChunker::chunks(a + "\n\n" + b + "\n\n" + c, 1000, 150);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(passageLength(three[0].text), 902u);
  EXPECT_EQ(three[0].text, a + "\n\n" + b);
  const std::string tail = lastCharacters(b, 150);
  const std::string carry(OrvaneCore::TextUnits::trimmed(tail.substr(tail.find(' '))));
  EXPECT_EQ(three[1].text, carry + "\n\n" + c);

  // Without overlap, passages share nothing.
  auto plain = TextChunker::chunks(a + "\n\n" + b + "\n\n" + c, 1000, 0);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].text, c);
}

TEST(TextChunker, NoPassageExceedsTheTarget) {
  std::mt19937 random(20261218);
  const std::vector<std::string> alphabet{"a",    "b",  "é",    "\u00e9\u0301",     "日", " ", " ", "\n", "\n\n",
                                          "\r\n", "\t", "word", "=== File: f ===\n"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int pieces = std::uniform_int_distribution<int>(0, 300)(random);
    for (int i = 0; i < pieces; ++i) {
      if (random() % 17 == 0) text += std::string(random() % 60, 'z');
      text += alphabet[random() % alphabet.size()];
    }
    const std::size_t overlap = random() % 40;
    const std::size_t target = overlap + 3 + random() % 60;
    for (const auto& passage : TextChunker::chunks(text, target, overlap)) {
      ASSERT_LE(passageLength(passage.text), target) << "target " << target << " overlap " << overlap;
      ASSERT_FALSE(passage.text.empty());
      ASSERT_EQ(OrvaneCore::TextUnits::trimmed(passage.text), passage.text);
    }
  }
}

}  // namespace
}  // namespace ChatKitTests
