// Finding the chat model for a quick question on a manual clock: what is
// chosen, when the wait ends and with which text, and what goes on after it.
#include <gtest/gtest.h>

#include "QuickAskFixture.hpp"

namespace {

using namespace quickasktest;
using Orvane::StatusItem;
using Orvane::QuickAskReadiness::ensureChatModel;
using OrvaneCore::UserFacingError;

class QuickAskReadinessTest : public ::testing::Test, public QuickAskFixture {
 protected:
  conc::TaskHandle<EngineKit::LoadedModel> start() {
    return conc::spawn(main, ensureChatModel(
                                 state, state->flows().loading,
                                 [this](const std::string& name) { names.push_back(name); }, controller->startLoad));
  }
  void showLoading() { state->status.status.set(StatusItem::loading("Model a", EngineKit::LoadPhase::starting())); }
  std::vector<std::string> names;
};

TEST_F(QuickAskReadinessTest, ALoadedChatModelIsReturnedWithoutAWait) {
  const auto model = useFedEngine();
  auto handle = start();
  main.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(handle.get().request.modelID, model.request.modelID);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(loadsStarted.empty());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// A load already under way is waited for: only the 600 s limit applies and
// its model is the one returned, still the chat model afterwards.
TEST_F(QuickAskReadinessTest, ARunningLoadIsWaitedForWithTheLongLimitOnly) {
  state->models.libraryModels.set({libraryModel("a")});
  showLoading();
  auto handle = start();
  advance(500s);
  EXPECT_FALSE(handle.isDone());
  EXPECT_TRUE(loadsStarted.empty()) << "nothing else is chosen";
  EXPECT_TRUE(names.empty());
  const auto model = useFedEngine();
  advance(300ms, [&] { return handle.isDone(); });
  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(handle.get().request.modelID, model.request.modelID);
  EXPECT_EQ(state->loadedChatModel()->request.modelID, model.request.modelID);
}

TEST_F(QuickAskReadinessTest, NoUsableLibraryModelIsNoModelAtOnce) {
  const std::vector<std::vector<StorageKit::LocalModel>> libraries = {
      {},
      {libraryModel("embed", true, 1, false, true), libraryModel("gone", false, 1)},
  };
  for (const auto& library : libraries) {
    state->models.libraryModels.set(library);
    auto handle = start();
    main.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(failureOf(handle), Orvane::QuickAskError(Orvane::QuickAskError::Case::noModel).message());
    EXPECT_TRUE(loadsStarted.empty());
  }
  // Where the on-device model can be used it becomes the chat model.
  state->appleModel = [engine = engine] { return Orvane::AppState::AppleModelResult(engine); };
  auto handle = start();
  main.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_TRUE(handle.get().isAppleFoundation);
  EXPECT_TRUE(state->loadedChatModel()->isAppleFoundation);
}

TEST_F(QuickAskReadinessTest, AModelOnADisconnectedDriveIsNeverChosen) {
  state->models.libraryModels.set({libraryModel("unplugged", false, 1), libraryModel("here", true, 30)});
  auto handle = start();
  main.runUntilIdle();
  EXPECT_EQ(names, std::vector<std::string>{"Model here"});
  EXPECT_EQ(loadsStarted, std::vector<std::string>{"here"});
  handle.cancel();
  main.runUntilIdle();
}

TEST_F(QuickAskReadinessTest, AnErrorOfTheLoadEndsTheWaitAtTheFirstPoll) {
  state->models.libraryModels.set({libraryModel("a")});
  onLoad = [this](const StorageKit::LocalModel&) {
    state->status.status.set(StatusItem::error(UserFacingError::modelMissing("The model file was moved or deleted.")));
  };
  auto handle = start();
  main.runUntilIdle();
  EXPECT_FALSE(handle.isDone());
  advance(150ms);
  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(failureOf(handle), state->status.status()->errorValue()->message());
}

// An error shown before the question ends the wait only once a load has
// shown since; without one the wait ends just after 15 s.
TEST_F(QuickAskReadinessTest, AnEarlierErrorCountsOnlyAfterALoadShowed) {
  const auto earlier = StatusItem::error(UserFacingError::unknown("The disk is full."));
  state->models.libraryModels.set({libraryModel("a")});
  state->status.status.set(earlier);
  auto quiet = start();
  advance(15s);
  EXPECT_FALSE(quiet.isDone()) << "an unchanged earlier error does not end the wait";
  advance(300ms, [&] { return quiet.isDone(); });
  ASSERT_TRUE(quiet.isDone());
  EXPECT_EQ(failureOf(quiet), Orvane::QuickAskReadiness::timedOutMessage);

  auto seen = start();
  advance(1s);
  showLoading();
  advance(150ms);
  state->status.status.set(earlier);
  advance(150ms);
  ASSERT_TRUE(seen.isDone());
  EXPECT_EQ(failureOf(seen), earlier.errorValue()->message());
}

TEST_F(QuickAskReadinessTest, ALoadOverTenMinutesFailsWhileItGoesOn) {
  state->models.libraryModels.set({libraryModel("a")});
  onLoad = [this](const StorageKit::LocalModel&) { showLoading(); };
  auto handle = start();
  advance(600s);
  EXPECT_FALSE(handle.isDone());
  advance(300ms, [&] { return handle.isDone(); });
  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(failureOf(handle), Orvane::QuickAskReadiness::timedOutMessage);
  EXPECT_TRUE(std::holds_alternative<StatusItem::Loading>(state->status.status()->value)) << "the load goes on";

  // A cancelled wait leaves the load alone too.
  auto cancelled = start();
  main.runUntilIdle();
  cancelled.cancel();
  main.runUntilIdle();
  ASSERT_TRUE(cancelled.isDone());
  EXPECT_THROW(cancelled.get(), conc::CancellationError);
  EXPECT_TRUE(std::holds_alternative<StatusItem::Loading>(state->status.status()->value));
}

}  // namespace
