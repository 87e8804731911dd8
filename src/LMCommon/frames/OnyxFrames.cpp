/*
 * Reads Onyx frames with a machine of three states: header, payload and between frames. A start
 * token opens a new header from any state, the message token turns a header into a payload, and
 * either end token closes the frame. Grammar errors are returned as steps and parsing goes on, so
 * one bad frame does not prevent the next from being read.
 */
#include <LMCommon/frames/OnyxFrames.hpp>

#include <LMCommon/frames/FrameHeaderWords.hpp>

#include <algorithm>
#include <utility>

namespace LMCommon {

std::string OnyxRecipient::displayName() const {
  switch (kind) {
    case Kind::tool: return "tool " + name;
    case Kind::reasoning: return "reasoning";
    case Kind::user: return "user";
    case Kind::unknown: return "unknown-recipient";
  }
  return "user";
}

std::optional<OnyxFrameParser> OnyxFrameParser::make(std::shared_ptr<const Tokenizer> tokenizer) {
  if (!tokenizer) return std::nullopt;
  auto controls = OnyxControlTokens::find(*tokenizer);
  if (!controls) return std::nullopt;
  return OnyxFrameParser(std::move(tokenizer), *controls);
}

std::optional<OnyxRecipient> OnyxFrameParser::parseHeader(const std::vector<TokenID>& tokens, bool primed) const {
  auto text = tokenizer_->decode(tokens, false);
  // The prompt already holds the role word of the first header, so a generated " to=self" is read
  // as "assistant to=self".
  if (primed) text = "assistant" + text;
  auto words = headerWords(text);
  if (words.empty() || words.front() != "assistant") return std::nullopt;
  // The first "to=" word wins, and other words after the role are ignored. With no such word the
  // frame is addressed to the user.
  auto to = std::find_if(words.begin() + 1, words.end(), [](const std::string& w) { return w.starts_with("to="); });
  if (to == words.end()) return OnyxRecipient::user();
  auto name = to->substr(3);
  if (name == "self") return OnyxRecipient::reasoning();
  if (name == "user") return OnyxRecipient::user();
  if (name.empty()) return OnyxRecipient::unknown();
  return OnyxRecipient::tool(std::move(name));
}

void OnyxFrameParser::beginHeader(bool primed) {
  state_ = State::header;
  headerTokens_.clear();
  primed_ = primed;
  keptTokens_.clear();
  reportedUnexpectedToken_ = false;
}

// The step is built by the caller before this body runs, so it can still use the header or kept
// tokens that are cleared here.
OnyxParseStep OnyxFrameParser::endFrame(OnyxParseStep step) {
  state_ = State::betweenFrames;
  headerTokens_.clear();
  keptTokens_.clear();
  reportedUnexpectedToken_ = false;
  return step;
}

OnyxParseStep OnyxFrameParser::consume(TokenID token) {
  const auto& c = controls_;
  if (token == c.start) {
    OnyxParseStep step = OnyxParseStep::consumed();
    // A start token is silent when the open header has no tokens yet, for instance as the very
    // first token of a generation. The message must be built before beginHeader clears the tokens
    // it quotes.
    if (state_ == State::header && !headerTokens_.empty())
      step = OnyxParseStep::protocolError("Onyx frame header was interrupted by <|start|>: " +
                                          tokenizer_->decode(headerTokens_, false));
    else if (state_ == State::payload)
      step = OnyxParseStep::protocolError("Onyx " + header_.recipient.displayName() +
                                          " frame was interrupted by <|start|>");
    beginHeader(false);
    return step;
  }

  bool ends = token == c.eom || token == c.eot;
  switch (state_) {
    case State::header:
      if (token == c.message) {
        auto recipient = parseHeader(headerTokens_, primed_);
        if (!recipient)
          return endFrame(
              OnyxParseStep::protocolError("Invalid Onyx frame header: " + tokenizer_->decode(headerTokens_, false)));
        header_ = OnyxHeader{std::move(*recipient)};
        headerTokens_.clear();
        keptTokens_.clear();
        state_ = State::payload;
        return OnyxParseStep::opened(header_);
      }
      if (ends) return endFrame(OnyxParseStep::protocolError("Onyx frame header ended before <|message|>"));
      // Tested after the message token, so 64 header tokens followed by that token are still
      // valid. A 65th header token ends the frame, and what follows counts as stray until the next
      // start token.
      if (headerTokens_.size() >= maximumHeaderTokens)
        return endFrame(OnyxParseStep::protocolError("Onyx frame header exceeded " +
                                                     std::to_string(maximumHeaderTokens) + " tokens"));
      headerTokens_.push_back(token);
      return OnyxParseStep::consumed();

    case State::payload:
      if (ends) return endFrame(OnyxParseStep::closed(header_, keptTokens_));
      // Only tool payloads are kept, because they are parsed whole at the close. Other payloads
      // are reported token by token, and their closed step carries no tokens.
      if (header_.recipient.kind == OnyxRecipient::Kind::tool) keptTokens_.push_back(token);
      return OnyxParseStep::payload(header_, token);

    case State::betweenFrames:
      // A run of stray tokens gives one error, not one for each token. Opening the next header
      // arms the report again.
      if (reportedUnexpectedToken_) return OnyxParseStep::consumed();
      reportedUnexpectedToken_ = true;
      return OnyxParseStep::protocolError("Unexpected token between Onyx frames: " +
                                          tokenizer_->decode({token}, false));
  }
  return OnyxParseStep::consumed();
}

// An unfinished tool payload is reported as an error and discarded, never returned as closed. A
// header without tokens ends silently. The state is reset only after the message has used it.
std::optional<OnyxParseStep> OnyxFrameParser::finish() {
  std::optional<OnyxParseStep> step;
  if (state_ == State::payload)
    step =
        OnyxParseStep::protocolError("Incomplete Onyx " + header_.recipient.displayName() + " frame at generation end");
  else if (state_ == State::header && !headerTokens_.empty())
    step = OnyxParseStep::protocolError("Incomplete Onyx frame header at generation end: " +
                                        tokenizer_->decode(headerTokens_, false));
  state_ = State::betweenFrames;
  headerTokens_.clear();
  keptTokens_.clear();
  reportedUnexpectedToken_ = false;
  return step;
}

}  // namespace LMCommon
