// The frames gpt_oss models write their whole output in. A frame is a header
// (author, "<|channel|>" and the channel, optionally "to=" a recipient and
// "<|constrain|>" a content type), then "<|message|>", the payload and a
// terminator: "<|end|>" (another frame follows), "<|call|>" (a tool call is
// complete) or "<|return|>" (the answer is complete). The parser reads the
// generated token ids one at a time and reports what each one meant.
#pragma once

#include <LMCommon/frames/FrameControlTokens.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace LMCommon {

enum class HarmonyChannel { analysis, commentary, final, other };

std::string_view rawValue(HarmonyChannel channel);
// Exactly "analysis", "commentary", "final" or "other".
std::optional<HarmonyChannel> harmonyChannelFromRawValue(std::string_view raw);

// How a frame ended: "<|end|>", "<|call|>", "<|return|>", or cut off by a new
// header, "<|message|>" inside the payload or the end of generation.
enum class HarmonyTerminator { end, call, returned, incomplete };

struct HarmonyHeader {
  HarmonyChannel channel = HarmonyChannel::final;
  std::optional<std::string> rawChannel;  // the word as written, only for `other`
  std::optional<std::string> recipient;   // "functions.<name>" for a function call
  std::optional<std::string> constrain;   // content type, e.g. "json"
  friend bool operator==(const HarmonyHeader&, const HarmonyHeader&) = default;
};

struct HarmonyFrame {
  HarmonyHeader header;
  std::vector<TokenID> payloadTokenIds;  // without the terminator
  HarmonyTerminator terminator = HarmonyTerminator::incomplete;
  friend bool operator==(const HarmonyFrame&, const HarmonyFrame&) = default;
};

// What one token meant.
struct HarmonyParseStep {
  // A token of the open frame's payload.
  struct Payload {
    HarmonyHeader header;
    TokenID token = 0;
    friend bool operator==(const Payload&, const Payload&) = default;
  };
  // A frame ended; it carries all its payload tokens.
  struct Closed {
    HarmonyFrame frame;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  // Taken by the grammar; nothing to report.
  struct Consumed {
    friend bool operator==(const Consumed&, const Consumed&) = default;
  };

  std::variant<Payload, Closed, Consumed> value;

  static HarmonyParseStep payload(HarmonyHeader header, TokenID token) { return {Payload{std::move(header), token}}; }
  static HarmonyParseStep closed(HarmonyFrame frame) { return {Closed{std::move(frame)}}; }
  static HarmonyParseStep consumed() { return {Consumed{}}; }
  friend bool operator==(const HarmonyParseStep&, const HarmonyParseStep&) = default;
};

class HarmonyFrameParser {
 public:
  // Nothing when a control token is missing or two share an id.
  static std::optional<HarmonyFrameParser> make(std::shared_ptr<const Tokenizer> tokenizer);

  // The steps of one generated token, in the order they are to be handled
  // (two when a new header cuts off an open payload).
  std::vector<HarmonyParseStep> push(TokenID token);
  // Ends the generation: an open payload closes as incomplete, a half-read
  // header is dropped. The parser is idle afterwards.
  std::vector<HarmonyParseStep> finish();

  // True while an analysis payload is open.
  bool isInsideReasoning() const;
  // The ids of "<|call|>" and "<|return|>".
  std::set<TokenID> semanticStopTokenIDs() const { return {controls_.call, controls_.returnToken}; }
  const HarmonyControlTokens& controls() const { return controls_; }

  // The same ids for a tokenizer, or nothing when no parser can be built.
  static std::optional<std::set<TokenID>> stopTokenIDs(const Tokenizer& tokenizer);
  // The id of "<|call|>", or nothing when no parser can be built.
  static std::optional<TokenID> callTokenID(const Tokenizer& tokenizer);

  // Reads a decoded header (control tokens written as their texts).
  static HarmonyHeader readHeader(std::string_view decodedHeader);

 private:
  // idle: between frames; header: `headerTokens` holds the opening token and
  // every token after it; body: a payload of `header_` is open.
  enum class State { idle, header, body };

  HarmonyFrameParser(std::shared_ptr<const Tokenizer> tokenizer, HarmonyControlTokens controls)
      : tokenizer_(std::move(tokenizer)), controls_(controls) {}

  HarmonyParseStep close(HarmonyTerminator terminator);

  std::shared_ptr<const Tokenizer> tokenizer_;
  HarmonyControlTokens controls_;
  State state_ = State::idle;
  std::vector<TokenID> headerTokens_;
  HarmonyHeader header_;
  std::vector<TokenID> payload_;
};

}  // namespace LMCommon
