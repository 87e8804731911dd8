// A conversation as the runtime states it: role-tagged messages, each with its
// text, its media and its tool information (the calls an assistant turn made,
// or the call a tool turn answers).
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/input/UserInputMedia.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace LMCommon {

// In which order a vision model's template expects the parts of a message.
enum class MessageContentLayout { imagesThenVideosThenText, imagesThenText, textThenImages };

namespace Chat {

struct Message {
  enum class Role { user, assistant, system, tool };

  class Tool {
   public:
    struct Result {
      std::optional<std::string> id;
      std::optional<std::string> name;
      friend bool operator==(const Result&, const Result&) = default;
    };

    static Tool calls(std::vector<ToolCall> calls) { return Tool(std::move(calls)); }
    static Tool result(std::optional<std::string> id, std::optional<std::string> name) {
      return Tool(Result{std::move(id), std::move(name)});
    }

    // The calls of an assistant turn; nothing for a tool result.
    const std::vector<ToolCall>* toolCalls() const { return std::get_if<std::vector<ToolCall>>(&storage_); }
    const Result* toolResult() const { return std::get_if<Result>(&storage_); }

    friend bool operator==(const Tool&, const Tool&) = default;

   private:
    using Storage = std::variant<std::vector<ToolCall>, Result>;
    explicit Tool(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
  };

  Role role = Role::user;
  std::string content;
  std::vector<UserInputImage> images;
  std::vector<UserInputVideo> videos;
  std::vector<UserInputAudio> audios;
  std::optional<Tool> tool;

  static Message system(std::string content, std::vector<UserInputImage> images = {},
                        std::vector<UserInputVideo> videos = {});
  static Message user(std::string content, std::vector<UserInputImage> images = {},
                      std::vector<UserInputVideo> videos = {}, std::vector<UserInputAudio> audios = {});
  // With a list of calls (also an empty one) the message carries it.
  static Message assistant(std::string content, std::vector<UserInputImage> images = {},
                           std::vector<UserInputVideo> videos = {},
                           std::optional<std::vector<ToolCall>> toolCalls = std::nullopt);
  // A tool turn (named apart from the `tool` field). Tool information only
  // when an id or a name is given.
  static Message toolResult(std::string content, std::optional<std::string> id = std::nullopt,
                            std::optional<std::string> name = std::nullopt);

  // The content parts in the layout's order: for each image, its "[label]"
  // text part (left out, with a warning, for a label holding a marker
  // character) then {"type": "image"}; {"type": "video"} per video; and the
  // text part, always present.
  PlainValue mediaContentParts(MessageContentLayout layout) const;

  // Adds "tool_call_id" and "name" for a tool result, or "tool_calls" for the
  // calls of an assistant turn.
  void appendToolFields(PlainValue& message) const;

  friend bool operator==(const Message&, const Message&) = default;
};

std::string_view rawValue(Message::Role role);
std::optional<Message::Role> roleFromRawValue(std::string_view raw);

// The template form of one tool call: "type", "function" with "name" and
// plain "arguments", and "id" when the call has one.
PlainValue toolCallDictionary(const ToolCall& call);

}  // namespace Chat

}  // namespace LMCommon
