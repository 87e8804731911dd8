// Web search rounds in a chat turn: the tool offered with its system-prompt
// paragraph, the calls gathered from the stream, and each round that answers
// them with search results and sends the conversation again.
#include <ChatKit/turn/TurnRunner.hpp>

#include <algorithm>
#include <chrono>

#include <conc/Task.hpp>

#include <ChatKit/store/ChatStore.hpp>

namespace ChatKit {

std::string TurnRunner::unknownToolText(std::string_view name) {
  return "There is no tool named " + std::string(name) + ". Only web_search is available.";
}

void TurnRunner::offerWebSearch() {
  const auto& web = session_.options_.webSearch;
  webSearchOffered_ = !continued_ && !settings_.responseFormat && web && web->search;
  if (!webSearchOffered_) return;
  webSearch_ = *web;
  webSearchAddition_ = ChatWebSearch::systemAddition(std::chrono::system_clock::now());
}

void TurnRunner::gatherToolCalls(const EngineKit::ChatChunk& chunk) {
  ChatWebSearch::mergeToolCallDeltas(chunk.toolCalls, pendingCalls_);
}

bool TurnRunner::roundDue() const {
  if (pendingCalls_.empty()) return false;
  // Compared as a difference, so that no limit overflows.
  return rounds_ - std::max<std::int64_t>(webSearch_->maxRounds, 0) < roundsPastLimit;
}

conc::Task<void> TurnRunner::searchRound() {
  const auto calls = ChatWebSearch::assembleToolCalls(pendingCalls_);
  pendingCalls_ = {};
  const std::int64_t round = rounds_ + 1;

  // What the model wrote before its calls goes back to it with them; the
  // stored reply is the text of the stream that answers.
  extraMessages_.emplace_back(EngineKit::ChatRole::assistant, replyText_, calls);
  replyText_.clear();

  for (const auto& call : calls) {
    if (co_await conc::isCancelled()) continue;
    const std::string& name = call.function.name;
    std::optional<std::string> query;
    if (name == ChatWebSearch::toolName) query = ChatWebSearch::query(call.function.arguments);
    std::string text;
    if (query) {
      yield(TurnUpdate::searching(*query));
      ChatWebSearch::Result result = co_await webSearch_->search(*query);
      const auto added = ChatWebSearch::citations(result.hits, webCitations_);
      webCitations_.insert(webCitations_.end(), added.begin(), added.end());
      // Page text is the model's to read, never ours to interpret.
      text = std::move(result.text);
    } else {
      text = name == ChatWebSearch::toolName ? std::string(missingQueryText) : unknownToolText(name);
    }
    extraMessages_.emplace_back(EngineKit::ChatRole::tool, std::move(text), std::nullopt, call.id, name);
  }
  if (co_await conc::isCancelled()) throw conc::CancellationError{};

  if (!webCitations_.empty()) {
    std::vector<MessagePart::Citation> all = retrievalCitations_;
    all.insert(all.end(), webCitations_.begin(), webCitations_.end());
    assistant_.partsJSON = store_.setCitations(all, assistant_);
  }

  request_.messages.resize(request_.messages.size() - static_cast<std::size_t>(extraCount_));
  request_.messages.insert(request_.messages.end(), extraMessages_.begin(), extraMessages_.end());
  extraCount_ = static_cast<std::int64_t>(extraMessages_.size());

  if (round >= webSearch_->maxRounds) request_.tools.reset();
  rounds_ = round;
  resetRunawayGuards(true, true);
  finishReason_.reset();
  yieldTexts();
}

}  // namespace ChatKit
