// The memory tools an agent run borrows from the application: "remember"
// saves a note about the user, "recall_memory" looks notes up and "forget"
// deletes one by the short id that recall showed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <ChatKit/memory/MemoryEmbedder.hpp>
#include <ChatKit/memory/MemoryItem.hpp>
#include <conc/Task.hpp>

namespace ChatKit {
class MemoryStore;
}

namespace Orvane {

class MemoryToolProvider final : public AgentKit::ExternalToolProvider {
 public:
  // Asked at every call: whether memory may be used for the run's chat now,
  // and the embedder to use now. `changed` follows every successful write.
  using Available = std::function<conc::Task<bool>()>;
  using EmbedderSource = std::function<conc::Task<std::optional<ChatKit::MemoryEmbedder>>()>;
  using Changed = std::function<conc::Task<void>()>;

  MemoryToolProvider(std::shared_ptr<ChatKit::MemoryStore> memories, ChatKit::MemoryScope scope,
                     std::vector<ChatKit::MemoryScope> reads, Available available, EmbedderSource embedder,
                     Changed changed);

  // Where notes are written, and the scopes read.
  const ChatKit::MemoryScope& scope() const { return scope_; }
  const std::vector<ChatKit::MemoryScope>& reads() const { return reads_; }

  conc::Task<std::vector<EngineKit::JSONValue>> toolSchemas() override;
  conc::Task<std::optional<AgentKit::ExternalToolDescriptor>> descriptor(std::string name) override;
  conc::Task<std::string> call(std::string name, std::string arguments) override;

 private:
  conc::Task<std::string> remember(EngineKit::JSONValue::Object arguments);
  conc::Task<std::string> forget(EngineKit::JSONValue::Object arguments);
  conc::Task<std::string> recall(EngineKit::JSONValue::Object arguments);

  std::shared_ptr<ChatKit::MemoryStore> memories_;
  ChatKit::MemoryScope scope_;
  std::vector<ChatKit::MemoryScope> reads_;
  Available available_;
  EmbedderSource embedder_;
  Changed changed_;
};

}  // namespace Orvane
