/*
 * Checks which model a job uses and how the choices are stored. A ModelDefaults table maps jobs to
 * picks; candidates turns it into an ordered list without repeats, and resolvedChoice takes the
 * front of that list with no fall-back given. Helper and compaction end at the chat model, while
 * embeddings and speech have nothing behind their own pick. The same table passes through jsonData
 * and fromJSONData, where a bad entry is dropped and the good ones stay.
 */
#include <OrvaneCore/models/ModelDefaults.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

namespace OrvaneCore {
namespace {

using Choices = std::vector<ModelChoice>;

const ModelChoice apple = ModelChoice::appleFoundation();
const ModelChoice chat = ModelChoice::sameAsChat();
const ModelChoice qwen = ModelChoice::library("qwen3-4b", "q4");

// The caller's fall-back stands in for a missing helper pick and is not added to an existing one.
// Compaction with small picked and apple as fall-back gives small, apple, chat; once qwen is the
// helper pick, the list is small, qwen, chat and apple drops out.
TEST(ModelDefaults, CandidatesFallBackThroughHelperToTheChatModel) {
  struct Case {
    const char* name;
    std::map<ModelJob, ModelChoice> refs;
    ModelJob job;
    std::optional<ModelChoice> fallback;
    Choices expected;
  };
  const ModelChoice small = ModelChoice::library("small");
  const std::vector<Case> cases{
      {"empty helper", {}, ModelJob::helper, std::nullopt, {chat}},
      {"empty helper with fall-back", {}, ModelJob::helper, apple, {apple, chat}},
      {"empty compaction with fall-back", {}, ModelJob::compaction, apple, {apple, chat}},
      {"empty embeddings", {}, ModelJob::embeddings, apple, {}},
      {"helper on the chat model", {{ModelJob::helper, chat}}, ModelJob::helper, std::nullopt, {chat}},
      {"helper pick beats fall-back", {{ModelJob::helper, qwen}}, ModelJob::helper, apple, {qwen, chat}},
      {"same pick twice",
       {{ModelJob::helper, qwen}, {ModelJob::compaction, qwen}},
       ModelJob::compaction,
       std::nullopt,
       {qwen, chat}},
      {"compaction, then fall-back",
       {{ModelJob::compaction, small}},
       ModelJob::compaction,
       apple,
       {small, apple, chat}},
      {"compaction, then helper",
       {{ModelJob::compaction, small}, {ModelJob::helper, qwen}},
       ModelJob::compaction,
       apple,
       {small, qwen, chat}},
      {"helper ignores compaction", {{ModelJob::compaction, small}}, ModelJob::helper, std::nullopt, {chat}},
      {"speech has its pick only",
       {{ModelJob::speechToText, small}, {ModelJob::helper, qwen}},
       ModelJob::speechToText,
       apple,
       {small}},
  };
  for (const auto& c : cases) {
    ModelDefaults table{c.refs};
    // Comparing the vectors checks order and length too, so a repeated candidate fails the case.
    EXPECT_EQ(table.candidates(c.job, c.fallback), c.expected) << c.name;
  }
}

TEST(ModelDefaults, ResolvedChoiceIsTheFirstCandidateWithoutFallBack) {
  ModelDefaults table;
  EXPECT_EQ(table.resolvedChoice(ModelJob::helper), chat);
  // Embeddings do not fall back to helper or chat, so without a pick there is no choice at all.
  EXPECT_EQ(table.resolvedChoice(ModelJob::embeddings), std::nullopt);
  table.setChoice(ModelJob::helper, qwen);
  // Compaction has no pick of its own, so the helper's qwen comes first.
  EXPECT_EQ(table.resolvedChoice(ModelJob::compaction), qwen);
  table.setChoice(ModelJob::helper, std::nullopt);
  // Setting an empty choice erases the entry instead of storing a blank one, so the table equals
  // one that was never filled.
  EXPECT_TRUE(table.refs.empty());
}

TEST(ModelChoice, EqualityAndHashTellVariantsApart) {
  EXPECT_NE(ModelChoice::library("m", "q4"), ModelChoice::library("m"));
  EXPECT_NE(ModelChoice::library("m", "q4"), ModelChoice::library("m", "q8"));
  EXPECT_EQ(ModelChoice::library("m", "q4"), ModelChoice::library("m", "q4"));
  EXPECT_NE(apple, chat);
  std::unordered_set<ModelChoice> set{ModelChoice::library("m"), ModelChoice::library("m", "q4"), apple, chat,
                                      ModelChoice::library("m")};
  // Five values go in and the repeated library("m") collapses; the same id with a variant counts
  // as a separate choice.
  EXPECT_EQ(set.size(), 4u);
}

TEST(ModelChoice, JSONFormIsOneKeyNamedAfterTheCase) {
  const JSONEncoder encoder;
  EXPECT_EQ(encoder.encode(qwen), R"({"library":{"id":"qwen3-4b","variant":"q4"}})");
  // An absent variant is left out and not written as null, though null is accepted on reading.
  EXPECT_EQ(encoder.encode(ModelChoice::library("m")), R"({"library":{"id":"m"}})");
  EXPECT_EQ(encoder.encode(apple), R"({"appleFoundation":{}})");
  EXPECT_EQ(encoder.encode(chat), R"({"sameAsChat":{}})");

  const JSONDecoder decoder;
  // A key that names no case does not count towards the limit of one, so "other" does no harm
  // beside "library".
  EXPECT_EQ(decoder.decode<ModelChoice>(R"({"library":{"id":"m","variant":null},"other":1})"),
            ModelChoice::library("m"));
  // The content of a case without values is ignored, but it must be an object: the array given to
  // appleFoundation below is refused.
  EXPECT_EQ(decoder.decode<ModelChoice>(R"({"sameAsChat":{"ignored":true}})"), chat);
  try {
    (void)decoder.decode<ModelChoice>(R"({"library":{"id":"m"},"sameAsChat":{}})");
    FAIL() << "two case keys were accepted";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(e.description(), "Invalid number of keys found, expected one.");
  }
  for (const char* bad : {R"({})", R"({"library":{"id":3}})", R"({"library":{}})",
                          R"({"library":{"id":"m","variant":2}})", R"({"appleFoundation":[]})"})
    EXPECT_THROW((void)decoder.decode<ModelChoice>(bad), DecodingError) << bad;
}

TEST(ModelDefaults, StoredTableSkipsBadEntriesOneByOne) {
  // Only helper is usable. "chatbot" is not a job, embeddings is null, compaction names two cases,
  // speechToText is a bare string and textToSpeech has no id; none of these stops the reading of
  // the others.
  auto table = ModelDefaults::fromJSONData(
      R"({"helper":{"library":{"id":"qwen3-4b","variant":"q4"}},"chatbot":{"sameAsChat":{}},"embeddings":null,)"
      R"("compaction":{"library":{"id":"x"},"sameAsChat":{}},"speechToText":"sameAsChat",)"
      R"("textToSpeech":{"library":{"variant":"v"}}})");
  EXPECT_EQ(table, (ModelDefaults{{{ModelJob::helper, qwen}}}));

  // Absent data, broken JSON, a root that is not an object and an empty object give the same empty
  // table, with no exception.
  for (std::optional<std::string> data : {std::optional<std::string>{}, std::optional<std::string>{"not json"},
                                          std::optional<std::string>{"[1]"}, std::optional<std::string>{"{}"}})
    EXPECT_TRUE(ModelDefaults::fromJSONData(data).refs.empty());
}

TEST(ModelDefaults, JSONDataRoundTripsWithMemberNameKeys) {
  EXPECT_EQ(ModelDefaults{}.jsonData(), "{}");
  ModelDefaults table{{{ModelJob::helper, qwen}, {ModelJob::compaction, chat}, {ModelJob::textToSpeech, apple}}};
  auto data = table.jsonData();
  ASSERT_TRUE(data);
  // The keys are not sorted alphabetically, as helper precedes compaction.
  EXPECT_EQ(*data, R"({"helper":{"library":{"id":"qwen3-4b","variant":"q4"}},"compaction":{"sameAsChat":{}},)"
                   R"("textToSpeech":{"appleFoundation":{}}})");
  EXPECT_EQ(ModelDefaults::fromJSONData(data), table);
}

TEST(ModelJob, TextValuesAndFallBackRules) {
  EXPECT_EQ(rawValue(ModelJob::speechToText), "speechToText");
  EXPECT_EQ(fromRawValue<ModelJob>("Helper"), std::nullopt);
  EXPECT_EQ(fallbackJob(ModelJob::compaction), ModelJob::helper);
  // The chain is one step long: compaction leads to helper, and helper leads to no other job.
  EXPECT_EQ(fallbackJob(ModelJob::helper), std::nullopt);
  for (auto job : allModelJobs) EXPECT_EQ(fallsBackToChat(job), job == ModelJob::helper || job == ModelJob::compaction);
}

}  // namespace
}  // namespace OrvaneCore
