// The chat flow fixture with the memory operations installed as the launch
// installs them (the fixture's own recording calls removed), memory switched
// on, and helpers to store memories and read the log.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <ChatKit/memory/MemoryStore.hpp>

#include <Orvane/state/AppMode.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "ChatFlowFixture.hpp"

namespace memoryflowtest {

using namespace std::chrono_literals;
using ChatKit::MemoryItem;
using ChatKit::MemoryKind;
using ChatKit::MemoryScope;
using OrvaneCore::UUID;

// Memories go straight into the store through remember(), while recall() runs the application's
// own recall flow over them. A test can thus set ages and last uses freely and then see what the
// flow picks.
struct MemoryFlowFixture : chatflowtest::ChatFlowFixture {
  explicit MemoryFlowFixture(bool withHelper = false, bool withLlamaBuild = false,
                             std::shared_ptr<const HardwareKit::HardwareSnapshot> hardware = nullptr)
      : ChatFlowFixture(withHelper, withLlamaBuild, std::move(hardware)) {
    settings.memoryEnabled.set(true);
  }
  // A chat model value; recall never asks it.
  static EngineKit::LoadedModel someChatModel() {
    EngineKit::LoadedModel model;
    model.request.modelID = OrvaneCore::OrvaneModelID("chat-model");
    return model;
  }

  // Both times count back from one `now`: an age of 48h with a last use 24h ago gives a memory two
  // days old, used yesterday. Without `lastUsedAgo` it has no last use at all.
  MemoryItem remember(const MemoryScope& scope, MemoryKind kind, std::string text,
                      std::optional<UUID> source = std::nullopt, std::chrono::hours age = 0h,
                      std::optional<std::chrono::hours> lastUsedAgo = std::nullopt, bool pinned = false) {
    const auto now = std::chrono::system_clock::now();
    std::optional<ChatKit::Date> used;
    if (lastUsedAgo) used = now - *lastUsedAgo;
    return memories->add(MemoryItem(UUID::random(), scope, kind, std::move(text), source, now - age, used, 0, pinned,
                                    std::nullopt, std::nullopt));
  }

  // Runs the recall task to its end and returns its result. Pass nullopt as the model to recall
  // without one.
  std::optional<ChatKit::MemoryRecall::Result> recall(const std::string& query, const UUID& thread,
                                                      std::optional<EngineKit::LoadedModel> model = someChatModel()) {
    return value(state->flows().memory.recallMemories(query, thread, std::move(model)));
  }
  // No result and a result without items both give an empty list; call recall() to tell them
  // apart.
  std::vector<std::string> recalledTexts(const std::string& query, const UUID& thread) {
    std::vector<std::string> texts;
    if (const auto result = recall(query, thread)) {
      for (const auto& item : result->items) texts.push_back(item.text);
    }
    return texts;
  }

  // Overlapping matches count, as the search resumes one character further: "aa" is found twice in
  // "aaa".
  std::size_t logCount(const std::string& piece) const {
    const std::string text = log.readBack();
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
  }
};

}  // namespace memoryflowtest
