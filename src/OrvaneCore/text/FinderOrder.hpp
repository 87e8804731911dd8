// The order in which a file manager sorts names: letters without regard to
// case, runs of digits by their numeric value ("file2" before "file10").
#pragma once

#include <string_view>

namespace OrvaneCore {

// Exact bytes break the remaining ties, so the order is total.
bool finderLess(std::string_view a, std::string_view b);

}  // namespace OrvaneCore
