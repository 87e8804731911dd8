/*
 * Turns the bytes of a chat export into a list of chats, or throws a ChatImportError that tells
 * what is wrong. Control runs one way: importFile reads the file and hands its bytes to
 * importData, which parses them and lets detectAndRead pick a reader by the keys it finds. The
 * readers return optional chats, and fromChats drops the empty ones and refuses a result without
 * chats. makeChat holds the shared rules for title, date and system prompt. Nothing is kept
 * between calls.
 */
#include <ChatKit/import/ChatImporter.hpp>

#include <system_error>

#include <jsontext/Parse.hpp>
#include <nlohmann/json.hpp>
#include <sys/ChosenFile.hpp>
#include <textcoding/UTF8.hpp>

#include <ChatKit/export/ChatExporter.hpp>
#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/jobs/ChatTitler.hpp>
#include <ChatKit/import/ImportJSON.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit {

namespace fs = std::filesystem;
namespace TU = OrvaneCore::TextUnits;
using JSON = ChatImporter::JSON;

ChatImportError ChatImportError::damagedJSON(std::string problem, std::size_t byte) {
  ChatImportError error(Kind::damagedJSON);
  error.problem_ = std::move(problem);
  error.byte_ = byte;
  return error;
}

ChatImportError ChatImportError::newerExport(std::int64_t version) {
  ChatImportError error(Kind::newerExport);
  error.version_ = version;
  return error;
}

// One fixed sentence for each kind. The literals need no allocation, which suits noexcept; the
// problem text, byte offset and version are reached only through their accessors.
const char* ChatImportError::what() const noexcept {
  switch (kind_) {
    case Kind::tooLarge: return "The file is too large to import.";
    case Kind::notJSON: return "The file isn't JSON.";
    case Kind::unknownFormat: return "The file isn't a known chat export.";
    case Kind::nothingToImport: return "The file has no conversations with text.";
    case Kind::damagedJSON: return "The file's JSON is damaged.";
    case Kind::newerExport: return "The file was exported by a newer version.";
  }
  return "The chat export couldn't be read.";
}

namespace {

using Kind = ChatImportError::Kind;
using ImportJSON::isArrayOfObjects;
using ImportJSON::stringAt;

// Whether the text starts the way a JSON document does, after a byte-order
// mark and blanks: an archive or any other kind of file does not.
bool beginsLikeJSON(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const auto first = bytes.find_first_not_of(" \t\r\n");
  // An empty or blank text has no first character and so counts as not JSON rather than as damaged
  // JSON.
  if (first == std::string_view::npos) return false;
  const char c = bytes[first];
  // These are the characters that can open a JSON value: object, array, string, number, true,
  // false and null. A ZIP archive starts with "PK" and fails here.
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// The offset of the first byte that is not part of well-formed UTF-8.
std::optional<std::size_t> firstInvalidByte(std::string_view bytes) {
  // The whole-text check settles the usual case; the walk below runs only to locate the fault.
  if (textcoding::isValidUTF8(bytes)) return std::nullopt;
  for (std::size_t at = 0; at < bytes.size();) {
    char32_t c = 0;
    const std::size_t n = textcoding::validUTF8SequenceLength(bytes, at, c);
    if (n == 0) return at;
    at += n;
  }
  return std::nullopt;
}

// The order of the checks in the handler decides which error is reported. The start of the text is
// tested before its UTF-8, so a binary file is called "not JSON" instead of damaged at some byte.
JSON parse(std::string_view bytes) {
  try {
    return jsontext::parseOrdered(bytes);
  } catch (const nlohmann::json::exception& e) {
    // Nesting too deep for a tree, in a well-formed text, is JSON that no
    // chat export has; nlohmann's accept walks it without recursion.
    if (jsontext::nestsDeeperThan(bytes) && JSON::accept(bytes)) throw ChatImportError(Kind::unknownFormat);
    if (!beginsLikeJSON(bytes)) throw ChatImportError(Kind::notJSON);
    // A JSON text that breaks: say how, and where.
    if (const auto invalid = firstInvalidByte(bytes))
      throw ChatImportError::damagedJSON("a byte that isn't UTF-8 text", *invalid);
    const auto* failure = dynamic_cast<const nlohmann::json::parse_error*>(&e);
    // The library counts the failing byte from 1 and uses 0 for an unknown place, so byte 5
    // becomes offset 4. Exceptions of other types carry no position and give 0.
    const std::size_t at = failure && failure->byte > 0 ? failure->byte - 1 : 0;
    if (jsontext::nestsDeeperThan(bytes))
      throw ChatImportError::damagedJSON(
          "arrays and objects nested more than " + std::to_string(jsontext::maximumDepth) + " levels deep", at);
    // A failure on the last byte or past it is reported as an early end. With 10 bytes and a
    // reported byte of 11, the offset is 10, and 11 >= 10 holds.
    if (at + 1 >= bytes.size()) throw ChatImportError::damagedJSON("it ends early, as if cut short", bytes.size());
    throw ChatImportError::damagedJSON("unexpected text", at);
  }
}

// The schema version of this application's export, when it is a number.
void refuseNewerExport(const JSON& document) {
  const auto version = document.find("schema_version");
  if (version == document.end() || !version->is_number()) return;
  // Comparing as double lets integer and fractional versions share one test. A version that is
  // missing or no number has already passed as acceptable.
  const double value = version->get<double>();
  if (value > static_cast<double>(ChatExporter::schemaVersion))
    throw ChatImportError::newerExport(version->is_number_integer() ? version->get<std::int64_t>()
                                                                    : static_cast<std::int64_t>(value));
}

// A title as one line of printable text: line breaks and blanks of any kind
// become one space, other control and format characters (NUL, bidirectional
// overrides, byte-order marks) are dropped; the joiners that emoji sequences
// and some scripts need stay.
std::string printableLine(std::string_view text) {
  std::string out;
  // A blank is only remembered here and written just before the next kept character. So "  A \n B
  // " becomes "A B": leading blanks find `out` empty, the run in the middle yields one space, and
  // the last blank is never written.
  bool blank = false;
  for (const char32_t c : TU::codePoints(text)) {
    if (TU::isWhiteSpace(c)) {
      blank = !out.empty();
      continue;
    }
    // The white space test has to come first, because a line break is a control character too: the
    // other way round "A\nB" would become "AB". A dropped character leaves a remembered blank
    // pending.
    if (TU::isControlOrFormat(c) && c != U'\u200C' && c != U'\u200D') continue;
    if (blank) out += ' ';
    blank = false;
    textcoding::appendUTF8(out, c);
  }
  return out;
}

bool anyHasKey(const JSON& array, const char* key) {
  for (const auto& e : array)
    if (e.contains(key)) return true;
  return false;
}

// Keeps the chats in document order and skips those a reader gave up on: three conversations of
// which one is empty give two chats. Throwing when none is left is what keeps Result::chats from
// being empty.
ChatImporter::Result fromChats(ChatImporter::Source source, std::vector<std::optional<ImportedChat>> read) {
  ChatImporter::Result result{source, {}};
  for (auto& chat : read)
    if (chat) result.chats.push_back(std::move(*chat));
  if (result.chats.empty()) throw ChatImportError(Kind::nothingToImport);
  return result;
}

// Recognizes the format by keys alone, the more specific ones first. In an array the first element
// decides for all, and the others go to the same reader.
ChatImporter::Result detectAndRead(const JSON& document) {
  using Source = ChatImporter::Source;
  if (isArrayOfObjects(document)) {
    // An empty array passes isArrayOfObjects, so it must be caught before front(), which needs an
    // element.
    if (document.empty()) throw ChatImportError(Kind::nothingToImport);
    const JSON& first = document.front();
    if (first.empty()) throw ChatImportError(Kind::unknownFormat);
    std::vector<std::optional<ImportedChat>> chats;
    if (first.contains("mapping")) {
      for (const auto& e : document) chats.push_back(ChatImporter::readChatGPTConversation(e));
      return fromChats(Source::chatGPT, std::move(chats));
    }
    if (first.contains("chat_messages")) {
      for (const auto& e : document) chats.push_back(ChatImporter::readClaudeConversation(e));
      return fromChats(Source::claude, std::move(chats));
    }
    if (first.contains("role")) {
      // Here the whole array is one chat, unlike the two cases above, where each element is a
      // chat.
      chats.push_back(ChatImporter::readMessageList(document, std::nullopt));
      return fromChats(Source::messages, std::move(chats));
    }
    throw ChatImportError(Kind::unknownFormat);
  }
  if (document.is_object()) {
    if (document.empty()) throw ChatImportError(Kind::unknownFormat);
    if (document.contains("mapping"))
      return fromChats(Source::chatGPT, {ChatImporter::readChatGPTConversation(document)});
    if (document.contains("chat_messages"))
      return fromChats(Source::claude, {ChatImporter::readClaudeConversation(document)});
    if (document.contains("schema_version") && document.contains("thread")) {
      // This must run before the reader, so that a newer export is reported as such whatever the
      // reader would make of it.
      refuseNewerExport(document);
      return fromChats(Source::orvane, {ChatImporter::readOrvaneExport(document)});
    }
    const auto messages = document.find("messages");
    if (messages != document.end() && isArrayOfObjects(*messages)) {
      // "versions" is tested before "role", so a list that has both keys goes to the LM Studio
      // reader.
      if (anyHasKey(*messages, "versions"))
        return fromChats(Source::lmStudio, {ChatImporter::readLMStudioConversation(document)});
      if (anyHasKey(*messages, "role")) {
        auto title = stringAt(document, "title");
        // stringAt ignores values of other types, so a title of 7 with the name "Plan" gives
        // "Plan".
        if (!title) title = stringAt(document, "name");
        return fromChats(Source::messages, {ChatImporter::readMessageList(*messages, title)});
      }
    }
  }
  // Also reached by an object whose "messages" list is empty, since no element can show either
  // key.
  throw ChatImportError(Kind::unknownFormat);
}

}  // namespace

std::string_view ChatImporter::label(Source source) {
  switch (source) {
    case Source::chatGPT: return "ChatGPT";
    case Source::claude: return "Claude";
    case Source::lmStudio: return "LM Studio";
    case Source::orvane: return "Orvane";
    case Source::messages: return "a message list";
  }
  return "";
}

ChatImporter::Result ChatImporter::importFile(const fs::path& file) {
  // The size the file system reports decides before any byte is read.
  std::error_code sizeError;
  const auto size = fs::file_size(file, sizeError);
  // On failure file_size returns the largest possible value, so without the test of sizeError a
  // missing file would be called too large. In that case the read below reports the real problem.
  if (!sizeError && size > maxFileBytes) throw ChatImportError(Kind::tooLarge);
  std::string data;
  try {
    // The limit is passed again because the size may be unknown at this point or may have grown
    // since it was asked for.
    data = sys::readChosenFile(file, maxFileBytes);
  } catch (const sys::ChosenFileError& error) {
    if (error.kind() == sys::ChosenFileError::Kind::tooLarge) throw ChatImportError(Kind::tooLarge);
    throw;
  }
  return importData(data);
}

ChatImporter::Result ChatImporter::importData(std::string_view bytes) {
  // Callers may come here without importFile, so the limit is checked again. Exactly maxFileBytes
  // is accepted, one byte more is not.
  if (bytes.size() > maxFileBytes) throw ChatImportError(Kind::tooLarge);
  return detectAndRead(parse(bytes));
}

std::optional<ImportedChat> ChatImporter::makeChat(const std::optional<std::string>& title,
                                                   std::optional<Date> createdAt,
                                                   const std::optional<std::string>& systemPrompt,
                                                   std::vector<ImportedChat::Message> messages) {
  if (messages.empty()) return std::nullopt;
  ImportedChat chat;
  const std::string oneLine = printableLine(title.value_or(""));
  if (!oneLine.empty()) {
    chat.title = std::string(TU::leadingCharacters(oneLine, maxTitleLength));
  } else {
    // The default stays unless the first user message gives a printable title. The break ends the
    // search at that message even when it gives none, so later messages never name the chat.
    chat.title = std::string(ChatThread::defaultTitle);
    for (const auto& m : messages) {
      if (m.role != EngineKit::ChatRole::user) continue;
      const std::string provisional = printableLine(ChatTitler::provisionalTitle(m.content));
      if (!provisional.empty()) chat.title = provisional;
      break;
    }
  }
  if (systemPrompt) {
    const std::string_view prompt = TU::trimmed(*systemPrompt);
    if (!prompt.empty()) chat.systemPrompt = std::string(prompt);
  }
  // The first message's date has to be read before the next line moves the messages away.
  chat.createdAt = createdAt ? createdAt : messages.front().createdAt;
  chat.messages = std::move(messages);
  return chat;
}

}  // namespace ChatKit
