// A language model's second opinion on one shell command that the rule-based
// gates did not pass: the command, its static capability statement and the
// user's latest requests go to the chat engine with a fixed security-reviewer
// instruction, and every outcome (an answer, an unreadable answer, an engine
// error, a time-out) becomes a ReviewResult. A review never fails.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/shell/ShellCapability.hpp>
#include <EngineKit/ChatEngine.hpp>
#include <conc/Clock.hpp>
#include <conc/Task.hpp>

namespace AgentKit {

class ShellReviewer {
 public:
  enum class Decision { allow, ask, deny };

  struct ReviewResult {
    Decision decision = Decision::ask;
    std::string reason;
    bool operator==(const ReviewResult&) const = default;
    // Both keys required, other keys ignored, the decision spelled exactly.
    static std::optional<ReviewResult> decode(std::string_view json);
    std::string encode() const;
  };

  ShellReviewer(std::shared_ptr<const EngineKit::ChatEngine> engine, std::string model,
                std::chrono::duration<double> timeout, std::optional<std::string> customInstructions = {},
                conc::Clock* clock = nullptr)
      : engine(std::move(engine)),
        model(std::move(model)),
        timeout(timeout),
        customInstructions(std::move(customInstructions)),
        clock(clock) {}

  std::shared_ptr<const EngineKit::ChatEngine> engine;
  std::string model;
  std::chrono::duration<double> timeout;
  std::optional<std::string> customInstructions;
  conc::Clock* clock = nullptr;  // the time-out's clock; none: the system's

  std::string instructions() const;
  // The last three requests, each cut to 400 characters, as "- " lines; "(none)".
  static std::string requestContext(const std::vector<std::string>& recentRequests);
  EngineKit::ChatRequest request(std::string_view command, const ShellCapability& capability,
                                 const std::vector<std::string>& recentRequests) const;
  // The answer in the collected text: the whole text, else what lies between
  // its first "{" and last "}".
  static ReviewResult parse(std::string_view text);

  // The model call races the time-out; the first to finish decides and the
  // other is stopped before the review returns.
  conc::Task<ReviewResult> review(std::string command, ShellCapability capability,
                                  std::vector<std::string> recentRequests) const;

 private:
  // The review works on a copy, so the reviewer may go away while it is awaited.
  static conc::Task<ReviewResult> reviewCopy(ShellReviewer reviewer, std::string command, ShellCapability capability,
                                             std::vector<std::string> recentRequests);
};

}  // namespace AgentKit
