// Three small duties that keep the session's settings and file lists current:
// the shell mode stored with the session, the project's file list for the
// composer's completion, and removing copies of given files that nothing
// refers to any more.
#include <Orvane/agent/AgentController.hpp>

#include <set>

#include <AgentKit/files/FileIndex.hpp>
#include <ChatKit/store/ChatStore.hpp>

#include <Orvane/state/StoreCalls.hpp>

namespace Orvane {

namespace {

// The walk stops at the limit; the list comes back sorted.
conc::Task<std::vector<std::string>> walkProject(AgentKit::ProjectRoot root, std::int64_t limit) {
  co_await conc::hopTo(conc::globalExecutor());
  AgentKit::FileIndex index(std::move(root));
  co_return index.refresh(limit);
}

}  // namespace

void AgentController::setShellMode(std::optional<AgentKit::ShellMode> mode, bool restricted) {
  auto chosen = mode.value_or(AgentKit::ShellMode::ask);
  if (restricted && chosen != AgentKit::ShellMode::off) chosen = AgentKit::ShellMode::ask;
  if (shellMode() != chosen) shellMode.set(chosen);
  auto record = session();
  record.shellMode = std::string(OrvaneCore::rawValue(chosen));
  session.set(std::move(record));
  // Through the ordered saves: an older record never lands over a newer one.
  saveSession();
}

conc::Task<void> AgentController::refreshProjectFiles() {
  const auto self = shared_from_this();
  // Loads may overlap (a refresh pressed while one runs): only the most
  // recently started one stores its list, so an older walk that ends last
  // never replaces a newer list.
  const auto load = ++projectFilesLoads_;
  auto walking = walkProject(root, maxProjectFiles);
  auto paths = co_await walking;
  if (load != projectFilesLoads_) co_return;
  if (projectFiles() != paths) projectFiles.set(std::move(paths));
}

conc::Task<std::vector<std::string>> AgentController::cleanUpGivenFiles() {
  const auto self = shared_from_this();
  if (given.files().empty()) co_return std::vector<std::string>{};
  const auto thread = threadID;
  std::vector<ChatKit::StoredMessage> messages;
  try {
    auto reading = onChatStore(store, [thread](ChatKit::ChatStore& s) { return s.messages(thread); });
    messages = co_await reading;
  } catch (...) {
    co_return std::vector<std::string>{};  // unknown references: keep every copy
  }
  std::set<std::string> referenced;
  auto collect = [&](std::string_view text) {
    for (auto& name : AgentKit::GivenFiles::referencedNames(text)) referenced.insert(std::move(name));
  };
  for (const auto& message : messages) {
    if (message.role == EngineKit::ChatRole::user) collect(message.content);
  }
  for (const auto& text : queuedMessages()) collect(text);
  const auto cutoff = std::chrono::system_clock::now() - givenFileAge;
  co_return given.prune(referenced, cutoff);
}

}  // namespace Orvane
