/*
 * Lets a model save, delete and look up notes in the shared MemoryStore. Every call first asks
 * whether memory is available and is then handed to remember(), forget() or recall(). New notes go
 * into one scope, while lookups cover that scope and the extra read scopes. Short ids tie the
 * tools together: recall() prints them and forget() accepts them. A change to the store is
 * followed by awaiting changed_ before the reply is returned.
 */
#include <Orvane/agent/tools/MemoryToolProvider.hpp>
#include <Orvane/agent/tools/ToolArguments.hpp>

#include <algorithm>
#include <chrono>

#include <ChatKit/memory/MemoryRecall.hpp>
#include <ChatKit/memory/MemoryStore.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane {
namespace {

using AgentKit::ToolCallError;
using EngineKit::JSONValue;

// Handed to MemoryRecall for each lookup. Nothing here shortens the result afterwards, so this
// alone is how recall() bounds its reply.
constexpr std::int64_t recallBudget = 600;

JSONValue stringParameter(std::string_view description) {
  return JSONValue::object({{"type", "string"}, {"description", std::string(description)}});
}

}  // namespace

// The scope may appear among the reads as well, since recall() drops repeats. The store and the
// three callbacks are used without a check for null or empty, so all must be set.
MemoryToolProvider::MemoryToolProvider(std::shared_ptr<ChatKit::MemoryStore> memories, ChatKit::MemoryScope scope,
                                       std::vector<ChatKit::MemoryScope> reads, Available available,
                                       EmbedderSource embedder, Changed changed)
    : memories_(std::move(memories)),
      scope_(std::move(scope)),
      reads_(std::move(reads)),
      available_(std::move(available)),
      embedder_(std::move(embedder)),
      changed_(std::move(changed)) {}

// Offers no tools while memory is unavailable. call() asks again, because the answer can change
// after the schemas were handed out.
conc::Task<std::vector<JSONValue>> MemoryToolProvider::toolSchemas() {
  if (!co_await available_()) co_return std::vector<JSONValue>{};
  // Taken from the store's own constant so that the limit told to the model follows it.
  const auto limit = std::to_string(ChatKit::MemoryStore::maxTextLength);
  auto kind = JSONValue::object(
      {{"type", "string"},
       {"enum", JSONValue::array({"fact", "profile", "episode"})},
       {"description", "profile: who the user is; fact (default): a lasting fact; episode: something that happened."}});
  std::vector<JSONValue> schemas;
  schemas.push_back(AgentKit::ExternalToolSchema::function(
      "remember",
      "Save one short fact about the user or their work for later chats (a preference, their tools, a decision). "
      "Only when the user says it or asks you to remember.",
      {{"text", stringParameter("The fact, one sentence, at most " + limit + " characters.")}, {"kind", kind}},
      {"text"}));
  schemas.push_back(
      AgentKit::ExternalToolSchema::function("forget", "Delete a saved memory by the id recall_memory showed.",
                                             {{"id", stringParameter("The memory's id, e.g. 3f2a9c1d")}}, {"id"}));
  schemas.push_back(AgentKit::ExternalToolSchema::function(
      "recall_memory", "Look up what is saved about the user (their tools, preferences, earlier decisions).",
      {{"query", stringParameter("What to look for")}}, {"query"}));
  co_return schemas;
}

// Answers without asking available_, so a tool is still recognised while memory is off and the
// refusal comes from call(). Only the lookup is classed as reading.
conc::Task<std::optional<AgentKit::ExternalToolDescriptor>> MemoryToolProvider::descriptor(std::string name) {
  using AgentKit::ExternalToolDescriptor;
  using AgentKit::ToolClass;
  if (name == "remember") co_return ExternalToolDescriptor(name, "Remember", false, ToolClass::write, false, false);
  if (name == "forget")
    co_return ExternalToolDescriptor(name, "Forget a memory", false, ToolClass::write, false, false);
  if (name == "recall_memory")
    co_return ExternalToolDescriptor(name, "Recall memories", false, ToolClass::read, true, false);
  co_return std::nullopt;
}

// Availability is checked before the arguments are parsed, so a session without memory gets that
// answer even for malformed input. The parsed object is moved into the chosen method, whose
// coroutine then owns it across its own waits.
conc::Task<std::string> MemoryToolProvider::call(std::string name, std::string arguments) {
  if (!co_await available_()) throw ToolCallError("Memory is off for this session.");
  auto parsed = AgentKit::ExternalToolSchema::parseArguments(arguments);
  if (name == "remember") co_return co_await remember(std::move(parsed));
  if (name == "forget") co_return co_await forget(std::move(parsed));
  co_return co_await recall(std::move(parsed));
}

// Ends in one of three ways, chosen by MemoryDedupe: the note is already known, it replaces the
// text of an existing one, or it is added as new.
conc::Task<std::string> MemoryToolProvider::remember(JSONValue::Object arguments) {
  const auto* text = stringArgument(arguments, "text");
  // Trimming is only for this test, which rejects text made of blanks; the text is passed on as
  // given.
  if (!text || OrvaneCore::TextUnits::trimmed(*text).empty()) throw ToolCallError("text is required.");
  auto kind = ChatKit::MemoryKind::fact;
  // A missing or unknown kind falls back to fact, so a badly chosen label does not lose the note.
  if (const auto* kindText = stringArgument(arguments, "kind"))
    if (auto k = ChatKit::memoryKindFromRaw(*kindText)) kind = *k;

  auto embedder = co_await embedder_();
  std::optional<std::vector<float>> vector;
  // The vector can be absent even with an embedder. The model's id travels with it because vectors
  // from different models can't be compared.
  if (embedder) vector = co_await embedder->vector(*text);
  const std::optional<std::string> modelID = embedder ? std::optional(embedder->modelID) : std::nullopt;
  // Only the scope being written to is compared, so the same fact in one of the read scopes does
  // not count as a duplicate.
  auto known = memories_->items(std::vector{scope_});
  auto decision = ChatKit::MemoryDedupe::decide(*text, vector, known, modelID);
  auto shortIDOf = [&](const ChatKit::UUID& id) { return id.lowercaseString().substr(0, 8); };

  // Nothing was written here, so changed_ is not called.
  if (const auto* duplicate = std::get_if<ChatKit::MemoryDedupe::Duplicate>(&decision))
    co_return "Already saved as " + shortIDOf(duplicate->of) + ".";
  // The existing memory keeps its id, so an id the model saw earlier still works with forget().
  if (const auto* update = std::get_if<ChatKit::MemoryDedupe::Updates>(&decision)) {
    memories_->updateText(update->id, *text);
    if (vector && modelID) memories_->setEmbedding(update->id, *vector, *modelID);
    co_await changed_();
    co_return "Updated memory " + shortIDOf(update->id) + ".";
  }
  ChatKit::MemoryItem item(ChatKit::UUID::random(), scope_, kind, *text, std::nullopt, std::chrono::system_clock::now(),
                           std::nullopt, 0, false, vector, modelID);
  auto stored = memories_->add(item);
  co_await changed_();
  co_return "Saved as " + stored.shortID() + ".";
}

// Accepts the short or the full id and deletes only on exactly one match. Two memories that share
// a short id are refused like an unknown one; the full id still tells them apart.
conc::Task<std::string> MemoryToolProvider::forget(JSONValue::Object arguments) {
  const auto* given = stringArgument(arguments, "id");
  if (!given || given->empty()) throw ToolCallError("id is required.");
  // Ids are compared in lowercase, so "3F2A9C1D" finds 3f2a9c1d.
  auto wanted = OrvaneCore::TextUnits::lowercased(*given);
  std::vector<ChatKit::MemoryItem> matches;
  for (auto& item : memories_->items())
    if (item.shortID() == wanted || item.id.lowercaseString() == wanted) matches.push_back(std::move(item));
  if (matches.size() != 1) throw ToolCallError("No memory has the id " + *given + ".");
  memories_->remove(matches.front().id);
  co_await changed_();
  // The match is held in this vector, apart from the store, so its id can still be named after the
  // removal.
  co_return "Forgot " + matches.front().shortID() + ".";
}

// Only a query that is missing or not a string is refused here; an empty one is passed on to
// MemoryRecall.
conc::Task<std::string> MemoryToolProvider::recall(JSONValue::Object arguments) {
  const auto* query = stringArgument(arguments, "query");
  if (!query) throw ToolCallError("query is required.");
  std::vector<ChatKit::MemoryScope> scopes{scope_};
  // Keeps each scope once. With scope B and reads A and B, the list grows from B to B, A and is
  // sorted to A, B, the same whatever order the reads came in.
  for (const auto& s : reads_)
    if (std::find(scopes.begin(), scopes.end(), s) == scopes.end()) scopes.push_back(s);
  std::sort(scopes.begin(), scopes.end());

  auto embedder = co_await embedder_();
  auto result = co_await ChatKit::MemoryRecall::recall(*query, *memories_, scopes, recallBudget, std::move(embedder));
  if (result.items.empty()) co_return "Nothing saved matches.";
  std::vector<ChatKit::UUID> ids;
  std::string lines;
  for (const auto& item : result.items) {
    ids.push_back(item.id);
    // The break goes before each line but the first, so the reply has no trailing newline.
    if (!lines.empty()) lines += '\n';
    lines += item.shortID() + ": " + item.text;
  }
  try {
    memories_->markUsed(ids, std::chrono::system_clock::now());
  } catch (const std::exception&) {
    // The notes were found; a failed usage mark does not take them back.
  }
  co_return lines;
}

}  // namespace Orvane
