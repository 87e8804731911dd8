// The model's input before processing: one prompt (a text, ready-made message
// maps, or a chat of role-tagged messages), the media that go with it, tool
// descriptions, additional template context and media processing options.
// Writing a chat prompt collects the media lists anew from its messages.
#pragma once

#include <LMCommon/input/Chat.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/input/UserInputMedia.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace LMCommon {

class Tokenizer;

struct UserInput {
  using Image = UserInputImage;
  using Video = UserInputVideo;
  using VideoFrame = UserInputVideoFrame;
  using Audio = UserInputAudio;
  using Processing = UserInputProcessing;

  struct Prompt {
    // Cases in order: text, messages (template-form maps), chat.
    std::variant<std::string, std::vector<PlainValue>, std::vector<Chat::Message>> value;

    static Prompt text(std::string text) { return {std::move(text)}; }
    static Prompt messages(std::vector<PlainValue> messages) { return {std::move(messages)}; }
    static Prompt chat(std::vector<Chat::Message> chat) { return {std::move(chat)}; }

    const std::string* textValue() const { return std::get_if<std::string>(&value); }
    const std::vector<PlainValue>* messagesValue() const { return std::get_if<std::vector<PlainValue>>(&value); }
    const std::vector<Chat::Message>* chatValue() const { return std::get_if<std::vector<Chat::Message>>(&value); }

    // The text; each message map's JSON text; or each chat message's content;
    // one per line.
    std::string description() const;

    friend bool operator==(const Prompt&, const Prompt&) = default;
  };

  std::vector<Image> images;
  std::vector<Video> videos;
  std::vector<Audio> audios;
  std::optional<std::vector<ToolDeclaration>> tools;
  std::optional<PlainValue> additionalContext;
  Processing processing;

  // A text as a chat of one user message carrying the media; the media lists
  // hold them too.
  explicit UserInput(std::string prompt, std::vector<Image> images = {}, std::vector<Video> videos = {},
                     std::vector<Audio> audios = {}, std::optional<std::vector<ToolDeclaration>> tools = std::nullopt,
                     std::optional<PlainValue> additionalContext = std::nullopt);
  // Ready-made message maps with the given media.
  static UserInput fromMessages(std::vector<PlainValue> messages, std::vector<Image> images = {},
                                std::vector<Video> videos = {}, std::vector<Audio> audios = {},
                                std::optional<std::vector<ToolDeclaration>> tools = std::nullopt,
                                std::optional<PlainValue> additionalContext = std::nullopt);
  // For a chat prompt the given media are ignored and collected from the
  // messages; for the other forms they become the input's lists.
  UserInput(Prompt prompt, std::vector<Image> images, std::vector<Video> videos, std::vector<Audio> audios,
            Processing processing = {}, std::optional<std::vector<ToolDeclaration>> tools = std::nullopt,
            std::optional<PlainValue> additionalContext = std::nullopt);
  // A chat, its media collected from the messages.
  static UserInput fromChat(std::vector<Chat::Message> chat, Processing processing = {},
                            std::optional<std::vector<ToolDeclaration>> tools = std::nullopt,
                            std::optional<PlainValue> additionalContext = std::nullopt);

  const Prompt& prompt() const { return prompt_; }
  // A chat prompt replaces the media lists by those of its messages; a text
  // or messages prompt leaves them as they were.
  void setPrompt(Prompt prompt);

  // A copy in which every image label that `tokenizer` reads as special
  // tokens is removed (with a warning naming them). Only chat prompts change.
  UserInput removingSpecialTokenLabels(const Tokenizer& tokenizer) const;

  friend bool operator==(const UserInput&, const UserInput&) = default;

 private:
  void collectMediaFromChat();
  Prompt prompt_;
};

}  // namespace LMCommon
