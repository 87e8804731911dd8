/*
 * Reads a chat export into a list of conversations, or throws a ChatImportError that tells why it
 * can't. importFile gets the bytes, through a memory mapping where that suits and by read calls
 * otherwise, and hands them to importData, which checks the length, parses, and lets detectAndRead
 * choose a reader from the keys present. Each reader gives an optional chat, and fromChats gathers
 * those that have a value. makeChat settles a chat's title, system prompt and date. File system
 * failures travel separately, as filesystem_error.
 */
#include <ChatKit/ChatImporter.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <system_error>
#include <unistd.h>

#include <jsontext/Parse.hpp>
#include <nlohmann/json.hpp>

#include <ChatKit/ChatThread.hpp>
#include <ChatKit/ChatTitler.hpp>
#include <ChatKit/ImportJSON.hpp>
#include <OrvaneCore/TextUnits.hpp>

namespace ChatKit {

namespace fs = std::filesystem;
namespace TU = OrvaneCore::TextUnits;
using JSON = ChatImporter::JSON;

// The texts are literals, so the pointer stays valid after the exception is gone.
const char* ChatImportError::what() const noexcept {
  switch (kind_) {
    case Kind::tooLarge: return "The file is too large to import.";
    case Kind::notJSON: return "The file isn't JSON.";
    case Kind::unknownFormat: return "The file isn't a known chat export.";
    case Kind::nothingToImport: return "The file has no conversations with text.";
  }
  return "The chat export couldn't be read.";
}

namespace {

using Kind = ChatImportError::Kind;
using ImportJSON::isArrayOfObjects;
using ImportJSON::stringAt;

// `error` is an errno value, taken as a parameter so that it is fixed before building the
// exception can change errno.
[[noreturn]] void fail(const fs::path& file, const char* what, int error) {
  throw fs::filesystem_error(what, file, std::error_code(error, std::generic_category()));
}

// An open file descriptor, closed on every way out.
struct FileDescriptor {
  // Owned by the struct: a copy would close it a second time, so hand on `fd` and not the struct.
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A read-only mapping of a whole regular file.
struct Mapping {
  // mmap reports failure as MAP_FAILED, not null, so this value stands for "nothing mapped" and
  // keeps the destructor from unmapping.
  void* address = MAP_FAILED;
  std::size_t length = 0;
  ~Mapping() {
    if (address != MAP_FAILED) ::munmap(address, length);
  }
};

// Whether a mapping of the file is safe to read: not on a network or user-space
// file system, where the file can shrink under the mapping and a read past
// its new end would kill the process.
bool isMappable(int fd) {
  struct statfs system {};
  // An unknown file system counts as not mappable, which just sends importFile to readAtMost.
  if (::fstatfs(fd, &system) != 0) return false;
  // The cast matters where f_type is a signed 32-bit field: 0xFF534D42 would be negative there and
  // miss its case.
  switch (static_cast<unsigned long>(system.f_type)) {
    case 0x6969:      // NFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
      return false;
    default: return true;
  }
}

// Reads at most one byte past the limit, so that a file that grew after its
// size was taken is still caught by the byte count.
std::string readAtMost(int fd, const fs::path& file, std::uintmax_t limit) {
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before any byte came, so it is tried again.
      if (errno == EINTR) continue;
      fail(file, "cannot read the file", errno);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    // Tested after the append, so the data can pass the limit by up to one 64 KiB buffer;
    // importData then refuses it by its size.
    if (data.size() > limit) break;
  }
  return data;
}

JSON parse(std::string_view bytes) {
  try {
    return jsontext::parseOrdered(bytes);
  } catch (const nlohmann::json::exception&) {
    // Nesting too deep for a tree, in a well-formed text, is JSON that no
    // chat export has; nlohmann's accept walks it without recursion.
    if (jsontext::nestsDeeperThan(bytes) && JSON::accept(bytes)) throw ChatImportError(Kind::unknownFormat);
    throw ChatImportError(Kind::notJSON);
  }
}

// Looks beyond the first element, as the telling key may be missing from some messages.
bool anyHasKey(const JSON& array, const char* key) {
  for (const auto& e : array)
    if (e.contains(key)) return true;
  return false;
}

ChatImporter::Result fromChats(ChatImporter::Source source, std::vector<std::optional<ImportedChat>> read) {
  ChatImporter::Result result{source, {}};
  for (auto& chat : read)
    if (chat) result.chats.push_back(std::move(*chat));
  // One chat is enough: entries that gave nothing are dropped without an error, and the import
  // fails only when none is left.
  if (result.chats.empty()) throw ChatImportError(Kind::nothingToImport);
  return result;
}

ChatImporter::Result detectAndRead(const JSON& document) {
  using Source = ChatImporter::Source;
  if (isArrayOfObjects(document)) {
    if (document.empty()) throw ChatImportError(Kind::nothingToImport);
    // The first element decides the format for the whole list, and the order of the key tests
    // matters: one with both "mapping" and "role" is read as ChatGPT. front() needs a non-empty
    // array, hence the check before it.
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
      // Here the whole array is one conversation and its elements are the messages, while in the
      // two cases above each element is a conversation. A bare list has no title to pass on.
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
    if (document.contains("schema_version") && document.contains("thread"))
      return fromChats(Source::orvane, {ChatImporter::readOrvaneExport(document)});
    const auto messages = document.find("messages");
    if (messages != document.end() && isArrayOfObjects(*messages)) {
      // Tested before "role", so a list that has both keys goes to the LM Studio reader.
      if (anyHasKey(*messages, "versions"))
        return fromChats(Source::lmStudio, {ChatImporter::readLMStudioConversation(document)});
      if (anyHasKey(*messages, "role")) {
        auto title = stringAt(document, "title");
        if (!title) title = stringAt(document, "name");
        return fromChats(Source::messages, {ChatImporter::readMessageList(*messages, title)});
      }
    }
  }
  // Also reached by an object whose "messages" is missing, is no list of objects or has neither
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
  // A failure here isn't reported; opening or reading the file then shows what is wrong. A file of
  // exactly maxFileBytes passes.
  const auto size = fs::file_size(file, sizeError);
  if (!sizeError && size > maxFileBytes) throw ChatImportError(Kind::tooLarge);

  const FileDescriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (descriptor.fd < 0) fail(file, "cannot open the file", errno);
  struct stat status {};
  // The size must be above 0, as mmap refuses an empty length; files under /proc can report 0 and
  // still have content, which readAtMost gets.
  if (::fstat(descriptor.fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
      isMappable(descriptor.fd)) {
    const auto length = static_cast<std::uintmax_t>(status.st_size);
    // Checked again on the open descriptor, since the first size may have been unavailable or the
    // file may have changed in between.
    if (length > maxFileBytes) throw ChatImportError(Kind::tooLarge);
    Mapping mapping;
    mapping.length = static_cast<std::size_t>(length);
    // `mapping` lives until importData has returned, so the view passed to it stays valid through
    // parsing and reading.
    mapping.address = ::mmap(nullptr, mapping.length, PROT_READ, MAP_PRIVATE, descriptor.fd, 0);
    if (mapping.address != MAP_FAILED)
      return importData(std::string_view(static_cast<const char*>(mapping.address), mapping.length));
  }
  // Not a regular file, empty by its size, on a remote file system or not
  // mappable: read it.
  const std::string data = readAtMost(descriptor.fd, file, maxFileBytes);
  return importData(data);
}

ChatImporter::Result ChatImporter::importData(std::string_view bytes) {
  // Counts the bytes really at hand, where the checks in importFile go by reported sizes.
  if (bytes.size() > maxFileBytes) throw ChatImportError(Kind::tooLarge);
  return detectAndRead(parse(bytes));
}

std::optional<ImportedChat> ChatImporter::makeChat(const std::optional<std::string>& title,
                                                   std::optional<Date> createdAt,
                                                   const std::optional<std::string>& systemPrompt,
                                                   std::vector<ImportedChat::Message> messages) {
  if (messages.empty()) return std::nullopt;
  ImportedChat chat;
  std::string oneLine = title.value_or("");
  for (char& c : oneLine)
    if (c == '\n') c = ' ';
  // A view into oneLine, which must stay unchanged while the view is in use. A title of nothing
  // but blanks counts as no title.
  const std::string_view trimmedTitle = TU::trimmed(oneLine);
  if (!trimmedTitle.empty()) {
    chat.title = std::string(TU::leadingCharacters(trimmedTitle, maxTitleLength));
  } else {
    // Kept when no message comes from the user; otherwise the first user message supplies the
    // title.
    chat.title = std::string(ChatThread::defaultTitle);
    for (const auto& m : messages) {
      if (m.role != EngineKit::ChatRole::user) continue;
      chat.title = ChatTitler::provisionalTitle(m.content);
      break;
    }
  }
  if (systemPrompt) {
    const std::string_view prompt = TU::trimmed(*systemPrompt);
    // A blank prompt stays unset instead of being stored as empty text.
    if (!prompt.empty()) chat.systemPrompt = std::string(prompt);
  }
  // Must come before the move in the next line, which empties `messages`. front() relies on the
  // early return for an empty list.
  chat.createdAt = createdAt ? createdAt : messages.front().createdAt;
  chat.messages = std::move(messages);
  return chat;
}

}  // namespace ChatKit
