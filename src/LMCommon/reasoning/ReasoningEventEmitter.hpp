// Splits a model's streamed reply, chunk by chunk, into reasoning and response
// segments by the delimiters of its reasoning convention. A delimiter may be
// cut across any chunk boundary: a possible beginning of one is held back.
#pragma once

#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

class ReasoningEventEmitter {
 public:
  struct Segment {
    enum class Kind { reasoning, response };
    Kind kind;
    std::string text;

    static Segment reasoning(std::string text) { return {Kind::reasoning, std::move(text)}; }
    static Segment response(std::string text) { return {Kind::response, std::move(text)}; }
    friend bool operator==(const Segment&, const Segment&) = default;
  };

  ReasoningEventEmitter(const ReasoningConfig& config, bool primedInside);

  std::vector<Segment> process(std::string_view chunk);
  // Flushes held-back text; call once when generation ends.
  std::vector<Segment> finalize();

  bool isInsideReasoning() const { return inside_; }
  bool hasClosedReasoning() const { return hasClosedReasoning_; }
  const std::string& startDelimiter() const { return startDelimiter_; }
  const std::string& endDelimiter() const { return endDelimiter_; }
  // The end delimiter first, then the implicit ones that differ from it.
  const std::vector<std::string>& endDelimiters() const { return endDelimiters_; }

  // Whether the rendered prompt (or its tail) leaves a reasoning block open.
  static bool promptEndsInsideReasoning(std::string_view renderedPromptTail, const ReasoningConfig& config);

 private:
  void emit(std::string_view piece, bool trimTrailing, std::vector<Segment>& out);

  std::string startDelimiter_;
  std::string endDelimiter_;
  std::vector<std::string> endDelimiters_;
  bool inside_;
  std::string pendingPrefix_;
  bool pendingLeadingTrim_ = false;
  bool hasClosedReasoning_ = false;
};

}  // namespace LMCommon
