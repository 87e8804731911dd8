// RerankerContainer around plain score functions, and the ranking operations
// every Reranker has.
#include "RerankTestSupport.hpp"

#include <LMCommon/rerank/Reranker.hpp>
#include <LMCommon/rerank/RerankerError.hpp>

#include <conc/CancellationToken.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace LMCommon;
using namespace RerankTesting;
using EmbedderTesting::run;
using Kind = RerankerError::Kind;

namespace {

// A container whose score function returns `scores` and counts its calls.
struct Fixture {
  // Returned whatever the documents are, so a test can make the count wrong on purpose.
  std::vector<double> scores;
  RerankScoreKind kind = RerankScoreKind::normalizedRelevance;
  // Shared with the score function, so the test reads the same counter the container raises. It is
  // atomic because a score may run on an executor's thread.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  // The function owns copies of the scores and of the counter pointer, so it does not refer back
  // to the Fixture; changing scores afterwards does not reach a container already made. The body
  // is a coroutine that reads its captures through the closure, so the closure must outlive the
  // running task.
  RerankerContainer container() const {
    return RerankerContainer(
        "model-a", kind,
        [scores = scores, calls = calls](std::string, std::vector<std::string>, std::optional<std::string>,
                                         RerankExecutionOptions) -> conc::Task<std::vector<double>> {
          ++*calls;
          co_return scores;
        });
  }
};

// Reduces a response to its document indexes in result order, which is all the ranking tests
// compare.
std::vector<std::int64_t> indexes(const RerankResponse& response) {
  std::vector<std::int64_t> out;
  for (const auto& r : response.results) out.push_back(r.index);
  return out;
}

// The scores 0.3, 0.9, 0.3 must come back unsorted, since sorting belongs to the ranking
// operations and not to score.
TEST(RerankerContainer, ScoresComeBackInDocumentOrderAfterTheirChecks) {
  Fixture f{{0.3, 0.9, 0.3}};
  auto reranker = f.container();
  const RerankResponse response = run(reranker.score("q", {"a", "b", "c"}, std::nullopt, options()));
  EXPECT_EQ(response.modelID, "model-a");
  EXPECT_EQ(response.results, (std::vector<RerankResult>{{0, 0.3}, {1, 0.9}, {2, 0.3}}));

  // No documents: the function is not called; an empty query fails first.
  EXPECT_TRUE(run(reranker.score("q", {}, std::nullopt, options())).results.empty());
  // Still 1 from the first call: the empty list added none.
  EXPECT_EQ(*f.calls, 1);
  expectRerankerError([&] { run(reranker.score("  ", {}, std::nullopt, options())); }, Kind::emptyQuery,
                      "Reranker query must not be empty.");

  struct Case {
    std::vector<double> scores;
    RerankScoreKind kind;
    std::optional<Kind> fault;
    std::string message;
  };
  // The same 1.2 fails as a normalised relevance but passes as a logit, which has no range. Not
  // being finite is a fault for logits too.
  const std::vector<Case> cases = {
      {{0.1, 0.2},
       RerankScoreKind::normalizedRelevance,
       Kind::invalidScoreCount,
       "Reranker returned 2 scores for 3 documents."},
      {{0.1, 1.2, 0.1},
       RerankScoreKind::normalizedRelevance,
       Kind::scoreOutOfRange,
       "Reranker score 1.2 for document 1 is outside 0.0...1.0."},
      {{0.1, -1.5, 0.1},
       RerankScoreKind::cosineSimilarity,
       Kind::scoreOutOfRange,
       "Reranker score -1.5 for document 1 is outside -1.0...1.0."},
      {{0.1, 0.1, std::nan("")},
       RerankScoreKind::logit,
       Kind::nonFiniteScore,
       "Reranker returned non-finite score nan for document 2."},
      {{-40.0, 1.2, 99.0}, RerankScoreKind::logit, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since the container copies its scores and kind when it is made.
    Fixture g{c.scores, c.kind};
    auto other = g.container();
    auto call = [&] { return run(other.score("q", {"a", "b", "c"}, std::nullopt, options())); };
    if (c.fault)
      expectRerankerError(call, *c.fault, c.message);
    else
      EXPECT_EQ(call().results.size(), 3u);
  }
}

TEST(RerankerContainer, ACancelledCallerNeverReachesTheScoreFunction) {
  Fixture f{{0.5}};
  auto reranker = f.container();
  conc::CancellationToken parent;
  // Cancelled before the spawn, so the task starts under a parent that is already cancelled and
  // the outcome does not depend on timing.
  parent.cancel();
  auto handle = conc::spawn(conc::globalExecutor(), reranker.score("q", {"a"}, std::nullopt, options()), parent);
  EXPECT_THROW(handle.get(), conc::CancellationError);
  EXPECT_EQ(*f.calls, 0);
}

// Document 1 leads with 0.9; documents 0 and 2 tie at 0.3 and keep their document order; document
// 3 follows with 0.29.
TEST(Reranker, RankingSortsFiltersAndCuts) {
  Fixture f{{0.3, 0.9, 0.3, 0.29}};
  auto reranker = f.container();
  const std::vector<std::string> texts{"a", "b", "c", "d"};
  EXPECT_EQ(indexes(run(reranker.rerank(RerankRequest{"q", texts}, options()))),
            (std::vector<std::int64_t>{1, 0, 2, 3}));
  // A score equal to the floor stays.
  EXPECT_EQ(indexes(run(reranker.rerank("q", texts, std::nullopt, std::nullopt, 0.3, options()))),
            (std::vector<std::int64_t>{1, 0, 2}));
  // The cut comes after sorting, and the tie decides who stays: document 0 is kept and document 2
  // dropped.
  EXPECT_EQ(indexes(run(reranker.rerank("q", texts, std::nullopt, 2, std::nullopt, options()))),
            (std::vector<std::int64_t>{1, 0}));
  // A topK above the number of results is no error. The floor leaves three of the four, and the
  // cut at 10 removes nothing more.
  EXPECT_EQ(indexes(run(reranker.rerank("q", texts, std::nullopt, 10, 0.3, options()))),
            (std::vector<std::int64_t>{1, 0, 2}));
  // The request is checked in full before scoring.
  const int before = *f.calls;
  expectRerankerError([&] { run(reranker.rerank("q", texts, std::nullopt, 0, std::nullopt, options())); },
                      Kind::invalidTopK, "topK must be greater than zero, but received 0.");
  // The count is compared with the value taken just before, so the earlier rankings in this test
  // do not matter.
  EXPECT_EQ(*f.calls, before);
}

// Results carry the caller's whole document, metadata included, plus its position in the input.
// Scoring keeps the input order; ranking reorders but leaves the index pointing at the original
// position.
TEST(Reranker, CallerDocumentsKeepTheirIdentity) {
  Fixture f{{0.9, 0.5, 0.1}};
  auto reranker = f.container();
  const std::vector<RerankDocument> documents{{"x", "a", {{"k", "1"}}}, {"y", "b", {}}, {"z", "c", {}}};
  const auto scored = run(reranker.scoreDocuments("q", documents, std::nullopt, options()));
  ASSERT_EQ(scored.results.size(), 3u);
  EXPECT_EQ(scored.results[0], (RerankedDocument{0, documents[0], 0.9}));
  EXPECT_EQ(scored.results[2].document.id, "z");

  Fixture g{{0.1, 0.5, 0.9}};
  auto ascending = g.container();
  // With ascending scores and topK 2 the last document comes first, with index 2, then "y" with
  // index 1; "x" is cut.
  const auto ranked = run(ascending.rerankDocuments("q", documents, std::nullopt, 2, std::nullopt, options()));
  ASSERT_EQ(ranked.results.size(), 2u);
  EXPECT_EQ(ranked.results[0], (RerankedDocument{2, documents[2], 0.9}));
  EXPECT_EQ(ranked.results[1].document.id, "y");

  // The calls below also pass an empty query, and the ranking a topK of 0, so the duplicate id has
  // to be found before either of those.
  const std::vector<RerankDocument> repeated{{"a", "1", {}}, {"b", "2", {}}, {"a", "3", {}}};
  for (int operation = 0; operation < 2; ++operation)
    expectRerankerError(
        [&] {
          if (operation == 0)
            run(ascending.rerankDocuments("", repeated, std::nullopt, 0, std::nullopt, options()));
          else
            run(ascending.scoreDocuments("", repeated, std::nullopt, options()));
        },
        Kind::duplicateDocumentID, "Reranker document identifier 'a' is not unique.");
  // The one call is the successful ranking above; both duplicates were refused before scoring.
  EXPECT_EQ(*g.calls, 1);
}

// A reranker whose score answers under another model id.
class MislabelledReranker : public Reranker {
 public:
  // Differs from the "other" that score puts into its response, and that is the only fault.
  std::string modelID() const override { return "declared"; }
  RerankScoreKind scoreKind() const override { return RerankScoreKind::normalizedRelevance; }
  conc::Task<RerankResponse> score(std::string, std::vector<std::string> documents, std::optional<std::string>,
                                   RerankExecutionOptions) override {
    RerankResponse response{"other", RerankScoreKind::normalizedRelevance, {}};
    // Indexes are complete and in order and 0.5 is within the range, so no other response check
    // can fail first.
    for (std::size_t i = 0; i < documents.size(); ++i) response.results.push_back({std::int64_t(i), 0.5});
    co_return response;
  }
};

// This class overrides score without any check of its own, so the error has to come from the
// ranking operations it inherits. Each of the three is called, because each must validate the
// response before using it.
TEST(Reranker, AResponseUnderAnotherModelIdFailsEveryRanking) {
  MislabelledReranker reranker;
  const std::string message = "Reranker response metadata does not match the loaded model.";
  const std::vector<RerankDocument> documents{{"a", "x", {}}};
  expectRerankerError(
      [&] {
        run(reranker.rerank(RerankRequest{"q", {"x"}}, options()));
      },
      Kind::unsupportedModel, message);
  expectRerankerError([&] { run(reranker.scoreDocuments("q", documents, std::nullopt, options())); },
                      Kind::unsupportedModel, message);
  expectRerankerError(
      [&] { run(reranker.rerankDocuments("q", documents, std::nullopt, std::nullopt, std::nullopt, options())); },
      Kind::unsupportedModel, message);
}

}  // namespace
