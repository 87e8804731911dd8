// The frames atem models write their whole output in: "<|start|>", a header
// ("assistant", optionally "to=" and a recipient), "<|message|>", the payload,
// then "<|eom|>" (another frame follows) or "<|eot|>" (the generation ends).
// The recipient says what the payload is: "self" is reasoning, none or "user"
// the visible reply, any other name a call of that tool. The parser reads the
// generated ids one at a time; grammar errors are steps of their own.
#pragma once

#include <LMCommon/frames/FrameControlTokens.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

struct OnyxRecipient {
  enum class Kind { tool, reasoning, user, unknown };
  Kind kind = Kind::user;
  std::string name;  // tool: the name as written after "to="

  static OnyxRecipient tool(std::string name) { return {Kind::tool, std::move(name)}; }
  static OnyxRecipient reasoning() { return {Kind::reasoning, {}}; }
  static OnyxRecipient user() { return {Kind::user, {}}; }
  // "to=" with nothing after it.
  static OnyxRecipient unknown() { return {Kind::unknown, {}}; }

  // "reasoning", "user", "unknown-recipient" or "tool <name>", for messages.
  std::string displayName() const;
  friend bool operator==(const OnyxRecipient&, const OnyxRecipient&) = default;
};

struct OnyxHeader {
  OnyxRecipient recipient;
  friend bool operator==(const OnyxHeader&, const OnyxHeader&) = default;
};

struct OnyxParseStep {
  enum class Kind { opened, payload, closed, protocolError, consumed };
  Kind kind = Kind::consumed;
  OnyxHeader header;            // opened, payload, closed
  TokenID token = 0;            // payload
  std::vector<TokenID> tokens;  // closed: the kept payload (tool frames only)
  std::string message;          // protocolError

  static OnyxParseStep opened(OnyxHeader header) { return {Kind::opened, std::move(header), 0, {}, {}}; }
  static OnyxParseStep payload(OnyxHeader header, TokenID token) {
    return {Kind::payload, std::move(header), token, {}, {}};
  }
  static OnyxParseStep closed(OnyxHeader header, std::vector<TokenID> tokens) {
    return {Kind::closed, std::move(header), 0, std::move(tokens), {}};
  }
  static OnyxParseStep protocolError(std::string message) {
    return {Kind::protocolError, {}, 0, {}, std::move(message)};
  }
  static OnyxParseStep consumed() { return {}; }
  friend bool operator==(const OnyxParseStep&, const OnyxParseStep&) = default;
};

class OnyxFrameParser {
 public:
  static constexpr std::size_t maximumHeaderTokens = 64;

  // Nothing when a control token is unknown or two share an id. The parser
  // starts inside the header that "<|start|>assistant" in the prompt began.
  static std::optional<OnyxFrameParser> make(std::shared_ptr<const Tokenizer> tokenizer);

  OnyxParseStep consume(TokenID token);
  // Ends the generation: an open header or payload is a protocol error.
  std::optional<OnyxParseStep> finish();
  // The recipient of a header, or nothing when the header is invalid.
  // `primed` reads the text with "assistant" in front of it.
  std::optional<OnyxRecipient> parseHeader(const std::vector<TokenID>& tokens, bool primed) const;

  const OnyxControlTokens& controls() const { return controls_; }

 private:
  enum class State { header, payload, betweenFrames };

  OnyxFrameParser(std::shared_ptr<const Tokenizer> tokenizer, OnyxControlTokens controls)
      : tokenizer_(std::move(tokenizer)), controls_(controls) {}
  void beginHeader(bool primed);
  OnyxParseStep endFrame(OnyxParseStep step);

  std::shared_ptr<const Tokenizer> tokenizer_;
  OnyxControlTokens controls_;
  State state_ = State::header;
  std::vector<TokenID> headerTokens_;
  bool primed_ = true;
  OnyxHeader header_;
  std::vector<TokenID> keptTokens_;
  bool reportedUnexpectedToken_ = false;
};

}  // namespace LMCommon
