/*
 * Provides the task-local slot through which a run finds its sink, and the two counters that can
 * cancel the run's task.
 */
#include <MLXGuidedGeneration/GuidedGenerationDiagnosticSink.hpp>

namespace MLXGuidedGeneration {

conc::TaskLocal<GuidedGenerationDiagnosticSink>& GuidedGenerationDiagnosticSink::current() {
  static conc::TaskLocal<GuidedGenerationDiagnosticSink> local;
  return local;
}

void GuidedGenerationDiagnosticSink::recordEmit(const std::optional<conc::CancellationToken>& task) {
  ++emitCount_;
  // Tested for equality after counting, so a limit of 3 cancels at the third emit only, and 0
  // never matches.
  if (task && cancelAfterEmitCount_ && *cancelAfterEmitCount_ == emitCount_) task->cancel();
}

void GuidedGenerationDiagnosticSink::recordToolReasoningClose(const std::optional<conc::CancellationToken>& task) {
  ++toolReasoningCloseCount_;
  if (task && cancelOnToolReasoningClose_) task->cancel();
}

}  // namespace MLXGuidedGeneration
