/*
 * Stops the process with a message when an emptied box is consumed.
 */
#include <LMCommon/runtime/SendableBox.hpp>

#include <cstdio>
#include <cstdlib>

namespace LMCommon::detail {

void stopOnConsumedBox() {
  std::fputs("Fatal error: value already consumed\n", stderr);
  std::abort();
}

}  // namespace LMCommon::detail
