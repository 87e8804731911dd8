/*
 * Checks how exported chats, given as JSON text or files, become ImportedChat values and how those
 * are stored. Most tests pass a literal through importData by way of small helpers that reduce the
 * outcome to an error kind, a single chat or a list of "role:text" strings, so a case fits on one
 * line. The assembly tests call makeChat directly for the rules on titles, dates and prompts that
 * the formats share. The file tests use importFile on sizes and file types that a literal cannot
 * stand for. The store tests pass chats to importChats on a fresh StoreHarness and read the
 * threads back.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ChatKit/export/ChatExporter.hpp>
#include <ChatKit/import/ChatImporter.hpp>
#include <ChatKit/store/ChatStoreError.hpp>
#include <sys/ChosenFile.hpp>

#include "../ChatStoreHarness.hpp"
#include "../ImageFixtures.hpp"

namespace fs = std::filesystem;
using ChatKit::ChatImporter;
using ChatKit::ChatImportError;
using ChatKit::ImportedChat;
using EngineKit::ChatRole;
using Source = ChatKit::ChatImporter::Source;
using ImportKind = ChatKit::ChatImportError::Kind;

namespace ChatKitTests {
namespace {

// Gives nullopt when the import succeeds. Only ChatImportError is caught, so an exception of
// another type escapes and fails the calling test instead of passing as a kind.
std::optional<ImportKind> errorOf(const std::string& bytes) {
  try {
    ChatImporter::importData(bytes);
  } catch (const ChatImportError& e) {
    return e.kind();
  }
  return std::nullopt;
}

ChatImporter::Result imported(const std::string& bytes) { return ChatImporter::importData(bytes); }

// A wrong count is only an EXPECT, since ASSERT cannot be used in a function that returns a value.
// With no chats at all, at(0) then throws, which ends the test rather than reading past the end.
ImportedChat onlyChat(const std::string& bytes) {
  auto result = imported(bytes);
  EXPECT_EQ(result.chats.size(), 1u);
  return result.chats.at(0);
}

// Joins role and text without trimming, so blanks the importer kept or dropped show up in the
// comparison, as in "user:  padded  ".
std::vector<std::string> contents(const ImportedChat& chat) {
  std::vector<std::string> out;
  for (const auto& m : chat.messages) out.push_back(std::string(OrvaneCore::rawValue(m.role)) + ":" + m.content);
  return out;
}

TEST(ChatImportDetection, ShapesThatAreNotChats) {
  // Balanced brackets make valid JSON, so the answer is unknownFormat, and the parser has to get
  // through 100,000 levels without exhausting the stack. The same opening brackets without the
  // closing ones are damagedJSON.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The kinds separate by how far reading gets. Text that doesn't begin like JSON is notJSON, JSON
  // that breaks off is damagedJSON, and complete JSON without a chat's shape is unknownFormat. A
  // known shape without one usable message is nothingToImport: a message with no role gives
  // unknownFormat, but one with a role and blank content gives nothingToImport.
  const struct {
    std::string bytes;
    ImportKind kind;
  } cases[] = {
      {"[]", ImportKind::nothingToImport},
      {"[{}]", ImportKind::unknownFormat},
      {"{}", ImportKind::unknownFormat},
      {"[1, 2]", ImportKind::unknownFormat},
      {R"([{"role":"user","content":"x"}, 3])", ImportKind::unknownFormat},
      {R"("text")", ImportKind::unknownFormat},
      {"42", ImportKind::unknownFormat},
      {"null", ImportKind::unknownFormat},
      {"", ImportKind::notJSON},
      {"{\"a\":", ImportKind::damagedJSON},
      {"PK\x03\x04", ImportKind::notJSON},
      {R"({"mapping": 5})", ImportKind::nothingToImport},
      {R"({"schema_version": 1, "title": "x"})", ImportKind::unknownFormat},
      {R"({"messages": [{"content": "no role"}]})", ImportKind::unknownFormat},
      {R"({"messages": [{"role": "user", "content": "  "}]})", ImportKind::nothingToImport},
      {deep, ImportKind::unknownFormat},
      {std::string(100'000, '['), ImportKind::damagedJSON},
      {"\xEF\xBB\xBF  <html>", ImportKind::notJSON},
  };
  // The message shows 60 bytes at most, because the nested case is 200,000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.bytes), c.kind) << c.bytes.substr(0, 60);
}

TEST(ChatImportDetection, KeysOfTheFirstElementOrTheObjectDecide) {
  // The first element decides; the Claude conversation after it is read as ChatGPT and yields nothing.
  auto mixed = imported(R"([{"title": "G", "mapping": {"a": {"message": {"author": {"role": "user"},
      "content": {"parts": ["hi"]}}}}}, {"name": "C", "chat_messages": [{"sender": "human", "text": "yo"}]}])");
  // Both elements hold a real message, so a count of one chat shows that the format is chosen once
  // for the whole array and not per element.
  EXPECT_EQ(mixed.source, Source::chatGPT);
  ASSERT_EQ(mixed.chats.size(), 1u);
  EXPECT_EQ(mixed.chats[0].title, "G");

  // "name" serves as the title only when "title" is absent; with both present, "title" wins.
  auto named = imported(R"({"name": "N", "messages": [{"role": "user", "content": "hi"}]})");
  EXPECT_EQ(named.source, Source::messages);
  EXPECT_EQ(named.chats.at(0).title, "N");
  EXPECT_EQ(onlyChat(R"({"name": "N", "title": "T", "messages": [{"role": "user", "content": "hi"}]})").title, "T");

  // "versions" in the first message makes this an LM Studio chat even though the object has
  // "messages" like a plain list. The second message has no versions and so adds nothing.
  auto lm = imported(R"({"messages": [{"versions": [{"role": "user", "content": [{"type": "text", "text": "a"}]}]},
      {"role": "assistant", "content": "b"}]})");
  EXPECT_EQ(lm.source, Source::lmStudio);
  EXPECT_EQ(contents(lm.chats.at(0)), std::vector<std::string>{"user:a"});

  EXPECT_EQ(imported(R"([{"role": "user", "content": "hi"}])").source, Source::messages);
  EXPECT_EQ(ChatImporter::label(Source::messages), "a message list");
  EXPECT_EQ(OrvaneCore::rawValue(Source::lmStudio), "lmStudio");
}

TEST(ChatImportAssembly, TitleDateAndSystemPrompt) {
  using M = ImportedChat::Message;
  const auto d = [](double s) { return std::optional(at(s)); };
  // Puts the messages ahead of the date and prompt so that those two can be left out. value()
  // throws if makeChat returns no chat, so this helper needs at least one message.
  const auto make = [](std::optional<std::string> title, std::vector<M> messages,
                       std::optional<ChatKit::Date> date = std::nullopt,
                       std::optional<std::string> prompt = std::nullopt) {
    return ChatImporter::makeChat(title, date, prompt, std::move(messages)).value();
  };
  // The assistant speaks first and the user's text starts with blank space. That separates two
  // rules: the title comes from the first user message, while the date comes from the first
  // message of either role.
  const std::vector<M> userFirst{
      {ChatRole::assistant, "first reply", d(5)},
      {ChatRole::user, "\n  Plan the trip to the coast and back again before the long weekend starts", d(6)}};
  // Without messages there is no chat, even when a title is given.
  EXPECT_EQ(ChatImporter::makeChat("t", std::nullopt, std::nullopt, {}), std::nullopt);
  EXPECT_EQ(make("  two\nwords  ", userFirst).title, "two words");
  // A given title is cut at 120 characters with no ellipsis, unlike one taken from a message.
  EXPECT_EQ(make(std::string(130, 'x'), userFirst).title, std::string(120, 'x'));
  // A blank title counts as missing, so the first user message names the chat. The cut falls
  // between words: the text up to "long" has 57 characters, and "weekend" would bring it to 65.
  EXPECT_EQ(make(" \n ", userFirst).title, "Plan the trip to the coast and back again before the long…");
  // An assistant's text is not used as a title, so a chat without user messages gets the
  // placeholder.
  EXPECT_EQ(make(std::nullopt, {{ChatRole::assistant, "only me", std::nullopt}}).title, "New chat");
  EXPECT_EQ(make(std::nullopt, userFirst).createdAt, at(5));
  // A date given for the chat wins over the first message's, 1 against 5.
  EXPECT_EQ(make(std::nullopt, userFirst, d(1)).createdAt, at(1));
  // Only the first message's date is considered. The second message's 9 is not used, since the
  // chat would then seem to begin after its own first message.
  EXPECT_EQ(make(std::nullopt, {{ChatRole::user, "a", std::nullopt}, {ChatRole::user, "b", d(9)}}).createdAt,
            std::nullopt);
  // A prompt of nothing but white space becomes no prompt; otherwise the blanks around it are
  // trimmed.
  EXPECT_EQ(make(std::nullopt, userFirst, std::nullopt, " \n\t").systemPrompt, std::nullopt);
  EXPECT_EQ(make(std::nullopt, userFirst, std::nullopt, " Be kind. ").systemPrompt, "Be kind.");
}

TEST(ChatImportAssembly, TitlesAreOneLineOfPrintableText) {
  const std::vector<ImportedChat::Message> messages{{ChatRole::user, "hi", std::nullopt}};
  // Line breaks and tabs turn into single spaces, while control characters, direction overrides
  // and the byte order mark vanish without leaving a space. The zero-width joiner has to stay, or
  // the family emoji would fall apart into three. Of the terminal sequence only the bell and
  // escape characters go, so "[31m" remains as ordinary text. The NUL case passes its length, 8,
  // because the string would otherwise end at "nul".
  const struct {
    std::string title;
    std::string expected;
  } cases[] = {
      {"carriage\rreturn", "carriage return"},
      {"line\u2028separator\u2029too", "line separator too"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"tab\tand  spaces", "tab and spaces"},
      {"\u202Eoverride\uFEFF", "override"},
      {"bell\a\x1B[31m", "bell[31m"},
      {"family \U0001F468\u200D\U0001F469\u200D\U0001F467", "family \U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"\r\n\u2028", "hi"},  // nothing printable: the first user message names it
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChatImporter::makeChat(c.title, std::nullopt, std::nullopt, messages)->title, c.expected) << c.title;
  // A title taken from the first line of the first message is printable alike.
  EXPECT_EQ(ChatImporter::makeChat(std::nullopt, std::nullopt, std::nullopt,
                                   {{ChatRole::user, "first\x01 \u202Eline\rsecond", std::nullopt}})
                ->title,
            "first line");
}

TEST(ChatImportErrors, WhatIsWrongAndWhere) {
  // Returns the whole error instead of its kind, so the comparisons below also cover the
  // description, the byte offset and the version.
  const auto failure = [](const std::string& bytes) -> std::optional<ChatImportError> {
    try {
      ChatImporter::importData(bytes);
    } catch (const ChatImportError& e) {
      return e;
    }
    return std::nullopt;
  };
  // Stops in the middle of a string, so whatever a case appends starts at offset list.size().
  const std::string list = R"([{"role": "user", "content": "caf)";
  // 0xE9 opens a multi-byte sequence in UTF-8, and the quote after it cannot continue one. The
  // offset names that byte itself.
  EXPECT_EQ(failure(list + "\xE9\"}]"), ChatImportError::damagedJSON("a byte that isn't UTF-8 text", list.size()));
  // The three appended bytes close the string and the object but not the array, so the reported
  // offset is the length of the text, where more was expected.
  EXPECT_EQ(failure(list + "e\"}"), ChatImportError::damagedJSON("it ends early, as if cut short", list.size() + 3));
  // The offset counts from zero: the object's closing brace is byte 16, the space 17 and the "o"
  // of "oops" 18.
  EXPECT_EQ(failure(R"([{"role": "user"} oops])"), ChatImportError::damagedJSON("unexpected text", 18));

  // This application's export in a newer format is refused with its
  // version, not read as the first one.
  const auto own = [](const std::string& version) {
    // The version is pasted in as raw JSON, which lets the cases pass a number or, with quotes, a
    // string.
    return R"({"schema_version": )" + version +
           R"(, "thread": {"title": "t"}, "messages": [{"role": "user", "content": "hi"}]})";
  };
  EXPECT_EQ(failure(own("3")), ChatImportError::newerExport(3));
  EXPECT_EQ(failure(own("1")), std::nullopt);
  EXPECT_EQ(failure(own("\"7\"")), std::nullopt);  // not a number: read as the one format there is
}

TEST(ChatImportChatGPT, TheBranchOfTheStartNode) {
  // Two leaves: b (time 200) wins without current_node; c (100) with it.
  const std::string tree = R"("mapping": {
      "root": {"parent": null, "children": ["a"]},
      "a": {"parent": "root", "children": ["b", "c"], "message": {"author": {"role": "user"}, "create_time": 50,
            "content": {"content_type": "text", "parts": ["question"]}}},
      "b": {"parent": "a", "children": [], "message": {"author": {"role": "assistant"}, "create_time": 200,
            "content": {"parts": ["second answer"]}}},
      "c": {"parent": "a", "message": {"author": {"role": "assistant"}, "create_time": 100,
            "content": {"parts": ["first answer"]}}}})";
  // The tree is a bare "mapping" member without outer braces, so each case can put its own keys in
  // front of it. Node c has no "children" at all and still counts as a leaf.
  auto latest = onlyChat("{" + tree + "}");
  EXPECT_EQ(contents(latest), (std::vector<std::string>{"user:question", "assistant:second answer"}));
  EXPECT_EQ(latest.createdAt, at(50));  // no conversation time: the first message's
  // Message times come from each node's create_time, independent of the time chosen for the chat.
  EXPECT_EQ(latest.messages[1].createdAt, at(200));
  EXPECT_EQ(latest.title, "question");
  auto chosen = onlyChat(R"({"current_node": "c", "create_time": 10, "title": "Chosen", )" + tree + "}");
  EXPECT_EQ(contents(chosen), (std::vector<std::string>{"user:question", "assistant:first answer"}));
  EXPECT_EQ(chosen.createdAt, at(10));

  // A current_node that names no node yields nothing; the importer does not fall back to the
  // latest leaf, which this tree does have.
  EXPECT_EQ(errorOf(R"({"current_node": "nowhere", )" + tree + "}"), ImportKind::nothingToImport);
  EXPECT_EQ(errorOf(R"({"mapping": {"a": {"children": ["b"], "message": {"author": {"role": "user"},
      "content": {"parts": ["x"]}}}, "b": {"children": ["a"]}}})"),
            ImportKind::nothingToImport);  // no leaf
  EXPECT_EQ(errorOf(R"({"mapping": {"a": 1}})"), ImportKind::nothingToImport);

  // A parent cycle ends the walk at the first repeated id.
  auto cycle = onlyChat(R"({"current_node": "y", "mapping": {
      "x": {"parent": "y", "message": {"author": {"role": "user"}, "content": {"parts": ["from x"]}}},
      "y": {"parent": "x", "message": {"author": {"role": "assistant"}, "content": {"parts": ["from y"]}}}}})");
  // The walk starts at y, goes to its parent x and stops because x's parent is y again. The
  // collected messages are then in reverse, so x comes out first.
  EXPECT_EQ(contents(cycle), (std::vector<std::string>{"user:from x", "assistant:from y"}));
}

TEST(ChatImportChatGPT, MessagesThatAreSkipped) {
  // The nodes form one chain that is walked from 9 back to 1, and a skipped node must not break
  // it. Node 3 is hidden, 5 has the content type "code", 6 is a tool's, 7 is blank, and 8 has a
  // string where the author object belongs. In node 4 the text parts are joined by a line break
  // and the object between them is left out.
  auto chat = onlyChat(R"({"current_node": "9", "mapping": {
      "1": {"message": {"author": {"role": "system"}, "content": {"parts": ["  first prompt "]}}},
      "2": {"parent": "1", "message": {"author": {"role": "system"}, "content": {"parts": ["second prompt"]}}},
      "3": {"parent": "2", "message": {"author": {"role": "user"}, "metadata": {"is_visually_hidden_from_conversation": true},
            "content": {"parts": ["hidden"]}}},
      "4": {"parent": "3", "message": {"author": {"role": "user"}, "content": {"content_type": "multimodal_text",
            "parts": ["look", {"asset_pointer": "file-1"}, "here"]}}},
      "5": {"parent": "4", "message": {"author": {"role": "assistant"}, "content": {"content_type": "code", "parts": ["x=1"]}}},
      "6": {"parent": "5", "message": {"author": {"role": "tool"}, "content": {"parts": ["tool output"]}}},
      "7": {"parent": "6", "message": {"author": {"role": "assistant"}, "content": {"parts": ["  "]}}},
      "8": {"parent": "7", "message": {"author": "assistant", "content": {"parts": ["bad author"]}}},
      "9": {"parent": "8", "message": {"author": {"role": "assistant"}, "content": {"parts": ["answer"]}}}}})");
  // The first system message becomes the prompt, trimmed; the second is dropped and does not turn
  // into a message.
  EXPECT_EQ(chat.systemPrompt, "first prompt");
  EXPECT_EQ(contents(chat), (std::vector<std::string>{"user:look\nhere", "assistant:answer"}));
}

TEST(ChatImportClaude, TextFallbackDatesAndSenders) {
  // "text" is used when "content" holds no blocks, and ignored when a text block is there. The
  // tool_use block is passed over even though it has a "text" key.
  auto chat = onlyChat(R"([{"name": "Claude chat", "chat_messages": [
      {"sender": "human", "content": [], "text": " from text ", "created_at": "2024-05-01T12:30:45.123Z"},
      {"sender": "assistant", "content": [{"type": "tool_use", "text": "no"}, {"type": "text", "text": "from blocks"}],
       "text": "ignored", "created_at": "2024-05-01T12:31:00Z"},
      {"sender": "system", "text": "dropped"},
      {"text": "no sender"},
      {"sender": "human", "text": "dateless", "created_at": "2024-05-01"}]}])");
  EXPECT_EQ(chat.title, "Claude chat");
  // "human" maps to the user role. Messages from another sender, or from none, are dropped.
  EXPECT_EQ(contents(chat), (std::vector<std::string>{"user:from text", "assistant:from blocks", "user:dateless"}));
  // Compared with a tolerance because the milliseconds, .123, have no exact binary value; the
  // whole second below is compared exactly.
  EXPECT_TRUE(near(*chat.messages[0].createdAt, at(1'714'566'645.123)));
  EXPECT_EQ(chat.messages[1].createdAt, at(1'714'566'660));
  // A date without a time is not read as midnight. The message is kept, just without a date.
  EXPECT_EQ(chat.messages[2].createdAt, std::nullopt);
  EXPECT_EQ(chat.createdAt, chat.messages[0].createdAt);
}

TEST(ChatImportLMStudio, VersionsStepsAndSystemPrompt) {
  // "selected" is a complete member with its trailing comma, or empty to leave the key out.
  const auto versions = [](const std::string& selected) {
    return R"({"messages": [{)" + selected + R"("versions": [
        {"role": "user", "content": [{"type": "text", "text": "first"}]},
        {"role": "user", "content": [{"type": "text", "text": "second"}]}]}]})";
  };
  // Two versions exist, so the valid indexes are 0 and 1. An index outside them, 5 or -1, picks
  // the last version; 1.0 is accepted as 1; a missing key picks the first.
  EXPECT_EQ(contents(onlyChat(versions(R"("currentlySelected": 5, )"))), std::vector<std::string>{"user:second"});
  EXPECT_EQ(contents(onlyChat(versions(R"("currentlySelected": -1, )"))), std::vector<std::string>{"user:second"});
  EXPECT_EQ(contents(onlyChat(versions(R"("currentlySelected": 1.0, )"))), std::vector<std::string>{"user:second"});
  EXPECT_EQ(contents(onlyChat(versions(""))), std::vector<std::string>{"user:first"});

  auto chat = onlyChat(R"({"name": "LM", "createdAt": 1500, "systemPrompt": "",
      "perChatPredictionConfig": {"fields": [{"key": "llm.prediction.systemPrompt", "value": "from config"}]},
      "messages": [
        {"versions": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]},
        {"versions": [{"role": "assistant", "content": [], "steps": [
          {"type": "contentBlock", "style": {"type": "thinking"}, "content": [{"type": "text", "text": "hidden"}]},
          {"type": "contentBlock", "content": [{"type": "text", "text": "wa"}]},
          {"type": "toolCall", "content": [{"type": "text", "text": "no"}]},
          {"type": "contentBlock", "style": {"type": "default"}, "content": [{"type": "text", "text": "ter"}]}]}]},
        {"versions": [{"role": "assistant", "content": [{"type": "text", "text": "own"}],
          "steps": [{"type": "contentBlock", "content": [{"type": "text", "text": "ignored"}]}]}]},
        {"versions": [{"role": "system", "content": [{"type": "text", "text": "dropped"}]}]},
        {"versions": []}]})");
  // The second message has empty content, so its steps supply the text: the thinking block and the
  // tool call are left out, and "wa" and "ter" are joined with nothing between them. The third has
  // content of its own, so its steps are ignored. The system message and the empty version list
  // add nothing.
  EXPECT_EQ(contents(chat), (std::vector<std::string>{"user:hi", "assistant:water", "assistant:own"}));
  // LM Studio's createdAt is in milliseconds: 1500 becomes 1.5 seconds.
  EXPECT_EQ(chat.createdAt, at(1.5));
  EXPECT_EQ(chat.systemPrompt, std::nullopt);  // the empty prompt replaces the configured one
  // Without a "systemPrompt" key the configured prompt is used, which differs from the empty
  // string above.
  EXPECT_EQ(
      onlyChat(R"({"perChatPredictionConfig": {"fields": [{"key": "llm.prediction.systemPrompt", "value": "cfg"}]},
      "messages": [{"versions": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]}]})")
          .systemPrompt,
      "cfg");
}

TEST(ChatImportOwnAndLists, BlanksRolesAndParts) {
  auto own = onlyChat(R"({"schema_version": 1, "thread": {"title": "Mine", "system_prompt": " sys ",
      "created_at": "2025-03-01T09:30:00Z"}, "messages": [
        {"role": "system", "content": "prompt again"}, {"role": "user", "content": "  padded  "},
        {"role": "tool", "content": "result"}, {"role": "assistant", "content": "   "},
        {"role": "assistant", "content": "reply", "created_at": "2025-03-01T09:31:00Z"}]})");
  EXPECT_EQ(own.title, "Mine");
  EXPECT_EQ(own.systemPrompt, "sys");
  EXPECT_EQ(own.createdAt, at(1'740'821'400));
  // Message text keeps its surrounding blanks here, although the system prompt is trimmed and a
  // message of blanks alone is dropped. System and tool messages are dropped too.
  EXPECT_EQ(contents(own), (std::vector<std::string>{"user:  padded  ", "assistant:reply"}));

  // "developer" counts as a system role, and the first such message gives the prompt. An object
  // without a role is skipped, whereas a list element that is not an object refuses the whole
  // list, as the detection cases show. Content that is a number yields no text.
  auto list = onlyChat(R"([{"role": "developer", "content": "dev prompt"}, {"role": "system", "content": "later"},
      {"content": "no role"}, {"role": "user", "content": [{"type": "text", "text": "a"},
      {"type": "image_url", "text": "x"}, {"type": "text", "text": "b"}]}, {"role": "assistant", "content": 7}])");
  EXPECT_EQ(list.systemPrompt, "dev prompt");
  EXPECT_EQ(contents(list), std::vector<std::string>{"user:a\nb"});
  EXPECT_EQ(list.createdAt, std::nullopt);
}

TEST(ChatImportFile, SizeFromTheFileSystemThenTheBytes) {
  TempDir dir;
  // The file has to exist before it can be resized. Growing it writes no data, so a file beyond
  // the limit costs next to no time or, where the file system supports holes, space.
  const auto sparse = [&](const std::string& name, std::uintmax_t size) {
    const auto file = dir.path / name;
    std::ofstream(file).close();
    fs::resize_file(file, size);
    return file;
  };
  const auto big = sparse("big.json", ChatImporter::maxFileBytes + 1);
  try {
    ChatImporter::importFile(big);
    // Needed because an import that returned normally would otherwise pass the test without a
    // check.
    ADD_FAILURE() << "imported";
  } catch (const ChatImportError& e) {
    EXPECT_EQ(e.kind(), ImportKind::tooLarge);
  }
  // The same bytes handed over directly (mapped, so never touched) fail on their count.
  const int fd = ::open(big.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A mapping outlives its descriptor, so the file can be closed at once. The length must be that
  // of the file, since touching pages beyond its end would fault.
  void* bytes = ::mmap(nullptr, ChatImporter::maxFileBytes + 1, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  // mmap reports failure as MAP_FAILED, which is not null.
  ASSERT_NE(bytes, MAP_FAILED);
  EXPECT_THROW(ChatImporter::importData(std::string_view(static_cast<char*>(bytes), ChatImporter::maxFileBytes + 1)),
               ChatImportError);
  ::munmap(bytes, ChatImporter::maxFileBytes + 1);

  // A missing file surfaces as the system's error; an empty one was read, so it fails as an import
  // error.
  EXPECT_THROW(ChatImporter::importFile(dir.path / "missing.json"), std::system_error);
  writeFile(dir.path / "empty.json", "");
  EXPECT_THROW(ChatImporter::importFile(dir.path / "empty.json"), ChatImportError);
}

TEST(ChatImportFile, OnlyARegularFileIsRead) {
  TempDir dir;
  // A FIFO nobody writes to is refused at once instead of waiting for a
  // writer; a device is refused before a byte of it is read.
  const auto pipe = dir.path / "conversations.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Runs on another thread because opening a FIFO for reading can block until a writer appears,
  // which would hang the test itself.
  auto reading = std::async(std::launch::async, [&] { ChatImporter::importFile(pipe); });
  // On a timeout the pipe must be opened for writing before the test can end: both get() and the
  // future's destructor wait for the import to return.
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the import waits for a writer";
    std::ofstream(pipe).close();  // lets the waiting open return
  }
  EXPECT_THROW(reading.get(), sys::ChosenFileError);
  EXPECT_THROW(ChatImporter::importFile("/dev/zero"), sys::ChosenFileError);
}

TEST(ChatImportFile, AFileCutShortWhileItIsReadEndsTheImportNotTheProcess) {
  TempDir dir;
  std::string text = "[";
  // Makes a text of about 16 MB, 81 bytes or so a message, so that reading takes long enough for
  // the shrinking to fall into it.
  for (int i = 0; i < 200'000; ++i)
    text += std::string(i ? "," : "") + R"({"role": "user", "content": "message number )" + std::to_string(i) +
            R"( with a little text after it"})";
  text += "]";
  const auto file = dir.path / "conversations.json";
  writeFile(file, text);
  // The file shrinks while the import runs: a mapping of it would fault on
  // the pages past the new end.
  std::atomic<bool> started = false;
  // The flag is set just before the import begins, so the file may shrink before, during or after
  // the read. That is why two results are accepted below: one chat if the whole text was read, or
  // zero if half of it was and the JSON is damaged. Another kind of exception would come out of
  // get() and fail the test.
  auto importing = std::async(std::launch::async, [&] {
    started = true;
    try {
      return ChatImporter::importFile(file).chats.size();
    } catch (const ChatImportError&) {
      return std::size_t{0};
    }
  });
  while (!started) std::this_thread::yield();
  fs::resize_file(file, text.size() / 2);
  EXPECT_LE(importing.get(), 1u);
}

TEST(ChatImportStore, ChatsAreStoredInBatchesAndACancelEndsBeforeTheNextChat) {
  StoreHarness h;
  const auto chat = [](std::string title, std::size_t count) {
    ImportedChat c{std::move(title), std::nullopt, std::nullopt, {}};
    for (std::size_t i = 0; i < count; ++i)
      c.messages.push_back({i % 2 ? ChatRole::assistant : ChatRole::user, "m" + std::to_string(i), std::nullopt});
    return c;
  };
  // Short chats are stored together until they fill a batch; a long one in
  // parts of a batch each.
  using P = ChatKit::ChatStore::ImportProgress;
  std::vector<P> reports;
  const auto all = h->importChats({chat("a", 200), chat("b", 200), chat("c", 200), chat("d", 3)},
                                  [&](const P& p) { reports.push_back(p); });
  // The fields are chats done, chats in all, messages done and messages in all. Chats a and b make
  // 400 messages; c would bring the batch to 600, over the 500 a batch holds, so it starts the
  // next one together with d: 203 more, 603 in all.
  EXPECT_EQ(reports, (std::vector<P>{{2, 4, 400, 603}, {4, 4, 603, 603}}));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(h->messages(all[2].id).size(), 200u);

  reports.clear();
  // 1,200 messages are stored as 500, 500 and 200. The chat counts as done only with its last
  // part, so the first two reports still say 0 chats.
  const std::vector<ImportedChat> chats{chat("long", 1'200), chat("short", 3), chat("last", 2)};
  const conc::CancellationToken cancel;
  const auto stored = h->importChats(
      chats,
      [&](const P& p) {
        reports.push_back(p);
        // Cancels from inside the report that completes the long chat, so the import stops exactly
        // between two chats.
        if (p.chats == 1) cancel.cancel();
      },
      cancel);
  EXPECT_EQ(reports, (std::vector<P>{{0, 3, 500, 1'205}, {0, 3, 1'000, 1'205}, {1, 3, 1'200, 1'205}}));
  // A cancelled import returns the chats it finished instead of throwing.
  ASSERT_EQ(stored.size(), 1u);
  const auto messages = h->messages(stored[0].id);
  ASSERT_EQ(messages.size(), 1'200u);
  EXPECT_EQ(messages.back().content, "m1199");
  // seq counts from zero and runs on across the batches, so message 1,200 has 1,199.
  EXPECT_EQ(messages.back().seq, 1'199);
  std::vector<std::string> titles;
  // The store still holds the four chats of the first import. "short" and "last" are absent, and
  // "long" is there in full.
  for (const auto& t : h->threads(ChatKit::ThreadScope::all(), true)) titles.push_back(t.title);
  std::ranges::sort(titles);
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c", "d", "long"}));
}

TEST(ChatImportRoundTrip, AnExportedChatComesBackAsItWasWritten) {
  StoreHarness h;
  auto thread = h->createThread(false, std::nullopt, std::string("  Answer briefly."), "Weekend plans");
  h.edit(thread.id, [](ChatKit::ChatThread& t) { t.createdAt = at(1'700'000'000); });
  // Stored as a message and not as the prompt, so it must not come back: the importer drops system
  // messages of its own format.
  h->appendMessage(ChatRole::system, "stored system message", thread.id);
  for (const auto& [role, text, when] :
       std::vector<std::tuple<ChatRole, std::string, double>>{{ChatRole::user, "Where should we go?", 1'700'000'010},
                                                              {ChatRole::assistant, "The coast.\n", 1'700'000'020},
                                                              {ChatRole::tool, "tool output", 1'700'000'021}}) {
    auto m = h->appendMessage(role, text, thread.id);
    // appendMessage takes no date, so each message is written again with a fixed one that the
    // checks at the end can expect.
    h.persistent->updateMessage([&] {
      auto copy = m;
      copy.createdAt = at(when);
      return copy;
    }());
  }
  const fs::path file = h.dir.path / "Weekend plans.json";
  h->exportChat(thread.id, ChatKit::ChatExportFormat::json, file, true);

  const auto result = ChatImporter::importFile(file);
  EXPECT_EQ(result.source, Source::orvane);
  ASSERT_EQ(result.chats.size(), 1u);
  const auto stored = h->importChats(result.chats);
  const auto again = h->importChats(result.chats);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(stored[0].id, again[0].id);  // imported twice, stored twice
  EXPECT_EQ(stored[0].title, "Weekend plans");
  // The two leading blanks are gone because the importer trims prompts, whereas the line break
  // that ends the assistant's message below survives.
  EXPECT_EQ(stored[0].systemPrompt, "Answer briefly.");
  EXPECT_TRUE(near(stored[0].createdAt, at(1'700'000'000)));
  const auto messages = h->messages(stored[0].id);
  // Four messages were stored, but only the user's and the assistant's return.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, ChatRole::user);
  EXPECT_EQ(messages[0].content, "Where should we go?");
  EXPECT_TRUE(near(messages[0].createdAt, at(1'700'000'010)));
  EXPECT_EQ(messages[1].content, "The coast.\n");
  EXPECT_TRUE(near(messages[1].createdAt, at(1'700'000'020)));
}

TEST(ChatImportRoundTrip, AStoringFailureKeepsTheChatsStoredBeforeIt) {
  StoreHarness h;
  // The trigger makes SQLite refuse the insertion of one thread by its title, which brings about a
  // failure in the middle of the list.
  h.db->write([](sql::Connection& c) {
    c.execute(
        "CREATE TRIGGER refuse_broken BEFORE INSERT ON thread WHEN NEW.title = 'broken' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  const auto chat = [](std::string title) {
    return ImportedChat{std::move(title), std::nullopt, std::nullopt, {{ChatRole::user, "hi", std::nullopt}}};
  };
  // The chats hold one message each, far below a full batch, and "kept" must survive all the same.
  // "skipped" has no messages and gets no thread, and "never" comes after the failure.
  EXPECT_ANY_THROW(h->importChats({chat("kept"), ImportedChat{"skipped", {}, {}, {}}, chat("broken"), chat("never")}));
  std::vector<std::string> titles;
  for (const auto& t : h->threads(ChatKit::ThreadScope::all(), true)) titles.push_back(t.title);
  EXPECT_EQ(titles, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace ChatKitTests
