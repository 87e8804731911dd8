/*
 * Rewrites shortcuts from Mac symbols to Ctrl, Alt and Shift. withShortcutTexts() finds the
 * parenthesised parts of a text and passes those that start with a modifier symbol to
 * shortcutText().
 */
#include <Orvane/Views/qt/ShortcutText.hpp>

#include <cctype>

namespace OrvaneViews {

namespace {

constexpr std::string_view command = "\u2318";
constexpr std::string_view option = "\u2325";
constexpr std::string_view shift = "\u21e7";
constexpr std::string_view control = "\u2303";

bool startsWithModifier(std::string_view text) {
  for (const auto m : {command, option, shift, control})
    if (text.starts_with(m)) return true;
  return false;
}

}  // namespace

std::string shortcutText(std::string_view macForm) {
  bool ctrl = false, alt = false, withShift = false;
  std::string_view rest = macForm;
  while (!rest.empty()) {
    // Command and Control both become Ctrl, so "⌃⌘F" gives "Ctrl+F". The flags also make the order
    // and repetition of the symbols irrelevant.
    if (rest.starts_with(command) || rest.starts_with(control)) {
      ctrl = true;
    } else if (rest.starts_with(option)) {
      alt = true;
    } else if (rest.starts_with(shift)) {
      withShift = true;
    } else {
      break;
    }
    rest.remove_prefix(3);  // each of the four symbols is three bytes of UTF-8
  }
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (withShift) out += "Shift+";
  // A letter key is printed in capitals; a key written as a word ("Return")
  // stays as written.
  if (rest.size() == 1)
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
  else
    out += rest;
  return out;
}

std::string withShortcutTexts(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find('(', at);
    if (open == std::string_view::npos) break;
    const auto close = text.find(')', open);
    if (close == std::string_view::npos) break;
    const auto inside = text.substr(open + 1, close - open - 1);
    out += text.substr(at, open + 1 - at);
    // Other parentheses, such as "(optional)", are copied as they are; shortcutText() would turn
    // "(a)" into "(A)".
    out += startsWithModifier(inside) ? shortcutText(inside) : std::string(inside);
    out += ')';
    at = close + 1;
  }
  // Adds what follows the last closed pair, including an unclosed "(". When the text ends in ")",
  // this adds nothing.
  out += text.substr(std::min(at, text.size()));
  return out;
}

}  // namespace OrvaneViews
