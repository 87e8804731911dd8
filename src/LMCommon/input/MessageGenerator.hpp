// Message generators turn a prompt into the message maps a chat template
// reads: one map per chat message, in order. The default generator writes the
// role, the content and the tool fields; the no-system generator also drops
// system messages, for templates without a system role.
#pragma once

#include <LMCommon/input/Chat.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/input/UserInput.hpp>

#include <vector>

namespace LMCommon {

class MessageGenerator {
 public:
  virtual ~MessageGenerator() = default;

  // A text becomes one user message; message maps are returned unchanged; a
  // chat goes through generate(messages).
  virtual std::vector<PlainValue> generate(const UserInput::Prompt& prompt) const;
  virtual std::vector<PlainValue> generate(const std::vector<Chat::Message>& messages) const;
  virtual PlainValue generate(const Chat::Message& message) const = 0;

  // The prompt's maps; a generator that reads the request's additional
  // context overrides this.
  virtual std::vector<PlainValue> generate(const UserInput& input) const { return generate(input.prompt()); }
};

class DefaultMessageGenerator : public MessageGenerator {
 public:
  using MessageGenerator::generate;
  // {"role", "content"} and the tool fields; media are not written.
  PlainValue generate(const Chat::Message& message) const override;
};

class NoSystemMessageGenerator : public DefaultMessageGenerator {
 public:
  using DefaultMessageGenerator::generate;
  std::vector<PlainValue> generate(const std::vector<Chat::Message>& messages) const override;
};

}  // namespace LMCommon
