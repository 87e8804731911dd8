// Evaluates arbitrary expressions: a finite number or a one-sentence failure.
#include <AgentKit/tools/Calculator.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The bytes are passed with their length and need no final zero. An exception other than Failure
// escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    double value = AgentKit::Calculator::evaluate(std::string_view(reinterpret_cast<const char*>(data), size));
    // Infinity and NaN must be reported as a Failure, never returned.
    if (!std::isfinite(value)) std::abort();
    if (AgentKit::Calculator::format(value).empty()) std::abort();
  } catch (const AgentKit::Calculator::Failure& failure) {
    if (failure.message().empty()) std::abort();
  }
  return 0;
}
