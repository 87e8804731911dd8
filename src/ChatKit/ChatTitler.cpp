#include <ChatKit/ChatTitler.hpp>

#include <algorithm>
#include <map>
#include <vector>

#include <OrvaneCore/TextUnits.hpp>

#include <ChatKit/ChatStore.hpp>
#include <ChatKit/ChatThread.hpp>

namespace ChatKit::ChatTitler {
namespace {

namespace TU = OrvaneCore::TextUnits;

constexpr std::string_view promptIntro =
    "Write a title of 3 to 6 words for the conversation below. Use the conversation's language. Reply with the "
    "title only: no quotes, no full stop, no explanation.\n\nUser: ";

std::string prefixCharacters(std::string_view text, std::size_t count) {
  auto chars = TU::characters(text);
  if (chars.size() <= count) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += chars[i];
  return out;
}

bool isNewline(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Tab and the space separators: whitespace that does not break lines.
bool isLineSpace(char32_t c) { return TU::isWhiteSpace(c) && !isNewline(c); }

bool characterIn(std::string_view character, bool (*test)(char32_t)) {
  auto cps = TU::codePoints(character);
  return cps.size() == 1 && test(cps[0]);
}

// Splits at line breaks (a CR LF pair is one character), dropping empty pieces.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (auto ch : TU::characters(text)) {
    char32_t first = TU::firstCodePoint(ch);
    if (isNewline(first)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += ch;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

template <class Pred>
std::string trimmed(std::string_view text, Pred drop) {
  auto chars = TU::characters(text);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && drop(chars[begin])) ++begin;
  while (end > begin && drop(chars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out += chars[i];
  return out;
}

bool isTrimmedDecoration(std::string_view ch) {
  static const std::u32string decoration = U"\"'`*_#\u201C\u201D\u2018\u2019\u00AB\u00BB ";
  auto cps = TU::codePoints(ch);
  if (cps.size() != 1) return false;
  return decoration.find(cps[0]) != std::u32string::npos || isLineSpace(cps[0]);
}

bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// The first `maxTitleCharacters` characters, cut before the last space among
// them when there is one, followed by an ellipsis.
std::string shortened(std::string_view text) {
  auto chars = TU::characters(text);
  if (chars.size() <= maxTitleCharacters) return std::string(text);
  std::size_t end = maxTitleCharacters;
  for (std::size_t i = maxTitleCharacters; i-- > 0;)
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
  std::string prompt = std::string(promptIntro) + prefixCharacters(user, promptUserCharacters) +
                       "\n\nAssistant: " + prefixCharacters(assistant, promptAssistantCharacters);
  std::map<std::string, EngineKit::JSONValue> kwargs{{"enable_thinking", EngineKit::JSONValue(false)}};
  return EngineKit::ChatRequest(model, {EngineKit::ChatMessage(EngineKit::ChatRole::user, std::move(prompt))}, 0.2,
                                std::nullopt, 48, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::move(kwargs));
}

std::optional<std::string> clean(std::string_view reply) {
  std::string text(reply);
  for (;;) {
    auto open = text.find("<think>");
    if (open == std::string::npos) break;
    auto close = text.find("</think>", open);
    if (close == std::string::npos) {
      text.erase(open);
      break;
    }
    text.erase(open, close + std::string_view("</think>").size() - open);
  }

  std::optional<std::string> line;
  for (const auto& piece : lines(text)) {
    std::string t = trimmed(piece, [](std::string_view ch) { return characterIn(ch, isLineSpace); });
    if (!t.empty()) {
      line = std::move(t);
      break;
    }
  }
  if (!line) return std::nullopt;

  for (std::string_view label : {"title:", "**title:**", "**title**:", "# "})
    if (startsWithIgnoringASCIICase(*line, label)) line->erase(0, label.size());

  std::string title = trimmed(*line, isTrimmedDecoration);
  for (;;) {
    auto chars = TU::characters(title);
    if (chars.empty()) break;
    std::string_view last = chars.back();
    if (last == "." || last == "\u3002" || last == ":" || last == ";" || last == ",")
      title.erase(title.size() - last.size());
    else
      break;
  }
  title = trimmed(title, isTrimmedDecoration);

  if (title.empty() || TU::characters(title).size() > maxCleanedCharacters) return std::nullopt;
  std::size_t words = 0;
  bool inWord = false;
  for (char c : title) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  if (words > maxCleanedWords) return std::nullopt;
  return shortened(title);
}

std::string provisionalTitle(std::string_view firstMessage) {
  auto pieces = lines(firstMessage);
  std::string first = pieces.empty() ? std::string(firstMessage) : pieces.front();
  std::string title = trimmed(first, [](std::string_view ch) { return characterIn(ch, TU::isWhiteSpace); });
  if (title.empty()) return std::string(ChatThread::defaultTitle);
  return shortened(title);
}

bool isPlaceholder(std::string_view title, std::string_view firstMessage) {
  return title == ChatThread::defaultTitle || title == provisionalTitle(firstMessage);
}

conc::Task<std::optional<std::string>> writeTitle(ChatStore& store, UUID threadID, const EngineKit::ChatEngine& client,
                                                  std::string model, bool sharesChatModel) {
  std::vector<StoredMessage> exchange;
  for (auto& m : store.messages(threadID))
    if (m.role == EngineKit::ChatRole::user || m.role == EngineKit::ChatRole::assistant)
      exchange.push_back(std::move(m));

  if (sharesChatModel ? exchange.size() != 2 : exchange.size() < 2) co_return std::nullopt;
  const StoredMessage& user = exchange[0];
  const StoredMessage& reply = exchange[1];
  if (user.role != EngineKit::ChatRole::user || reply.role != EngineKit::ChatRole::assistant) co_return std::nullopt;
  if (user.content.empty() || reply.content.empty()) co_return std::nullopt;
  if (sharesChatModel &&
      TU::characters(user.content).size() + TU::characters(reply.content).size() > sharedModelCharacterBudget)
    co_return std::nullopt;

  auto thread = store.thread(threadID);
  if (!thread) co_return std::nullopt;
  std::string placeholder = thread->title;
  if (!isPlaceholder(placeholder, user.content)) co_return std::nullopt;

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
