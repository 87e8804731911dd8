// Runs an asynchronous task to its end on the shared executor and returns its
// result, for tests of code that only offers tasks.
#pragma once

#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <utility>

template <class T>
T runTask(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}
