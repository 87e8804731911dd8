// Evaluation and compilation entry points. Operations run eagerly, so these
// keep the calls model code makes without deferring any work: eval and
// asyncEval only check that their arrays exist, and compile returns the
// function unchanged.
#pragma once

#include <arrays/Array.hpp>

#include <utility>
#include <vector>

namespace arrays {

void eval(const std::vector<Array>& arrays);
template <class... A>
void eval(const A&... arrays) {
  eval(std::vector<Array>{arrays...});
}
void asyncEval(const std::vector<Array>& arrays);
template <class... A>
void asyncEval(const A&... arrays) {
  asyncEval(std::vector<Array>{arrays...});
}

template <class F>
F compile(F&& f) {
  return std::forward<F>(f);
}

}  // namespace arrays
