// A number written with a printf format of one floating-point value, as the
// shown figures use them ("%.1f tok/s").
#pragma once

#include <string>

namespace Orvane {

std::string printedFigure(const char* format, double value);

}  // namespace Orvane
