// The HTML page of a chat of 1,000 messages of 2,000 characters each,
// against escaping the same text alone, measured in the same run (the
// machine is shared, so only the ratio means something).
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <ChatKit/export/ChatHTML.hpp>

#include <BenchTiming.hpp>

namespace {

// Reply-like Markdown: paragraphs with emphasis, code spans and links, a
// list and a fenced block now and then.
std::string reply(std::mt19937& random, std::size_t characters) {
  static const char* const pieces[] = {"**bold words** ",
                                       "*a stressed* ",
                                       "`code_span()` ",
                                       "[a link](https://example.test/a?b=c) ",
                                       "plain <text> & \"quotes\" ",
                                       "snake_case_name ",
                                       "2 * 3 = 6 "};
  std::string text;
  while (text.size() < characters) {
    const auto pick = random() % 20;
    if (pick == 0) {
      text += "\n\n```cpp\nint main() { return 0; }\n```\n\n";
    } else if (pick == 1) {
      text += "\n- first item\n- second item\n  - nested\n\n";
    } else {
      for (int i = 0; i < 8; ++i) text += pieces[random() % 7];
      for (int i = 0; i < 12; ++i) {
        const int length = 2 + static_cast<int>(random() % 8);
        for (int j = 0; j < length; ++j) text += static_cast<char>('a' + random() % 26);
        text += ' ';
      }
      text += ".\n";
    }
  }
  text.resize(characters);
  return text;
}

}  // namespace

int main() {
  std::mt19937 random(11);
  const ChatKit::UUID threadID = ChatKit::UUID::random();
  ChatKit::ChatThread thread(threadID, "Benchmark chat", ChatKit::Date{});
  std::vector<ChatKit::StoredMessage> messages;
  std::string all;
  for (int i = 0; i < 1000; ++i) {
    std::string content = reply(random, 2000);
    all += content;
    messages.emplace_back(ChatKit::UUID::random(), threadID, i,
                          i % 2 ? EngineKit::ChatRole::assistant : EngineKit::ChatRole::user, std::move(content),
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, ChatKit::Date{});
  }
  std::size_t sink = 0;
  const double page =
      benchsupport::secondsOf([&] { sink += ChatKit::ChatHTML::render(thread, messages, {}, {}).size(); });
  const double escaping = benchsupport::secondsOf([&] { sink += ChatKit::ChatHTML::escape(all).size(); });
  std::printf("page %.3f s, escaping alone %.4f s, ratio %.0f (%zu bytes out)\n", page, escaping, page / escaping,
              sink);
  return 0;
}
