// Keyboard shortcuts as this platform writes them: the Command key is Ctrl,
// Option is Alt, Shift stays. Texts that quote a shortcut are built here, so
// the toolbar's help, the menus and the help pages all print one form.
#pragma once

#include <string>
#include <string_view>

namespace OrvaneViews {

// "⌥⌘I" gives "Ctrl+Alt+I", "⇧⌘N" gives "Ctrl+Shift+N", "⌘," gives "Ctrl+,":
// the modifiers in the order Ctrl, Alt, Shift, then the key (a letter in
// capitals, a word such as "Return" as written).
// The same text is the key sequence the views bind.
std::string shortcutText(std::string_view macForm);

// The text with every parenthesised shortcut in the Mac form rewritten:
// "Quick Open (⌘P)" gives "Quick Open (Ctrl+P)".
std::string withShortcutTexts(std::string_view text);

}  // namespace OrvaneViews
