/*
 * Builds the prompt for a chat title, cleans the model's answer and stores the result while the
 * chat still has its provisional name. writeTitle drives the rest: it picks the first exchange,
 * checks with isProvisional that nobody has named the thread, streams the answer to request and
 * passes the text through clean. The title it saw at the start is handed back to the store with
 * the new one, which ties the rename to that old title. provisionalTitle and clean share one
 * shortening rule.
 */
#include <ChatKit/jobs/ChatTitler.hpp>

#include <algorithm>
#include <vector>

#include <OrvaneCore/richtext/ReasoningBlocks.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/jobs/SmallModelJob.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/records/ChatThread.hpp>

namespace ChatKit::ChatTitler {
namespace {

namespace TU = OrvaneCore::TextUnits;

constexpr std::string_view promptIntro =
    "Write a title of 3 to 6 words for the conversation below. Use the conversation's language. Reply with the "
    "title only: no quotes, no full stop, no explanation.\n\nUser: ";

constexpr std::u32string_view decoration = U"\"'`*_#\u201C\u201D\u2018\u2019\u00AB\u00BB ";

// Only `text` is lowered, so a prefix must be given in lower case: "Title: Rome" matches "title:",
// while a prefix of "Title:" could never match.
bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// The first `maxLength` characters, cut before the last space among
// them when there is one, followed by an ellipsis.
std::string shortened(std::string_view text) {
  auto chars = TU::characters(text);
  if (chars.size() <= maxLength) return std::string(text);
  std::size_t end = maxLength;
  // Searches backwards from index 59. If the last space is at index 54, characters 0 to 53 stay
  // and the ellipsis follows; without a space all 60 stay, which makes 61 characters with the
  // ellipsis.
  for (std::size_t i = maxLength; i-- > 0;)
    if (chars[i] == " ") {
      end = i;
      break;
    }
  std::string out;
  for (std::size_t i = 0; i < end; ++i) out += chars[i];
  return out + "\u2026";
}

}  // namespace

EngineKit::ChatRequest request(const std::string& model, std::string_view user, std::string_view assistant) {
  std::string prompt = std::string(promptIntro) + std::string(TU::leadingCharacters(user, promptUserCharacters)) +
                       "\n\nAssistant: " + std::string(TU::leadingCharacters(assistant, promptAssistantCharacters));
  return SmallModelJob::request(model, {EngineKit::ChatMessage(EngineKit::ChatRole::user, std::move(prompt))}, 0.2, 48);
}

std::optional<std::string> clean(std::string_view reply) {
  const std::string text = OrvaneCore::withoutReasoning(reply);

  std::optional<std::string> line;
  for (const auto piece : TU::nonEmptyLines(text)) {
    std::string t = SmallModelJob::trimmed(piece, U"");
    if (!t.empty()) {
      line = std::move(t);
      break;
    }
  }
  if (!line) return std::nullopt;

  // The blank after a label stays behind, as in " Rome" from "Title: Rome", and goes with the
  // trimming below.
  for (std::string_view label : {"title:", "**title:**", "**title**:", "# "})
    if (startsWithIgnoringASCIICase(*line, label)) line->erase(0, label.size());

  std::string title = SmallModelJob::trimmed(*line, decoration);
  for (;;) {
    auto chars = TU::characters(title);
    if (chars.empty()) break;
    std::string_view last = chars.back();
    if (last == "." || last == "\u3002" || last == ":" || last == ";" || last == ",")
      title.erase(title.size() - last.size());
    else
      break;
  }
  // A second trim is needed because removing punctuation can expose decoration. In "Trip to Rome".
  // with the stop outside, the closing quote is reachable only once the stop is gone.
  title = SmallModelJob::trimmed(title, decoration);

  // Titles of 61 to 80 characters are shortened below; longer ones are rejected, as are those of
  // more than 12 words.
  if (title.empty() || TU::characters(title).size() > maxCleanedCharacters) return std::nullopt;
  if (SmallModelJob::words(title) > maxCleanedWords) return std::nullopt;
  return shortened(title);
}

std::string provisionalTitle(std::string_view firstMessage) {
  const auto pieces = TU::nonEmptyLines(firstMessage);
  std::string title = SmallModelJob::trimmed(pieces.empty() ? firstMessage : pieces.front(), U"");
  if (title.empty()) return std::string(ChatThread::defaultTitle);
  return shortened(title);
}

// Computes the provisional title afresh and compares, so a change to provisionalTitle makes titles
// stored under the old rule look like names somebody chose.
bool isProvisional(std::string_view title, std::string_view firstMessage) {
  return title == ChatThread::defaultTitle || title == provisionalTitle(firstMessage);
}

// The coroutine holds `store` and `client` by reference, so both must outlive the task; `model` is
// its own copy.
conc::Task<std::optional<std::string>> writeTitle(ChatStore& store, UUID threadID, const EngineKit::ChatEngine& client,
                                                  std::string model, bool sharesChatModel) {
  std::vector<StoredMessage> exchange;
  for (auto& m : store.messages(threadID))
    if (m.role == EngineKit::ChatRole::user || m.role == EngineKit::ChatRole::assistant)
      exchange.push_back(std::move(m));

  // With four messages, a shared model gives up, while a separate one still titles the chat from
  // the first two.
  if (sharesChatModel ? exchange.size() != 2 : exchange.size() < 2) co_return std::nullopt;
  const StoredMessage& user = exchange[0];
  const StoredMessage& reply = exchange[1];
  if (user.role != EngineKit::ChatRole::user || reply.role != EngineKit::ChatRole::assistant) co_return std::nullopt;
  if (user.content.empty() || reply.content.empty()) co_return std::nullopt;
  if (sharesChatModel && TU::characters(user.content).size() + TU::characters(reply.content).size() > sharedModelLimit)
    co_return std::nullopt;

  auto thread = store.thread(threadID);
  if (!thread) co_return std::nullopt;
  // This title is kept across the wait for the model, because the rename at the end applies only
  // if the thread still has it.
  std::string placeholder = thread->title;
  if (!isProvisional(placeholder, user.content)) co_return std::nullopt;

  std::string answer;
  auto stream = client.streamChat(request(model, user.content, reply.content));
  while (auto chunk = co_await stream.next()) answer += chunk->content;

  auto title = clean(answer);
  if (!title) co_return std::nullopt;
  // The user may have renamed or deleted the chat while the model answered.
  if (!store.renameThreadIfTitled(threadID, placeholder, *title)) co_return std::nullopt;
  co_return title;
}

}  // namespace ChatKit::ChatTitler
