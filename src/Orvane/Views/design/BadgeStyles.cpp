/*
 * Maps each fit verdict to its badge's symbol, text and fill in one switch.
 */
#include <Orvane/Views/design/BadgeStyles.hpp>

namespace OrvaneViews {

FitBadgeStyle fitBadgeStyle(FitKit::FitLabel label) {
  switch (label) {
    case FitKit::FitLabel::runsGreat: return {"checkmark.circle", "Runs great", FixedColours::signalGreen};
    case FitKit::FitLabel::runsOK: return {"circle.lefthalf.filled", "Runs OK", FixedColours::signalLime};
    case FitKit::FitLabel::tight: return {"exclamationmark.circle", "Tight", FixedColours::signalOrange};
    case FitKit::FitLabel::tooBig: return {"xmark.circle", "Too big", FixedColours::signalCoral};
  }
  // Reached only by a value outside the listed verdicts, which is shown as the worst one.
  return {"xmark.circle", "Too big", FixedColours::signalCoral};
}

}  // namespace OrvaneViews
