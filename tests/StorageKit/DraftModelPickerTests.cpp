/*
 * Checks which draft model is chosen for a target from a list of local models. The helpers build
 * models that differ only in what a test is about and reduce the pick to its id, with nullopt for
 * no pick. The tests go from the size limit, through what rules out a target or a candidate, to
 * the ranking of those left.
 */
#include <StorageKit/DraftModelPicker.hpp>

#include <gtest/gtest.h>

using namespace StorageKit;
using OrvaneCore::ModelFormat;

namespace {

// Gives a model that can be a target or a draft as it stands, so a test changes just the one field
// whose effect it wants to see.
LocalModel mlxModel(std::string id, std::uint64_t size, std::optional<std::string> catalogueID = std::nullopt) {
  LocalModel m;
  m.id = std::move(id);
  m.format = ModelFormat::mlx;
  m.engine = OrvaneCore::EngineID::mlx;
  m.arch = "qwen3";
  m.sizeBytes = size;
  m.catalogueModelID = std::move(catalogueID);
  return m;
}

std::optional<std::string> pickedID(const LocalModel& target, const std::vector<LocalModel>& candidates,
                                    const std::vector<std::string>& preferring = {}) {
  auto picked = DraftModelPicker::pick(target, candidates, preferring);
  return picked ? std::optional(picked->id) : std::nullopt;
}

}  // namespace

TEST(DraftModelPicker, SizeLimitIsFortyPercentOfTheTarget) {
  const auto target = mlxModel("target", 10'000);
  // 40% of 10'000 is 4'000, which is still allowed, while 4'001 is not. A size of 0 is refused
  // although it is under the limit.
  EXPECT_EQ(pickedID(target, {mlxModel("exact", 4'000)}), "exact");
  EXPECT_EQ(pickedID(target, {mlxModel("over", 4'001)}), std::nullopt);
  EXPECT_EQ(pickedID(target, {mlxModel("empty", 0)}), std::nullopt);
  EXPECT_EQ(pickedID(target, {mlxModel("tiny", 1)}), "tiny");
}

TEST(DraftModelPicker, TargetsThatTakeNoDraft) {
  // The draft of 100 bytes would suit the unchanged target, so a missing pick comes from the one
  // field changed in each copy.
  std::vector<LocalModel> targets(6, mlxModel("target", 10'000));
  targets[0].format = ModelFormat::gguf;
  targets[1].arch.reset();
  targets[2].arch = "";
  targets[3].capabilities.vision = true;
  targets[4].capabilities.embeddings = true;
  targets[5].capabilities.rerank = true;
  for (const auto& t : targets) EXPECT_EQ(pickedID(t, {mlxModel("draft", 100)}), std::nullopt);
  // The limit for a target of 0 bytes is 0, which a draft of 0 bytes would meet by size alone.
  EXPECT_EQ(pickedID(mlxModel("target", 0), {mlxModel("draft", 0)}), std::nullopt);
}

TEST(DraftModelPicker, IneligibleCandidates) {
  const auto target = mlxModel("target", 10'000);
  std::vector<LocalModel> candidates(5, mlxModel("c", 100));
  candidates[0].format = ModelFormat::gguf;
  candidates[1].arch = "llama";
  candidates[2].arch.reset();
  candidates[3].capabilities.vision = true;
  candidates[4].capabilities.rerank = true;
  // Offered one at a time, so that a wrongly accepted candidate can't be hidden by another.
  for (const auto& c : candidates) EXPECT_EQ(pickedID(target, {c}), std::nullopt);
  // Its own id is never its draft, even listed first.
  EXPECT_EQ(pickedID(target, {mlxModel("target", 100, "cat-a")}, {"cat-a"}), std::nullopt);
}

TEST(DraftModelPicker, ListedBeatsUnlistedThenSmallerThenLowerID) {
  const auto target = mlxModel("target", 10'000);
  EXPECT_EQ(pickedID(target, {mlxModel("b", 300), mlxModel("a", 200)}), "a");
  EXPECT_EQ(pickedID(target, {mlxModel("b", 200), mlxModel("a", 200)}), "a");
  EXPECT_EQ(pickedID(target, {mlxModel("small", 10), mlxModel("listed", 3'000, "cat-x")}, {"cat-x"}), "listed");
  // The place in the preference list outranks size: cat-a is first there, so 3'000 bytes beat 10.
  EXPECT_EQ(pickedID(target, {mlxModel("later", 10, "cat-b"), mlxModel("earlier", 3'000, "cat-a")}, {"cat-a", "cat-b"}),
            "earlier");
  // cat-z isn't in the list, so it ranks no higher than a model without a catalogue id, and size
  // decides: 10 beats 20.
  EXPECT_EQ(pickedID(target, {mlxModel("unlisted", 10, "cat-z"), mlxModel("plain", 20)}, {"cat-a"}), "unlisted");
}
