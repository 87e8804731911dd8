/*
 * Turns a stream of tokens into frames, each with a header, a payload and the way it ended. push()
 * moves between idle, header and body: header tokens are collected and decoded together once the
 * message token arrives, while body tokens are reported one by one and also gathered for the
 * closed frame. A terminator, a new header or finish() closes an open body. Since the state
 * carries over between calls, tokens must be pushed in order, with finish() last.
 */
#include <LMCommon/frames/HarmonyFrames.hpp>

#include <LMCommon/frames/FrameHeaderWords.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <utility>

namespace LMCommon {

std::string_view rawValue(HarmonyChannel channel) {
  switch (channel) {
    case HarmonyChannel::analysis: return "analysis";
    case HarmonyChannel::commentary: return "commentary";
    case HarmonyChannel::final: return "final";
    case HarmonyChannel::other: return "other";
  }
  return "other";
}

// Searches through rawValue, so the spellings live in one place; the match is exact and
// case-sensitive.
std::optional<HarmonyChannel> harmonyChannelFromRawValue(std::string_view raw) {
  for (auto channel :
       {HarmonyChannel::analysis, HarmonyChannel::commentary, HarmonyChannel::final, HarmonyChannel::other})
    if (rawValue(channel) == raw) return channel;
  return std::nullopt;
}

namespace {

constexpr std::string_view channelMarker = "<|channel|>";
constexpr std::string_view constrainMarker = "<|constrain|>";

// The recipient named after the first "to=" that starts the text or follows
// whitespace.
std::optional<std::string> recipientIn(std::string_view text) {
  // A "to=" inside a word is passed over: in "auto=x to=b" the first match follows "u", so the
  // search goes on and yields "b".
  auto at = text.find("to=");
  while (at != std::string_view::npos && at != 0 && !followsWhitespace(text, at)) at = text.find("to=", at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  auto after = text.substr(at + 3);
  // Drops a content type written directly after the name: "to=functions.get<|constrain|>json"
  // gives "functions.get".
  if (auto cut = after.find(constrainMarker); cut != std::string_view::npos) after = after.substr(0, cut);
  auto words = headerWords(trimWhitespace(after), "<>");
  if (words.empty()) return std::nullopt;
  return words.front();
}

// The first word after the first "<|constrain|>".
std::optional<std::string> contentTypeIn(std::string_view text) {
  auto at = text.find(constrainMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto words = headerWords(trimWhitespace(text.substr(at + constrainMarker.size())), "<");
  if (words.empty()) return std::nullopt;
  return words.front();
}

}  // namespace

// Splits at the last channel marker, since one header may hold several. In "<|start|>assistant
// to=f<|channel|>commentary" the channel comes from the part after the marker and the recipient
// "f" from the part before it. Without a marker that second part is empty and the channel is
// other.
HarmonyHeader HarmonyFrameParser::readHeader(std::string_view decodedHeader) {
  auto text = trimWhitespace(decodedHeader);
  std::string_view prefix = text, rest;
  if (auto at = text.rfind(channelMarker); at != std::string_view::npos) {
    prefix = text.substr(0, at);
    rest = text.substr(at + channelMarker.size());
  }

  HarmonyHeader header;
  auto words = headerWords(rest, "<");
  if (words.empty()) {
    header.channel = HarmonyChannel::other;
  } else if (auto channel = harmonyChannelFromRawValue(words.front()); channel && *channel != HarmonyChannel::other) {
    header.channel = *channel;
  } else {
    // The unknown word is kept in rawChannel; a header that literally says "other" lands here too.
    header.channel = HarmonyChannel::other;
    header.rawChannel = words.front();
  }
  // The text after the channel marker takes precedence; the part before it is consulted only when
  // that gives nothing.
  header.recipient = recipientIn(rest);
  if (!header.recipient) header.recipient = recipientIn(prefix);
  header.constrain = contentTypeIn(rest);
  if (!header.constrain) header.constrain = contentTypeIn(prefix);
  return header;
}

std::optional<HarmonyFrameParser> HarmonyFrameParser::make(std::shared_ptr<const Tokenizer> tokenizer) {
  if (!tokenizer) return std::nullopt;
  auto controls = HarmonyControlTokens::find(*tokenizer);
  if (!controls) return std::nullopt;
  return HarmonyFrameParser(std::move(tokenizer), *controls);
}

std::optional<std::set<TokenID>> HarmonyFrameParser::stopTokenIDs(const Tokenizer& tokenizer) {
  auto controls = HarmonyControlTokens::find(tokenizer);
  if (!controls) return std::nullopt;
  // The end token is left out because it closes a single frame, and further frames may follow it.
  return std::set<TokenID>{controls->call, controls->returnToken};
}

std::optional<TokenID> HarmonyFrameParser::callTokenID(const Tokenizer& tokenizer) {
  auto controls = HarmonyControlTokens::find(tokenizer);
  if (!controls) return std::nullopt;
  return controls->call;
}

bool HarmonyFrameParser::isInsideReasoning() const {
  return state_ == State::body && header_.channel == HarmonyChannel::analysis;
}

HarmonyParseStep HarmonyFrameParser::close(HarmonyTerminator terminator) {
  state_ = State::idle;
  // The exchange empties header and payload as they move into the frame, so nothing leaks into the
  // next one.
  return HarmonyParseStep::closed(HarmonyFrame{std::exchange(header_, {}), std::exchange(payload_, {}), terminator});
}

std::vector<HarmonyParseStep> HarmonyFrameParser::push(TokenID token) {
  const auto& c = controls_;
  bool opensHeader = token == c.start || token == c.channel;
  bool terminates = token == c.end || token == c.call || token == c.returnToken;
  auto beginHeader = [&] {
    state_ = State::header;
    // The opening token is kept because readHeader looks for the channel marker in the decoded
    // text.
    headerTokens_ = {token};
  };

  switch (state_) {
    case State::idle:
      if (opensHeader) {
        beginHeader();
        return {HarmonyParseStep::consumed()};
      }
      // Stray control tokens between frames are swallowed, so they neither open a body nor reach
      // the payload.
      if (terminates || token == c.message || token == c.constrain) return {HarmonyParseStep::consumed()};
      // Output that begins without a header is the answer.
      state_ = State::body;
      header_ = HarmonyHeader{};
      payload_ = {token};
      return {HarmonyParseStep::payload(header_, token)};

    case State::header:
      if (token == c.message) {
        header_ = readHeader(tokenizer_->decode(headerTokens_, false));
        payload_.clear();
        headerTokens_.clear();
        state_ = State::body;
      } else if (terminates) {
        // A header that ends before its message token produces no frame.
        headerTokens_.clear();
        state_ = State::idle;
      } else {
        // Start and channel tokens land here as well, so "<|start|>", a role and "<|channel|>"
        // form one header instead of restarting it.
        headerTokens_.push_back(token);
      }
      return {HarmonyParseStep::consumed()};

    case State::body:
      if (terminates)
        return {close(token == c.end    ? HarmonyTerminator::end
                      : token == c.call ? HarmonyTerminator::call
                                        : HarmonyTerminator::returned)};
      if (opensHeader) {
        // Closing must come before beginHeader(), because close() sets the state to idle and would
        // otherwise undo the new header state.
        auto closed = close(HarmonyTerminator::incomplete);
        beginHeader();
        return {std::move(closed), HarmonyParseStep::consumed()};
      }
      // The parser is idle after this, so plain tokens that follow open a new body with a default
      // header.
      if (token == c.message) return {close(HarmonyTerminator::incomplete)};
      // A constrain token inside a body is not treated as control and becomes payload.
      payload_.push_back(token);
      return {HarmonyParseStep::payload(header_, token)};
  }
  return {};
}

// Closes an open body as incomplete and discards a half-read header without a step. The parser is
// idle afterwards, so a second call returns nothing.
std::vector<HarmonyParseStep> HarmonyFrameParser::finish() {
  std::vector<HarmonyParseStep> steps;
  if (state_ == State::body) steps.push_back(close(HarmonyTerminator::incomplete));
  state_ = State::idle;
  headerTokens_.clear();
  return steps;
}

}  // namespace LMCommon
