/*
 * Each turn operation returns a stream whose task reads the thread, brings the stored messages
 * into the state the turn needs and ends in runTurn, which leaves the rest to a TurnRunner.
 * Because the store is first read inside the task, a missing thread or message shows up there and
 * not in the call itself. requestMessages rebuilds the prompt from the stored messages, putting a
 * marker's text where the messages folded into it stood. Titles and follow-up questions run as
 * separate coroutines that hold their own copies of what they need from the session.
 */
#include <ChatKit/turn/ChatSession.hpp>

#include <algorithm>
#include <map>
#include <utility>

#include <EngineKit/EngineClient.hpp>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/ChatStoreError.hpp>
#include <ChatKit/jobs/ChatTitler.hpp>
#include <ChatKit/jobs/FollowUpSuggester.hpp>
#include <ChatKit/turn/ChatOverflow.hpp>
#include <ChatKit/turn/TurnRunner.hpp>

namespace ChatKit {

namespace {

bool isMarker(const StoredMessage& m) { return ChatOverflow::isCompactionMarker(m); }

// An empty id counts as not folded, just like a missing one.
bool isFolded(const StoredMessage& m) { return m.compactedInto && !m.compactedInto->empty(); }

// Identifiers are compared in their standard (upper-case) text.
std::string markerKey(const std::string& text) {
  // A link written in lower case thus still finds its marker; text that is no UUID is compared as
  // it stands.
  if (auto id = UUID::parse(text)) return id->uuidString();
  return text;
}

// The session's thread as stored; a thread deleted meanwhile ends the turn.
ChatThread storedThread(ChatStore& store, const UUID& id) {
  auto thread = store.thread(id);
  if (!thread) throw ChatStoreError::threadNotFound(id);
  return std::move(*thread);
}

}  // namespace

ChatSession::ChatSession(UUID threadID, EngineKit::LoadedModel model, ChatStore& store,
                         std::shared_ptr<const EngineKit::ChatEngine> client, Options options)
    : threadID_(threadID),
      model_(std::move(model)),
      store_(&store),
      client_(std::move(client)),
      options_(std::move(options)) {
  // Built from the member, because the parameter `model` has already been moved from.
  if (!client_) client_ = std::make_shared<EngineKit::EngineClient>(model_);
  options_.summarisesAhead = options_.summarisesAhead && options_.summarisesOnOverflow;
  if (options_.systemAddition && options_.systemAddition->empty()) options_.systemAddition.reset();
}

conc::Clock& ChatSession::clock() const { return options_.clock ? *options_.clock : conc::systemClock(); }

conc::Executor& ChatSession::executor() const {
  return options_.executor ? *options_.executor : conc::globalExecutor();
}

std::string ChatSession::provisionalTitle(std::string_view text) { return ChatTitler::provisionalTitle(text); }

TurnStream ChatSession::send(std::string text, std::vector<StoredAttachment> attachments,
                             GenerationSettings settings) const {
  // The task can still be running when this session value is gone, so it works on a copy. The copy
  // shares the client and points at the same store.
  ChatSession session = *this;
  return TurnStream::start(
      [session, text = std::move(text), attachments = std::move(attachments),
       settings = std::move(settings)](TurnStream::Continuation continuation) -> conc::Task<void> {
        ChatStore& store = *session.store_;
        ChatThread thread = storedThread(store, session.threadID_);
        // Must be read before the append below, after which the thread is no longer empty.
        const bool firstMessage = store.messages(session.threadID_).empty();

        std::vector<MessagePart> parts;
        for (const auto& a : attachments) parts.emplace_back(a);
        // Stored before the turn starts, since runTurn expects a user message that is already in
        // the store.
        StoredMessage user = store.appendMessage(EngineKit::ChatRole::user, text, session.threadID_,
                                                 session.model_.request.modelID.rawValue(), std::nullopt, parts);

        if (firstMessage && thread.title == ChatThread::defaultTitle) {
          std::string_view source = text;
          // A message of attachments alone takes its title from the first file's name.
          if (text.empty() && !attachments.empty()) source = attachments.front().filename;
          store.renameThread(session.threadID_, provisionalTitle(source));
        }
        co_await session.runTurn(std::move(user), std::move(thread), settings, continuation, {}, std::nullopt, {});
      },
      executor());
}

namespace {

// Searches from the end and gives null when there is no user message. The result points into
// `messages`, so that vector must stay alive and unchanged while it is used.
const StoredMessage* newestUser(const std::vector<StoredMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == EngineKit::ChatRole::user) return &*it;
  return nullptr;
}

}  // namespace

TurnStream ChatSession::continueReply(GenerationSettings settings) const {
  ChatSession session = *this;
  return TurnStream::start(
      [session, settings = std::move(settings)](TurnStream::Continuation continuation) -> conc::Task<void> {
        ChatStore& store = *session.store_;
        ChatThread thread = storedThread(store, session.threadID_);
        const auto messages = store.messages(session.threadID_);
        const StoredMessage* reply = nullptr;
        // Stops at the first message from the end that is no marker. A user message or system note
        // standing last is therefore caught by the role check below and not passed over in search
        // of an older reply.
        for (auto it = messages.rbegin(); it != messages.rend() && !reply; ++it)
          if (!isMarker(*it)) reply = &*it;
        if (!reply || reply->role != EngineKit::ChatRole::assistant || reply->content.empty() ||
            !reply->toolCalls().empty())
          throw ChatStoreError::messageNotFound(session.threadID_);
        const StoredMessage* user = newestUser(messages);
        if (!user) throw ChatStoreError::messageNotFound(session.threadID_);
        co_await session.runTurn(*user, std::move(thread), settings, continuation, {}, *reply, {});
      },
      executor());
}

TurnStream ChatSession::regenerate(GenerationSettings settings) const {
  ChatSession session = *this;
  return TurnStream::start(
      [session, settings = std::move(settings)](TurnStream::Continuation continuation) -> conc::Task<void> {
        ChatStore& store = *session.store_;
        ChatThread thread = storedThread(store, session.threadID_);
        const auto messages = store.messages(session.threadID_);
        const StoredMessage* user = newestUser(messages);
        if (!user) throw ChatStoreError::messageNotFound(session.threadID_);

        std::vector<const StoredMessage*> answers;
        for (const auto& m : messages)
          if (m.seq > user->seq && !isMarker(m)) answers.push_back(&m);
        std::vector<MessagePart::Variant> variants;
        // Variants are carried over only from a single answer. With the user message at seq 7, a
        // reply at 8 and a marker at 9, there is one answer and it is kept; with replies at both 8
        // and 9, neither becomes a variant.
        if (answers.size() == 1) variants = answers.front()->variantsForRegeneration();

        // seq + 1 is the first position to be replaced, so the user message itself is out of
        // reach. A marker that is not among the kept ones is replaced like a reply. Nothing is
        // deleted here: the list is handed on with the turn.
        const auto kept = ChatStore::keptMarkers(messages, user->seq + 1);
        std::vector<StoredMessage> replaced;
        for (const auto& m : messages)
          if (m.seq > user->seq && !kept.contains(m.id.uuidString())) replaced.push_back(m);
        co_await session.runTurn(*user, std::move(thread), settings, continuation, std::move(variants), std::nullopt,
                                 std::move(replaced));
      },
      executor());
}

TurnStream ChatSession::edit(UUID messageID, std::string text, GenerationSettings settings) const {
  ChatSession session = *this;
  return TurnStream::start(
      [session, messageID, text = std::move(text),
       settings = std::move(settings)](TurnStream::Continuation continuation) -> conc::Task<void> {
        ChatStore& store = *session.store_;
        ChatThread thread = storedThread(store, session.threadID_);
        const auto messages = store.messages(session.threadID_);
        auto found =
            std::find_if(messages.begin(), messages.end(), [&](const StoredMessage& m) { return m.id == messageID; });
        // The id of a reply or a system note is treated like an unknown one, before anything in
        // the store has changed.
        if (found == messages.end() || found->role != EngineKit::ChatRole::user)
          throw ChatStoreError::messageNotFound(messageID);
        StoredMessage message = *found;
        // Deletion starts behind the edited message, which keeps its id and its place in the
        // thread and only gets new text in the next step.
        store.deleteMessages(session.threadID_, message.seq + 1);
        store.finishMessage(message.id, session.threadID_, text, std::nullopt);
        // This copy was taken before the store was written, so it needs the new text too;
        // otherwise the turn would be handed the old wording.
        message.content = text;
        co_await session.runTurn(std::move(message), std::move(thread), settings, continuation, {}, std::nullopt, {});
      },
      executor());
}

conc::Task<void> ChatSession::runTurn(StoredMessage userMessage, ChatThread thread, GenerationSettings settings,
                                      TurnStream::Continuation continuation, std::vector<MessagePart::Variant> variants,
                                      std::optional<StoredMessage> continuing,
                                      std::vector<StoredMessage> replaced) const {
  // The runner lives in this coroutine's frame. Awaiting run() keeps it alive until the turn is
  // over; returning its task from a plain function would destroy the runner first.
  TurnRunner runner(*this, std::move(userMessage), std::move(thread), std::move(settings), std::move(continuation),
                    std::move(variants), std::move(continuing), std::move(replaced));
  co_await runner.run();
}

namespace {

// The parameters are copies kept in the coroutine, so the job outlives the
// session value that started it.
conc::Task<std::optional<std::string>> titleJob(ChatStore* store, UUID threadID,
                                                std::shared_ptr<const EngineKit::ChatEngine> engine, std::string model,
                                                bool sharesChatModel) {
  // The shared pointer in this frame keeps the engine alive while the titler works on a plain
  // reference to it. The store is only a bare pointer and gets no such hold.
  co_return co_await ChatTitler::writeTitle(*store, threadID, *engine, std::move(model), sharesChatModel);
}

conc::Task<std::vector<std::string>> followUpJob(ChatStore* store, UUID threadID,
                                                 std::shared_ptr<const EngineKit::ChatEngine> engine,
                                                 std::string model) {
  co_return co_await FollowUpSuggester::suggest(*store, threadID, *engine, std::move(model));
}

}  // namespace

// A plain function and not a coroutine: it copies what the job needs out of the session and
// returns the task, so the task doesn't refer to `this`. Making it a coroutine would tie the job
// to the session's lifetime.
conc::Task<std::optional<std::string>> ChatSession::writeTitle(std::shared_ptr<const EngineKit::ChatEngine> engine,
                                                               std::string model, bool sharesChatModel) const {
  return titleJob(store_, threadID_, std::move(engine), std::move(model), sharesChatModel);
}

conc::Task<std::optional<std::string>> ChatSession::writeTitle() const {
  return titleJob(store_, threadID_, client_, model_.modelID().rawValue(), true);
}

conc::Task<std::vector<std::string>> ChatSession::suggestFollowUps(std::shared_ptr<const EngineKit::ChatEngine> engine,
                                                                   std::string model) const {
  return followUpJob(store_, threadID_, std::move(engine), std::move(model));
}

// A budget of 10000 gives 5000, 4000 gives 2000, and 3000 gives 2000 as well. The other fields
// keep their defaults, so nothing else of the session's retrieval carries over.
RetrievalContext ChatSession::earlierRetrieval(const RetrievalContext& session, std::optional<std::string> question) {
  RetrievalContext out;
  out.budgetCharacters = session.budgetCharacters < 4000 ? 2000 : session.budgetCharacters / 2;
  out.question = std::move(question);
  return out;
}

ChatSession::RequestMessages ChatSession::requestMessages(const StoredMessage& assistant, bool continuing,
                                                          const std::set<UUID>& excluding, const ChatThread& thread,
                                                          const std::optional<std::string>& extraSystemText) const {
  return requestMessages(store_->messages(threadID_), assistant, continuing, excluding, thread, extraSystemText);
}

// Filters the messages into `history`, joins the system text, indexes the live markers and then
// walks the history once in order. `stored` is taken by value so that its messages can be moved
// out.
ChatSession::RequestMessages ChatSession::requestMessages(std::vector<StoredMessage> stored,
                                                          const StoredMessage& assistant, bool continuing,
                                                          const std::set<UUID>& excluding, const ChatThread& thread,
                                                          const std::optional<std::string>& extraSystemText) const {
  std::vector<StoredMessage> history;
  for (auto& m : stored) {
    // When continuing, `assistant` is the reply to be continued, and the engine needs to see it;
    // otherwise it is the placeholder of the reply about to be written.
    if (!continuing && m.id == assistant.id) continue;
    if (excluding.contains(m.id)) continue;
    history.push_back(std::move(m));
  }

  RequestMessages out;
  std::string system;
  // The parts go into one system message in this order, with a blank line between them. Skipping
  // unset and empty ones avoids stray blank lines, and if none is left no system message is added.
  for (const auto* part : {&thread.systemPrompt, &options_.systemAddition, &extraSystemText}) {
    if (!*part || (*part)->empty()) continue;
    if (!system.empty()) system += "\n\n";
    system += **part;
  }
  if (!system.empty()) out.messages.emplace_back(EngineKit::ChatRole::system, std::move(system));

  // This pointer and the marker table below point into `history`, which must not change from here
  // on.
  const StoredMessage* lastUser = nullptr;
  for (const auto& m : history)
    if (m.role == EngineKit::ChatRole::user && !isFolded(m)) lastUser = &m;

  // Both sides of the later lookup are in UUID text form: uuidString() here, markerKey() for the
  // link stored in a message.
  std::set<std::string> excludedKeys;
  for (const auto& id : excluding) excludedKeys.insert(id.uuidString());
  std::map<std::string, const StoredMessage*> markers;
  // Only markers that are not folded themselves are listed, so a summary that a newer one has
  // taken in can't be placed through its old messages.
  for (const auto& m : history)
    if (!isFolded(m) && isMarker(m)) markers.try_emplace(m.id.uuidString(), &m);

  std::optional<RetrievalContext> earlier;
  if (options_.retrieval)
    earlier =
        earlierRetrieval(*options_.retrieval, lastUser ? std::optional<std::string>(lastUser->content) : std::nullopt);

  // A marker is sent once, at its first folded message or at its own position, whichever comes
  // first. If messages 1 to 4 are folded into a marker at 6 and 5 was kept, the request holds the
  // marker, then 5; on reaching 6, the key is already placed.
  std::set<std::string> placed;
  auto place = [&](const std::string& key, const StoredMessage& marker) {
    if (placed.insert(key).second) out.messages.emplace_back(EngineKit::ChatRole::system, marker.content);
  };
  for (const auto& m : history) {
    // A message folded into an excluded marker counts as unfolded here and is sent in its own
    // words, since the summary that stood for it is left out.
    const bool folded = isFolded(m) && !excludedKeys.contains(markerKey(*m.compactedInto));
    if (folded) {
      auto found = markers.find(markerKey(*m.compactedInto));
      // With no live marker for the link, the message is dropped without a substitute. Say 1 and 2
      // are folded into A, and A and 3 into B: 1 and 2 find no A in the table and add nothing, and
      // B is placed on reaching 3 or A, whichever comes first.
      if (found != markers.end()) place(found->first, *found->second);
      continue;
    }
    // Markers are the only stored system messages that get through; other notes end here.
    if (m.role == EngineKit::ChatRole::system) {
      if (isMarker(m)) place(m.id.uuidString(), m);
      continue;
    }
    if (m.role == EngineKit::ChatRole::assistant && m.content.empty()) continue;
    // Comparing addresses picks out exactly one message for the session's full retrieval, even if
    // an earlier one has the same text. Replies and older questions get the reduced one, and
    // without retrieval in the options both are empty.
    auto converted = store_->engineMessage(m, &m == lastUser ? options_.retrieval : earlier);
    out.messages.push_back(std::move(converted.message));
    out.citations.insert(out.citations.end(), converted.citations.begin(), converted.citations.end());
  }
  // Sent as a user message after the unfinished reply, and only in the request: nothing is stored
  // here.
  if (continuing) out.messages.emplace_back(EngineKit::ChatRole::user, std::string(continuationPrompt));
  return out;
}

}  // namespace ChatKit
