// The active thread's system prompt and sampling, and saving and applying
// presets, over the real chat store and settings file.
#include <ChatKit/settings/ChatPreset.hpp>
#include <ChatKit/threads/ThreadSampling.hpp>

#include "ChatFlowFixture.hpp"

namespace {

using namespace chatflowtest;
using ChatKit::ChatPreset;
using ChatKit::ThreadSampling;

// Changes the selected thread's prompt and sampling through the chat flow and checks the result in
// two places: the listed copy in the state and the thread in the store. The setters and
// applyPreset() return before their store write and the reload are done, so a test must wait for
// the listed copy to show the change before it checks or builds on it. savePreset() answers
// directly, with the saved preset or nothing, and its library lives in the settings.
struct PresetFixture : ChatFlowFixture {
  // Lets the unkept store task and its reload finish (for changes that must
  // not happen, a short pause is all a test can give).
  void settle() {
    pumpUntil([] { return false; }, 100ms);
  }
  // Waits until the listed copy of the selected thread shows the change; the
  // store write and the reload take longer on a loaded machine.
  void settleWhen(const std::function<bool(const ChatKit::ChatThread&)>& shows) {
    // The result is dropped, so running out of time doesn't fail here; the expectations after the
    // call do.
    pumpUntil(
        [&] {
          const auto listed = state->selectedThread();
          return listed && shows(*listed);
        },
        10s);
  }
  std::optional<ChatKit::ChatThread> stored(const UUID& id) { return store->thread(id); }
};

TEST(ChatPresets, WithoutAnActiveThreadNothingHappens) {
  PresetFixture f;
  // Created in the store but not selected, so there is a thread that a stray change could hit.
  const auto other = f.store->createThread(false, std::nullopt, std::nullopt, "Other");
  f.state->flows().chat.setSystemPrompt(std::string("Be brief."));
  f.state->flows().chat.setSampling(ThreadSampling{0.2, std::nullopt, std::nullopt});
  f.state->flows().chat.applyPreset(ChatPreset{UUID::random(), "Precise", "Be exact.", ThreadSampling{0.1, 0.5, 100}});
  f.settle();
  EXPECT_FALSE(f.state->flows().chat.currentPreset());
  EXPECT_FALSE(f.state->flows().chat.savePreset("Mine"));
  const auto thread = f.stored(other.id);
  EXPECT_FALSE(thread->systemPrompt);
  EXPECT_FALSE(thread->temperature);
  EXPECT_EQ(f.settings.chatPresets(), ChatKit::ChatPresetLibrary::builtIn());
}

TEST(ChatPresets, ThreadSettingsAreStoredAndListed) {
  PresetFixture f;
  const auto thread = f.selectNewChat();
  f.state->flows().chat.setSystemPrompt(std::string("Answer in French."));
  // Temperature and top-p lie outside the accepted range on purpose: 5.0 comes back as 2.0 and
  // 0.01 as 0.05, while 500 tokens stay as they are.
  f.state->flows().chat.setSampling(ThreadSampling{5.0, 0.01, 500});
  // The prompt and the sampling are set by separate calls, so the wait asks for both.
  f.settleWhen([](const auto& t) { return t.systemPrompt && t.maxTokens == 500; });
  const auto listed = f.state->selectedThread();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->systemPrompt, "Answer in French.");
  EXPECT_EQ(listed->temperature, 2.0);  // clamped by the store
  EXPECT_EQ(listed->topP, 0.05);
  EXPECT_EQ(listed->maxTokens, 500);
  EXPECT_EQ(f.stored(thread.id)->systemPrompt, "Answer in French.");
  // A prompt of nothing but whitespace clears the stored one instead of being kept as text.
  f.state->flows().chat.setSystemPrompt(std::string(" \n "));
  f.settleWhen([](const auto& t) { return !t.systemPrompt; });
  EXPECT_FALSE(f.state->selectedThread()->systemPrompt);
}

TEST(ChatPresets, ApplyingAPresetWithoutAPromptChangesOnlySampling) {
  PresetFixture f;
  const auto thread = f.selectNewChat();
  f.state->flows().chat.setSystemPrompt(std::string("Keep me."));
  // The prompt must have arrived before the preset is applied; otherwise finding it afterwards
  // would not show that the preset left it alone.
  f.settleWhen([](const auto& t) { return t.systemPrompt == "Keep me."; });
  f.state->flows().chat.applyPreset(ChatPreset{UUID::random(), "Cool", std::nullopt, ThreadSampling{0.3, 0.9, 256}});
  f.settleWhen([](const auto& t) { return t.maxTokens == 256; });
  auto stored = f.stored(thread.id);
  EXPECT_EQ(stored->systemPrompt, "Keep me.");
  EXPECT_EQ(stored->temperature, 0.3);
  EXPECT_EQ(stored->topP, 0.9);
  EXPECT_EQ(stored->maxTokens, 256);

  // The reverse case: the prompt is replaced, and the empty sampling clears the 0.3 set before. An
  // unset temperature in a preset therefore means none, whereas an unset prompt means no change.
  f.state->flows().chat.applyPreset(ChatPreset{UUID::random(), "Prompted", "New prompt.", ThreadSampling{}});
  f.settleWhen([](const auto& t) { return t.systemPrompt == "New prompt." && !t.temperature; });
  stored = f.stored(thread.id);
  EXPECT_EQ(stored->systemPrompt, "New prompt.");
  EXPECT_FALSE(stored->temperature);
  EXPECT_EQ(f.state->selectedThread()->systemPrompt, "New prompt.");
}

TEST(ChatPresets, SavingNamesReplacesAndRefusesThe51st) {
  PresetFixture f;
  f.selectNewChat();
  f.state->flows().chat.setSystemPrompt(std::string("Be exact."));
  // These values are within the store's limits, so the saved preset can be compared with exactly
  // the same numbers.
  f.state->flows().chat.setSampling(ThreadSampling{0.2, 0.5, 300});
  f.settleWhen([](const auto& t) { return t.systemPrompt && t.maxTokens == 300; });

  const auto saved = f.state->flows().chat.savePreset("Reviewer");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->systemPrompt, "Be exact.");
  EXPECT_EQ(saved->sampling, (ThreadSampling{0.2, 0.5, 300}));
  EXPECT_EQ(f.state->flows().chat.currentPreset(), saved);
  // Persisted under the settings key, and read back by a fresh settings object.
  Orvane::AppSettings reread(f.defaults);
  EXPECT_EQ(reread.chatPresets().preset(saved->id), saved);

  // Differs from "Reviewer" in case and outer spaces, yet counts as the same name: the preset is
  // replaced and keeps its id.
  const auto again = f.state->flows().chat.savePreset("  reviewer ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, saved->id);
  int named = 0;
  for (const auto& p : f.settings.chatPresets().presets) named += ChatKit::presetNamesMatch(p.name, "Reviewer");
  EXPECT_EQ(named, 1);

  while (f.settings.chatPresets().presets.size() < ChatKit::ChatPresetLibrary::maxPresets) {
    // The growing size gives each preset a new name; a repeated one would replace a preset and
    // leave the size unchanged. The assertion also ends the loop if a save is refused early.
    ASSERT_TRUE(f.state->flows().chat.savePreset("Preset " + std::to_string(f.settings.chatPresets().presets.size())));
  }
  EXPECT_FALSE(f.state->flows().chat.savePreset("One too many"));
  EXPECT_EQ(f.settings.chatPresets().presets.size(), 50u);
  EXPECT_FALSE(f.state->flows().chat.savePreset("   "));
}

}  // namespace
