/*
 * Keeps a prompt and its media lists in step. For a chat, the messages own the truth: whenever a
 * chat is set through the general constructor or setPrompt, collectMediaFromChat rebuilds the
 * lists from it. Other prompt forms carry no media, so their lists stay as given. Label removal
 * edits a copy of the chat and sets it the same way.
 */
#include <LMCommon/runtime/RuntimeLog.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/input/UserInput.hpp>

namespace LMCommon {

std::string UserInput::Prompt::description() const {
  std::string out;
  // A flag rather than a test for empty output marks the first line, so an empty first message
  // still gets its line break: contents "" and "a" give a break followed by "a".
  auto appendLine = [&out, first = true](const std::string& line) mutable {
    if (!first) out += '\n';
    first = false;
    out += line;
  };
  if (const auto* text = textValue()) return *text;
  if (const auto* messages = messagesValue()) {
    for (const auto& message : *messages) appendLine(message.dump());
  } else {
    for (const auto& message : *chatValue()) appendLine(message.content);
  }
  return out;
}

// The media are copied into the lists and only then moved into the message. This relies on prompt_
// being declared after the lists, since members are initialised in declaration order.
UserInput::UserInput(std::string prompt, std::vector<Image> images, std::vector<Video> videos,
                     std::vector<Audio> audios, std::optional<std::vector<ToolDeclaration>> tools,
                     std::optional<PlainValue> additionalContext)
    : images(images),
      videos(videos),
      audios(audios),
      tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      prompt_(Prompt::chat(
          {Chat::Message::user(std::move(prompt), std::move(images), std::move(videos), std::move(audios))})) {}

UserInput UserInput::fromMessages(std::vector<PlainValue> messages, std::vector<Image> images,
                                  std::vector<Video> videos, std::vector<Audio> audios,
                                  std::optional<std::vector<ToolDeclaration>> tools,
                                  std::optional<PlainValue> additionalContext) {
  return UserInput(Prompt::messages(std::move(messages)), std::move(images), std::move(videos), std::move(audios),
                   Processing{}, std::move(tools), std::move(additionalContext));
}

UserInput::UserInput(Prompt prompt, std::vector<Image> images, std::vector<Video> videos, std::vector<Audio> audios,
                     Processing processing, std::optional<std::vector<ToolDeclaration>> tools,
                     std::optional<PlainValue> additionalContext)
    : images(std::move(images)),
      videos(std::move(videos)),
      audios(std::move(audios)),
      tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      processing(std::move(processing)),
      prompt_(std::move(prompt)) {
  // Runs once prompt_ is set, because it reads the chat from there.
  collectMediaFromChat();
}

UserInput UserInput::fromChat(std::vector<Chat::Message> chat, Processing processing,
                              std::optional<std::vector<ToolDeclaration>> tools,
                              std::optional<PlainValue> additionalContext) {
  return UserInput(Prompt::chat(std::move(chat)), {}, {}, {}, std::move(processing), std::move(tools),
                   std::move(additionalContext));
}

void UserInput::setPrompt(Prompt prompt) {
  prompt_ = std::move(prompt);
  collectMediaFromChat();
}

void UserInput::collectMediaFromChat() {
  const auto* chat = prompt_.chatValue();
  // Leaving before the clears is what preserves the lists for text and messages prompts.
  if (!chat) return;
  images.clear();
  videos.clear();
  audios.clear();
  // Message order is kept: images A and B in the first message and C in the second give A, B, C.
  for (const auto& message : *chat) {
    images.insert(images.end(), message.images.begin(), message.images.end());
    videos.insert(videos.end(), message.videos.begin(), message.videos.end());
    audios.insert(audios.end(), message.audios.begin(), message.audios.end());
  }
}

UserInput UserInput::removingSpecialTokenLabels(const Tokenizer& tokenizer) const {
  const auto* chat = prompt_.chatValue();
  if (!chat) return *this;
  auto messages = *chat;
  for (auto& message : messages) {
    for (auto& image : message.images) {
      if (!image.label) continue;
      auto names = tokenizer.specialTokenNames(*image.label);
      // No result means the label is not read as special tokens, so it stays.
      if (!names) continue;
      std::string named;
      for (const auto& name : *names) named += (named.empty() ? "" : ", ") + name;
      // Covers a result whose names are missing or blank, so the warning still ends in readable
      // words.
      if (named.empty()) named = "a special token";
      runtimeLog(LogLevel::warning, "MessageContent",
                 "Leaving an image name out of the prompt, because this model's tokenizer reads it as " + named);
      // Only the label goes; the image itself stays in the message.
      image.label.reset();
    }
  }
  UserInput copy = *this;
  // Going through setPrompt also refreshes the copied image list, which would otherwise still hold
  // the old labels.
  copy.setPrompt(Prompt::chat(std::move(messages)));
  return copy;
}

}  // namespace LMCommon
