/*
 * Maps symbol names to icons through one fixed table and turns an icon into the path of an SVG
 * file. symbolIcon is the bare lookup; symbolFile builds on it, answering with a resource path for
 * the program's own drawings and searching the disk for theme icons. The folders of that search
 * come from dataFolders, which reads the XDG variables in order of preference. Nothing is
 * remembered between calls: each theme lookup reads the environment and walks the folders again,
 * so an icon installed later is found by the next call.
 */
#include <Orvane/Views/design/SymbolIcons.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <utility>

namespace OrvaneViews {

namespace {

using Source = SymbolIcon::Source;

// Each row is a symbol name, where its icon comes from, and the icon's file name without ".svg".
// The lookup takes the first row that matches, so a second row with the same name would never be
// reached. Several names may share one icon: "sparkle", "sparkles", "wand.and.stars" and
// "apple.intelligence" all give the program's "sparkles". A program row needs an SVG of that name
// in the resources, because symbolFile returns its path without looking. The views point at string
// literals, which live as long as the program, so copies of an icon can be kept freely.
constexpr std::pair<std::string_view, SymbolIcon> symbolTable[] = {
    {"checkmark", {Source::theme, "object-select-symbolic"}},
    // The inspector's cards.
    {"circle", {Source::program, "circle"}},
    {"circle.dotted.circle", {Source::program, "circle.dotted.circle"}},
    {"plus.circle.fill", {Source::program, "plus.circle.fill"}},
    {"minus.circle.fill", {Source::program, "minus.circle.fill"}},
    {"pencil.circle.fill", {Source::program, "pencil.circle.fill"}},
    {"pin.fill", {Source::program, "pin.fill"}},
    {"arrow.uturn.backward", {Source::theme, "edit-undo-symbolic"}},
    {"arrow.clockwise", {Source::theme, "view-refresh-symbolic"}},
    {"checkmark.circle", {Source::program, "checkmark.circle"}},
    {"circle.lefthalf.filled", {Source::program, "circle.lefthalf.filled"}},
    {"exclamationmark.circle", {Source::program, "exclamationmark.circle"}},
    {"xmark.circle", {Source::program, "xmark.circle"}},
    {"xmark", {Source::theme, "window-close-symbolic"}},
    {"exclamationmark.triangle", {Source::theme, "dialog-warning-symbolic"}},
    {"info.circle", {Source::theme, "dialog-information-symbolic"}},
    {"memorychip", {Source::program, "memorychip"}},
    {"sparkles", {Source::program, "sparkles"}},
    {"doc.text", {Source::theme, "text-x-generic-symbolic"}},
    {"doc.on.doc", {Source::theme, "edit-copy-symbolic"}},
    {"folder", {Source::theme, "folder-symbolic"}},
    {"magnifyingglass", {Source::theme, "edit-find-symbolic"}},
    {"trash", {Source::theme, "user-trash-symbolic"}},
    {"gearshape", {Source::theme, "emblem-system-symbolic"}},
    {"arrow.down.circle", {Source::theme, "folder-download-symbolic"}},
    {"arrow.up", {Source::theme, "go-up-symbolic"}},
    {"paperclip", {Source::theme, "mail-attachment-symbolic"}},
    {"stop.fill", {Source::theme, "media-playback-stop-symbolic"}},
    {"plus", {Source::theme, "list-add-symbolic"}},
    {"desktopcomputer", {Source::theme, "computer-symbolic"}},
    {"internaldrive", {Source::theme, "drive-harddisk-symbolic"}},
    {"bubble.left.and.bubble.right", {Source::program, "bubble.left.and.bubble.right"}},
    {"arrow.down", {Source::theme, "go-down-symbolic"}},
    {"externaldrive", {Source::theme, "drive-harddisk-symbolic"}},
    {"text.page", {Source::theme, "text-x-generic-symbolic"}},
    {"text.cursor", {Source::theme, "document-edit-symbolic"}},
    {"wrench.and.screwdriver", {Source::theme, "applications-engineering-symbolic"}},
    {"ellipsis", {Source::theme, "view-more-horizontal-symbolic"}},
    {"brain", {Source::theme, "preferences-system-symbolic"}},
    {"chevron.down", {Source::theme, "pan-down-symbolic"}},
    {"chevron.right", {Source::theme, "pan-end-symbolic"}},
    {"arrow.triangle.2.circlepath", {Source::theme, "view-refresh-symbolic"}},
    // The message composer's.
    {"photo", {Source::theme, "image-x-generic-symbolic"}},
    {"link", {Source::theme, "insert-link-symbolic"}},
    {"shield", {Source::theme, "security-high-symbolic"}},
    {"list.bullet.clipboard", {Source::theme, "view-list-symbolic"}},
    {"person.crop.square", {Source::theme, "avatar-default-symbolic"}},
    {"text.badge.plus", {Source::theme, "list-add-symbolic"}},
    {"arrow.up.circle", {Source::theme, "go-up-symbolic"}},
    {"exclamationmark.triangle.fill", {Source::theme, "dialog-warning-symbolic"}},
    // The live agent turn and its cards.
    {"pencil", {Source::theme, "document-edit-symbolic"}},
    {"terminal", {Source::theme, "utilities-terminal-symbolic"}},
    {"doc.badge.plus", {Source::theme, "document-new-symbolic"}},
    {"puzzlepiece.extension", {Source::theme, "application-x-addon-symbolic"}},
    {"questionmark.bubble", {Source::theme, "dialog-question-symbolic"}},
    {"pause.circle", {Source::theme, "media-playback-pause-symbolic"}},
    {"pause.circle.fill", {Source::theme, "media-playback-pause-symbolic"}},
    {"tray.and.arrow.down", {Source::theme, "mail-send-receive-symbolic"}},
    {"tray.full", {Source::theme, "mail-send-receive-symbolic"}},
    {"person.2.badge.gearshape", {Source::theme, "system-users-symbolic"}},
    {"point.3.connected.trianglepath.dotted", {Source::theme, "network-workgroup-symbolic"}},
    {"questionmark.folder", {Source::theme, "folder-symbolic"}},
    {"laptopcomputer", {Source::theme, "computer-symbolic"}},
    {"cpu", {Source::program, "cpu"}},
    {"person.2", {Source::theme, "system-users-symbolic"}},
    {"person.2.crop.square.stack", {Source::theme, "system-users-symbolic"}},
    {"leaf", {Source::theme, "emoji-nature-symbolic"}},
    {"slider.horizontal.3", {Source::theme, "preferences-system-symbolic"}},
    {"chevron.left.forwardslash.chevron.right", {Source::program, "chevron.left.forwardslash.chevron.right"}},
    {"square.stack", {Source::theme, "edit-copy-symbolic"}},
    {"wand.and.stars", {Source::program, "sparkles"}},
    {"wifi.slash", {Source::theme, "network-wireless-offline-symbolic"}},
    // The empty states, their prompt cards and tips.
    {"sparkle", {Source::program, "sparkles"}},
    {"arrow.right", {Source::theme, "go-next-symbolic"}},
    {"globe", {Source::theme, "web-browser-symbolic"}},
    {"hand.raised", {Source::theme, "preferences-system-privacy-symbolic"}},
    {"person.crop.circle.badge.checkmark", {Source::theme, "avatar-default-symbolic"}},
    {"command", {Source::theme, "input-keyboard-symbolic"}},
    {"folder.badge.plus", {Source::theme, "folder-new-symbolic"}},
    {"sparkle.magnifyingglass", {Source::theme, "edit-find-symbolic"}},
    {"text.quote", {Source::theme, "format-text-plaintext-symbolic"}},
    {"questionmark.square.dashed", {Source::theme, "dialog-question-symbolic"}},
    {"eye.slash", {Source::theme, "view-conceal-symbolic"}},
    // The help topics.
    {"keyboard", {Source::theme, "input-keyboard-symbolic"}},
    {"bolt", {Source::theme, "weather-storm-symbolic"}},
    {"textformat.size", {Source::theme, "preferences-desktop-font-symbolic"}},
    {"gauge.with.dots.needle.67percent", {Source::theme, "power-profile-performance-symbolic"}},
    {"bell.badge", {Source::theme, "preferences-system-notifications-symbolic"}},
    {"checkmark.circle.fill", {Source::program, "checkmark.circle"}},
    {"circle.dashed", {Source::theme, "radio-symbolic"}},
    // The settings window's sections and the setup checklist.
    {"engine.combustion", {Source::theme, "system-run-symbolic"}},
    {"key", {Source::theme, "dialog-password-symbolic"}},
    {"bubble.left", {Source::theme, "user-available-symbolic"}},
    // The agent editor's.
    {"minus.circle", {Source::program, "minus.circle"}},
    // The memory page's rows.
    {"pin", {Source::theme, "view-pin-symbolic"}},
    // The system-tray icon's.
    {"server.rack", {Source::theme, "network-server-symbolic"}},
    // The storage page's empty model table and the onboarding's import step.
    {"shippingbox", {Source::theme, "package-x-generic-symbolic"}},
    {"square.and.arrow.down.on.square", {Source::theme, "folder-download-symbolic"}},
    // The model list's filters, the downloads' and the status strip's rows.
    {"line.3.horizontal.decrease.circle", {Source::theme, "view-sort-descending-symbolic"}},
    {"lock", {Source::theme, "changes-prevent-symbolic"}},
    {"pause.fill", {Source::theme, "media-playback-pause-symbolic"}},
    {"clock.arrow.circlepath", {Source::theme, "document-open-recent-symbolic"}},
    {"clock", {Source::theme, "alarm-symbolic"}},
    {"folder.fill", {Source::theme, "folder-symbolic"}},
    {"star.fill", {Source::theme, "starred-symbolic"}},
    {"network", {Source::theme, "network-wired-symbolic"}},
    {"chevron.left", {Source::theme, "pan-start-symbolic"}},
    {"exclamationmark.shield.fill", {Source::theme, "security-low-symbolic"}},
    {"checkmark.shield", {Source::theme, "security-high-symbolic"}},
    {"doc", {Source::theme, "text-x-generic-symbolic"}},
    {"eye", {Source::theme, "view-reveal-symbolic"}},
    {"gearshape.2", {Source::theme, "emblem-system-symbolic"}},
    {"arrow.up.arrow.down", {Source::theme, "view-sort-ascending-symbolic"}},
    // The agent's tools.
    {"checklist", {Source::theme, "view-list-bullet-symbolic"}},
    {"arrow.triangle.branch", {Source::theme, "network-workgroup-symbolic"}},
    {"doc.text.magnifyingglass", {Source::theme, "edit-find-replace-symbolic"}},
    {"questionmark", {Source::theme, "dialog-question-symbolic"}},
    // The permissions a desktop may ask for.
    {"mic", {Source::theme, "audio-input-microphone-symbolic"}},
    {"waveform", {Source::theme, "audio-volume-high-symbolic"}},
    {"calendar", {Source::theme, "x-office-calendar-symbolic"}},
    {"person.crop.circle", {Source::theme, "avatar-default-symbolic"}},
    {"accessibility", {Source::theme, "preferences-desktop-accessibility-symbolic"}},
    {"rectangle.dashed.badge.record", {Source::theme, "media-record-symbolic"}},
    // The model picker's row of the system's own model.
    {"apple.intelligence", {Source::program, "sparkles"}},
    // The agents' ability chips (starter agents, the agent editor).
    {"folder.badge.gearshape", {Source::theme, "folder-open-symbolic"}},
    {"books.vertical", {Source::theme, "accessories-dictionary-symbolic"}},
    {"doc.richtext", {Source::theme, "x-office-document-symbolic"}},
    {"plus.forwardslash.minus", {Source::theme, "accessories-calculator-symbolic"}},
    {"chart.bar", {Source::theme, "x-office-spreadsheet-symbolic"}},
    {"checkmark.square", {Source::theme, "checkbox-checked-symbolic"}},
    {"speaker.wave.2", {Source::theme, "audio-volume-high-symbolic"}},
};

// The data folders in the order they are searched: the user's own first, then the system's in the
// order listed, so that a user's copy of an icon wins over the installed one. Folders are not
// checked for existence here; symbolFile copes with those that are missing.
std::vector<std::filesystem::path> dataFolders() {
  std::vector<std::filesystem::path> folders;
  // The null test has to come before the look at the first character, since getenv gives null for
  // an unset variable. An empty value counts as unset, here and for XDG_DATA_DIRS below.
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) folders.emplace_back(home);
  // The system folders used when XDG_DATA_DIRS is unset or empty. A value that is set replaces
  // this list and is not added to it.
  std::string_view dirs = "/usr/local/share:/usr/share";
  if (const char* value = std::getenv("XDG_DATA_DIRS"); value && *value) dirs = value;
  // Cuts the list at its colons. "/a::/b" gives "/a", an empty part that is dropped, then "/b"; a
  // trailing colon leaves nothing behind it and ends the loop.
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    // Without a colon left, find gives npos and substr takes the whole remainder, which is the
    // last folder.
    const auto part = dirs.substr(0, colon);
    // An empty part would become an empty path, and the search below it would then run relative to
    // the working directory. The path made here owns its text, so the result does not depend on
    // the environment's string afterwards.
    if (!part.empty()) folders.emplace_back(part);
    // Must come before the cut below: npos + 1 wraps round to 0, so nothing would be removed and
    // the last folder would be added without end.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return folders;
}

}  // namespace

// A linear scan with an exact, case-sensitive match: "pin" and "pin.fill" are separate rows with
// different icons, and no shorter form of a name is tried. The icon is returned as a copy.
std::optional<SymbolIcon> symbolIcon(std::string_view symbol) {
  for (const auto& [name, icon] : symbolTable)
    if (name == symbol) return icon;
  return std::nullopt;
}

std::string symbolFile(std::string_view symbol) {
  const auto icon = symbolIcon(symbol);
  if (!icon) return {};
  // The path uses the icon's file name and not the symbol asked for, so "wand.and.stars" gives
  // ":/qt/qml/Orvane/Design/symbols/sparkles.svg". The leading ":" marks a Qt resource, which Qt's
  // file classes open but std::filesystem does not.
  if (icon->source == Source::program) return ":/qt/qml/Orvane/Design/symbols/" + std::string(icon->file) + ".svg";
  // For "xmark" this is "window-close-symbolic.svg".
  const std::string file = std::string(icon->file) + ".svg";
  for (const auto& folder : dataFolders()) {
    // Theme icons lie one level further down, in a folder per category. The table does not name
    // the category, so each one is tried.
    const auto scalable = folder / "icons/Adwaita/scalable";
    // With an error code the iterator's constructor does not throw for a folder that is missing or
    // unreadable; it yields an empty range, and the search goes on to the next data folder. Many
    // data folders hold no Adwaita icons, so this is the ordinary case.
    std::error_code error;
    // Categories come in no specified order. Were the same file name in two categories of one data
    // folder, either could be returned; between data folders the order of dataFolders decides.
    for (const auto& category : std::filesystem::directory_iterator(scalable, error)) {
      const auto candidate = category.path() / file;
      // Follows symbolic links, so an icon that is a link to another file counts. A category
      // without the file, or an entry that is no folder at all, gives false here and the loop
      // moves on.
      if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    }
  }
  // The symbol has a theme icon, but no data folder holds its file. Callers get the same empty
  // string as for an unknown name.
  return {};
}

}  // namespace OrvaneViews
