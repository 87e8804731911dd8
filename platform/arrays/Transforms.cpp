/*
 * Throws ArrayError if a listed array is not valid; asyncEval runs the same check.
 */
#include <arrays/Transforms.hpp>

namespace arrays {

void eval(const std::vector<Array>& arrays) {
  for (const Array& a : arrays)
    if (!a.valid()) throw ArrayError("eval of an empty array");
}

void asyncEval(const std::vector<Array>& arrays) { eval(arrays); }

}  // namespace arrays
