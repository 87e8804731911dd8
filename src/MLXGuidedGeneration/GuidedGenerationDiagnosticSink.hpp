// What one guided generation run did, for tests and diagnostics: bound to a
// task (GuidedGenerationDiagnosticSink::current), the loop records every
// sampled and fast-forwarded token and its outcome there. A sink has no lock
// and belongs to one run at a time.
#pragma once

#include <conc/CancellationToken.hpp>
#include <conc/TaskLocal.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace MLXGuidedGeneration {

class GuidedGenerationDiagnosticSink {
 public:
  // The sink bound to the running task, if any.
  static conc::TaskLocal<GuidedGenerationDiagnosticSink>& current();

  GuidedGenerationDiagnosticSink(std::optional<std::int64_t> cancelAfterEmitCount = std::nullopt,
                                 bool cancelOnToolReasoningClose = false)
      : cancelAfterEmitCount_(cancelAfterEmitCount), cancelOnToolReasoningClose_(cancelOnToolReasoningClose) {}

  void recordSampled(std::int32_t token) { sampledTokenIDs_.push_back(token); }
  void recordFastForward(std::int32_t token) { fastForwardTokenIDs_.push_back(token); }
  void recordOutcome(bool grammarTerminated, std::int64_t generatedTokenCount) {
    grammarTerminated_ = grammarTerminated;
    generatedTokenCount_ = generatedTokenCount;
  }
  void recordFinalBuffer(std::string buffer, bool incompleteOutput) {
    finalBuffer_ = std::move(buffer);
    incompleteOutput_ = incompleteOutput;
  }
  void recordParse(bool asToolCall, std::optional<std::string> name) {
    parsedAsToolCall_ = asToolCall;
    parsedName_ = std::move(name);
  }
  // Counts an emitted piece; the emit that reaches cancelAfterEmitCount
  // cancels `task` (the current task's token; none outside a task).
  void recordEmit(const std::optional<conc::CancellationToken>& task);
  // Counts a closed tool reasoning block; cancels `task` when
  // cancelOnToolReasoningClose is set.
  void recordToolReasoningClose(const std::optional<conc::CancellationToken>& task);

  const std::vector<std::int32_t>& sampledTokenIDs() const { return sampledTokenIDs_; }
  const std::vector<std::int32_t>& fastForwardTokenIDs() const { return fastForwardTokenIDs_; }
  bool grammarTerminated() const { return grammarTerminated_; }
  std::int64_t generatedTokenCount() const { return generatedTokenCount_; }
  const std::optional<std::string>& finalBuffer() const { return finalBuffer_; }
  bool incompleteOutput() const { return incompleteOutput_; }
  std::optional<bool> parsedAsToolCall() const { return parsedAsToolCall_; }
  const std::optional<std::string>& parsedName() const { return parsedName_; }
  std::int64_t emitCount() const { return emitCount_; }
  std::int64_t toolReasoningCloseCount() const { return toolReasoningCloseCount_; }
  std::optional<std::int64_t> cancelAfterEmitCount() const { return cancelAfterEmitCount_; }
  bool cancelOnToolReasoningClose() const { return cancelOnToolReasoningClose_; }

 private:
  std::vector<std::int32_t> sampledTokenIDs_;
  std::vector<std::int32_t> fastForwardTokenIDs_;
  bool grammarTerminated_ = false;
  std::int64_t generatedTokenCount_ = 0;
  std::optional<std::string> finalBuffer_;
  bool incompleteOutput_ = false;
  std::optional<bool> parsedAsToolCall_;
  std::optional<std::string> parsedName_;
  std::int64_t emitCount_ = 0;
  std::int64_t toolReasoningCloseCount_ = 0;
  std::optional<std::int64_t> cancelAfterEmitCount_;
  bool cancelOnToolReasoningClose_ = false;
};

}  // namespace MLXGuidedGeneration
