/*
 * Applies one key press to index, reading it through current so that a row left over from a longer
 * list counts as no highlight.
 */
#include "OrvaneCore/composer/SuggestionSelection.hpp"

namespace OrvaneCore {

std::optional<std::int64_t> SuggestionSelection::current(std::int64_t count) const {
  if (index && *index >= 0 && *index < count) return index;
  return std::nullopt;
}

SuggestionSelection::Outcome SuggestionSelection::handle(Key key, std::int64_t count, bool onlyWhenHighlighted) {
  if (count <= 0) {
    index.reset();
    return Outcome::ignored();
  }
  auto valid = current(count);
  if (onlyWhenHighlighted && !valid && key != Key::up && key != Key::down) return Outcome::ignored();
  switch (key) {
    // Adding count avoids a negative remainder: with 3 rows, up from row 0 gives (0 - 1 + 3) % 3 =
    // 2.
    case Key::up: index = valid ? (*valid - 1 + count) % count : count - 1; return Outcome::moved();
    case Key::down: index = valid ? (*valid + 1) % count : 0; return Outcome::moved();
    // Without a highlight Tab takes row 0, whereas Return is ignored.
    case Key::tab: index.reset(); return Outcome::apply(valid.value_or(0));
    case Key::enter:
      if (!valid) return Outcome::ignored();
      index.reset();
      return Outcome::apply(*valid);
    case Key::escape: index.reset(); return Outcome::dismiss();
  }
  return Outcome::ignored();
}

}  // namespace OrvaneCore
