/*
 * Records per thread which executor's job is running; each scope restores the previous value, so
 * nested scopes unwind in order.
 */
#include <conc/Executor.hpp>

namespace conc {
namespace {
thread_local Executor* currentExecutor = nullptr;
}

Executor* Executor::current() { return currentExecutor; }

Executor::CurrentScope::CurrentScope(Executor* executor) : previous_(currentExecutor) { currentExecutor = executor; }

Executor::CurrentScope::~CurrentScope() { currentExecutor = previous_; }

}  // namespace conc
