// Compaction inside a running chat turn: ahead of the first request when the
// prompt is about to overflow, or after the engine refused it as too long.
// The store writes of one compaction are one step of the chat store, so a
// failure leaves the chat as it was and the turn keeps writing into its
// placeholder.
#include <ChatKit/turn/TurnRunner.hpp>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <EngineKit/EngineClientError.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/turn/ChatOverflow.hpp>

namespace ChatKit {

// Weighs the stored history and the built request together. A false result changes nothing,
// neither in the store nor in the turn.
conc::Task<bool> TurnRunner::compactAhead() {
  std::vector<StoredMessage> stored;
  try {
    stored = store_.messages(thread_.id);
  } catch (const std::exception&) {
    co_return false;  // the request goes as built
  }
  // The messages this turn replaces stay in the store until the reply is done. Counted here, they
  // could set off a compaction for text that is about to go.
  std::erase_if(stored, [&](const StoredMessage& m) { return replacedIDs_.contains(m.id); });
  const std::int64_t estimate = ChatOverflow::estimatedTokens(stored, request_.messages);
  if (!ChatOverflow::shouldSummarise(estimate, session_.model_.request.contextLength, settings_.maxTokens) ||
      !ChatOverflow::hasOlderMessages(stored, userMessage_))
    co_return false;
  co_return co_await compactHistory(true, false);
}

conc::Task<bool> TurnRunner::compactOnOverflow(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const EngineKit::EngineClientError& e) {
    if (!e.isContextOverflow()) co_return false;
  } catch (...) {
    co_return false;
  }
  // With compacted_ set, the history is folded into excerpts at once, without asking the engine
  // for another summary.
  co_return co_await compactHistory(false, compacted_);
}

// Any failure, a cancellation included, comes back as empty text, and a half-read summary is
// dropped. The caller therefore has to check for cancellation itself.
conc::Task<std::string> TurnRunner::summary(const std::vector<StoredMessage>& older) {
  std::string gathered;
  try {
    auto stream = session_.client_->streamChat(
        ChatOverflow::summaryRequest(request_.model, older, session_.model_.request.contextLength));
    while (auto chunk = co_await stream.next()) gathered += chunk->content;
  } catch (...) {
    // No summary: the marker carries excerpts.
    gathered.clear();
  }
  co_return ChatOverflow::strippingThinking(gathered);
}

conc::Task<bool> TurnRunner::compactHistory(bool ahead, bool excerptsOnly) {
  std::vector<StoredMessage> messages;
  try {
    messages = store_.messages(thread_.id);
  } catch (const std::exception&) {
    co_return false;
  }
  auto plan = ChatOverflow::plan(messages, userMessage_, excerptsOnly ? 0 : 2);
  if (!plan) co_return false;
  // Folding nothing, or a lone earlier marker, into a new marker would gain no room, so the
  // compaction is given up. Two older messages, or one that is no marker, go on.
  if (excerptsOnly && plan->older.size() < 2 &&
      (plan->older.empty() || ChatOverflow::isCompactionMarker(plan->older.front())))
    co_return false;
  const auto covered = static_cast<std::int64_t>(plan->older.size());
  // Sent before the outcome is known: a cancellation or a failure further down returns false, and
  // no compacted update follows.
  yield(TurnUpdate::summarising(covered, ahead));

  // (No co_await inside a conditional expression: g++ 12 destroys its
  // temporaries early there.)
  std::string written;
  if (!excerptsOnly) written = co_await summary(plan->older);
  // A cancellation during the summary looks like an empty summary. Without this check a cancelled
  // turn would still write an excerpts marker to the store.
  if (co_await conc::isCancelled()) co_return false;
  const std::int64_t context = session_.model_.request.contextLength;
  const std::string content =
      written.empty() ? ChatOverflow::excerptsText(plan->older, context) : ChatOverflow::markerText(written, covered);

  // The history as it will stand, to rebuild the request from before
  // anything is written.
  const Date now = std::chrono::system_clock::now();
  StoredMessage marker(UUID::random(), thread_.id, 0, EngineKit::ChatRole::system, content, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, now);
  std::vector<StoredMessage> after;
  std::unordered_set<std::string> kept;
  // For a new reply, the messages before its placeholder stay, and of the later ones only the kept
  // markers. The old placeholder gives way to a new one below. A continued reply keeps the whole
  // list.
  if (!continued_) kept = ChatStore::keptMarkers(messages, assistant_.seq);
  for (const auto& m : messages)
    if (continued_ || m.seq < assistant_.seq || kept.contains(m.id.uuidString())) after.push_back(m);
  // The marker and the reply go behind both the last stored message and the current reply. If both
  // stand at 7, the marker gets 8 and the reply 9.
  std::int64_t next = std::max<std::int64_t>(messages.empty() ? 0 : messages.back().seq + 1, assistant_.seq + 1);
  marker.seq = next++;
  after.push_back(marker);
  std::unordered_set<UUID> foldedIDs;
  std::vector<UUID> folded;
  for (const auto& m : plan->older) {
    foldedIDs.insert(m.id);
    folded.push_back(m.id);
  }
  // Folded messages stay in the list and only point to the marker, matching the IDs handed to the
  // store in the write.
  for (auto& m : after)
    if (foldedIDs.contains(m.id)) m.compactedInto = marker.id.uuidString();

  StoredMessage reply = assistant_;
  // A new reply gets a fresh placeholder with a new ID, carrying over only the variants. A
  // continued one keeps its ID and text and just moves behind the marker.
  if (!continued_) {
    std::vector<MessagePart> parts;
    for (const auto& v : variants_) parts.push_back(MessagePart::variant(v));
    const auto& engine = session_.model_.engine;
    reply = StoredMessage(UUID::random(), thread_.id, next, EngineKit::ChatRole::assistant, "",
                          StoredMessage::encodeParts(parts), std::nullopt, std::nullopt, std::nullopt,
                          session_.model_.request.modelID.rawValue(), std::string(OrvaneCore::rawValue(engine.id)),
                          engine.version, now);
    after.push_back(reply);
  } else {
    auto at = std::find_if(after.begin(), after.end(), [&](const StoredMessage& m) { return m.id == reply.id; });
    if (at != after.end()) {
      StoredMessage moved = *at;
      after.erase(at);
      moved.seq = next;
      after.push_back(moved);
    }
  }

  ChatSession::RequestMessages rebuilt;
  try {
    rebuilt = session_.requestMessages(after, reply, continuingFlag_, replacedIDs_, thread_, webSearchAddition_);
  } catch (const std::exception&) {
    co_return false;
  }
  std::vector<MessagePart::Citation> citations;
  // Retrieval citations come first and web citations after them, the same order a search round
  // stores.
  if (!continued_) {
    citations = rebuilt.citations;
    citations.insert(citations.end(), webCitations_.begin(), webCitations_.end());
    if (!citations.empty()) reply.partsJSON = ChatStore::partsWithCitations(reply, citations);
  }

  CompactionWrite write{thread_.id, {}, {}, marker, std::move(folded), std::nullopt, std::nullopt};
  if (continued_)
    write.moved = reply.id;
  else
    write.reply = reply;
  std::optional<CompactionResult> stored;
  try {
    // The placeholder's old position is passed along only for a new reply. The turn's own members
    // are untouched up to here, so a failed write leaves them matching the store.
    stored = store_.compact(std::move(write), continued_ ? std::nullopt : std::optional<std::int64_t>(assistant_.seq));
  } catch (const std::exception&) {
    co_return false;
  }

  if (continued_) {
    assistant_.seq = stored->movedSeq.value_or(assistant_.seq);
    request_.messages = std::move(rebuilt.messages);
  } else {
    // From here on the turn writes into the new placeholder, whose ID differs from the old one.
    assistant_ = *stored->reply;
    retrievalCitations_ = std::move(rebuilt.citations);
    request_.messages = std::move(rebuilt.messages);
    // The rebuilt history comes from stored messages, which lack the tool calls and results of
    // earlier search rounds. They go last because the next round cuts extraCount_ messages off the
    // end.
    request_.messages.insert(request_.messages.end(), extraMessages_.begin(), extraMessages_.end());
  }
  ChatOverflow::Outcome outcome{covered, static_cast<std::int64_t>(plan->kept.size()),
                                ChatOverflow::estimatedTokens(request_.messages), !written.empty()};
  yield(TurnUpdate::compacted(outcome));
  yield(TurnUpdate::started(userMessage_, assistant_));
  co_return true;
}

}  // namespace ChatKit
