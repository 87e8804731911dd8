// A refusal to draft a skill from the chat, with the domain and code the
// skill sheet tells apart: 1 without a chat model, 2 without messages.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace Orvane {

class SkillDraftError : public std::runtime_error {
 public:
  static constexpr std::string_view domain = "SkillInstaller";
  enum Code { noChatModel = 1, noMessages = 2 };

  SkillDraftError(Code code, const std::string& text) : std::runtime_error(text), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

}  // namespace Orvane
