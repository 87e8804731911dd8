/*
 * Builds the help window's content as one variant map: the topics found, the selected page and the
 * sizes that follow the appearance. A change of the query or of the observed state leads to
 * refresh, which searches the library, picks a topic and turns its paragraphs into HTML. Shortcuts
 * written with Mac signs become this platform's key texts on the way, and those texts are also put
 * into words to be spoken. The map replaces the old one, with a signal, only when it differs.
 */
#include <Orvane/Views/window/HelpModel.hpp>

#include <QVariantList>

#include <OrvaneCore/guide/HelpLibrary.hpp>
#include <OrvaneCore/desktop/ThemePalette.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/markdown/MarkdownBlocks.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/markdown/RichTextHtml.hpp>
#include <Orvane/Views/qt/ShortcutText.hpp>
#include <Orvane/Views/qt/StateBridges.hpp>

#include <textcoding/UTF8.hpp>

namespace OrvaneViews {

namespace {

constexpr std::string_view macModifiers[] = {"\u2318", "\u2325", "\u21e7", "\u2303"};

// The length is in bytes, three for each of these signs, and 0 when the text starts with none of
// them.
std::size_t helpModifierLength(std::string_view text) {
  for (const auto m : macModifiers)
    if (text.starts_with(m)) return m.size();
  return 0;
}

bool helpIsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The bytes of the UTF-8 character that starts `text`.
std::size_t helpCharacterLength(std::string_view text) { return textcoding::decodeUTF8At(text, 0).length; }

}  // namespace

std::string withInlineShortcutTexts(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size()) {
      const std::size_t m = helpModifierLength(text.substr(end));
      if (m == 0) break;
      end += m;
    }
    if (end == at || end == text.size()) {
      // Not a shortcut (or modifiers alone at the end): copied as it stands.
      const std::size_t n = end == at ? helpCharacterLength(text.substr(at)) : end - at;
      out += text.substr(at, n);
      at += n;
      continue;
    }
    // The key: a word of letters ("Return"), else one character.
    std::size_t key = end;
    while (key < text.size() && helpIsLetter(text[key])) ++key;
    if (key == end) key = end + helpCharacterLength(text.substr(end));
    out += shortcutText(text.substr(at, key - at));
    at = key;
  }
  return out;
}

// Takes modifiers off the front in whatever order they come, then names the key: "Ctrl+Shift+/"
// becomes "Control Shift slash".
std::string spokenKeys(std::string_view keys) {
  static const std::pair<std::string_view, std::string_view> modifiers[] = {
      {"Ctrl+", "Control"}, {"Alt+", "Alt"}, {"Shift+", "Shift"}};
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"\u2212", "minus"}, {"-", "minus"},     {"+", "plus"},          {"`", "backtick"}, {"\\", "backslash"},
      {",", "comma"},      {".", "full stop"}, {"?", "question mark"}, {"/", "slash"}};
  std::string spoken;
  std::string_view rest = keys;
  // Each pass goes through the table once, so "Shift+Ctrl+A" needs a second pass to find "Ctrl+"
  // after "Shift+" is gone. In "Ctrl++" the last plus remains as the key and is spoken as "plus".
  for (bool found = true; found && rest.size() > 1;) {
    found = false;
    for (const auto& [prefix, word] : modifiers) {
      // A prefix that is the whole remaining text is kept, so that a key is left to speak.
      if (!rest.starts_with(prefix) || rest.size() == prefix.size()) continue;
      spoken += std::string(word) + " ";
      rest.remove_prefix(prefix.size());
      found = true;
    }
  }
  std::string key(rest);
  // Only a key that equals a glyph entirely is renamed; letters and words such as "Return" stay.
  for (const auto& [glyph, word] : names)
    if (rest == glyph) key = word;
  return spoken + key;
}

HelpParagraph helpParagraph(std::string_view text) {
  HelpParagraph paragraph;
  if (text.starts_with("- ")) {
    paragraph.bullet = true;
    text.remove_prefix(2);
  }
  const std::string shown = withInlineShortcutTexts(text);
  static const MarkdownTheme theme =
      MarkdownTheme::make(OrvaneCore::ThemePalette::standard, false, OrvaneCore::AccentChoice::yellow);
  const auto blocks = markdownBlocks(shown, theme, {});
  // Text that Markdown reads as something else, such as a heading or several blocks, is shown
  // literally, escaped for HTML.
  if (blocks.size() == 1 && blocks[0].kind == MarkdownBlock::Kind::paragraph)
    paragraph.html = blocks[0].html;
  else
    paragraph.html = escapedHtml(shown);
  return paragraph;
}

std::vector<HelpShortcutSection> helpShortcutSections(const std::vector<OrvaneCore::HelpShortcut>& shortcuts) {
  std::vector<HelpShortcutSection> sections;
  // The library's order of areas sets the order of sections, rows keep the order of the input, and
  // areas without shortcuts are left out.
  for (const auto area : OrvaneCore::HelpLibrary::allAreas()) {
    HelpShortcutSection section{std::string(OrvaneCore::rawValue(area)), {}};
    for (const auto& shortcut : shortcuts) {
      if (shortcut.area != area) continue;
      // The spoken form is made from the converted text, because spokenKeys knows "Ctrl+" and not
      // the Mac signs.
      std::string keys = shortcutText(shortcut.keys);
      section.rows.push_back({keys, spokenKeys(keys), shortcut.action});
    }
    if (!section.rows.empty()) sections.push_back(std::move(section));
  }
  return sections;
}

HelpModel::HelpModel(Orvane::AppState& state, QObject* parent) : QObject(parent), state_(state) {
  // refresh reads from all three sources: the chosen topic, the mode in the settings and the text
  // sizes of the appearance.
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&state_.registrar(), &state_.settings().registrar(),
                                                 &Orvane::AppearanceModel::shared().registrar()},
      [this] { refresh(); });
}

HelpModel::~HelpModel() = default;

void HelpModel::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  // The query is a plain member outside the observed state, so its change has to start the refresh
  // itself.
  refresh();
}

void HelpModel::select(const QString& topicID) {
  // An empty ID leaves the present choice alone instead of clearing it.
  if (topicID.isEmpty()) return;
  state_.links.helpTopicID.set(topicID.toStdString());
}

void HelpModel::refresh() {
  using Look = Orvane::AppearanceModel;
  const bool power = state_.settings().mode() == Orvane::AppMode::power;
  const std::string chosen = state_.links.helpTopicID();
  const auto topics = OrvaneCore::HelpLibrary::search(query_.toStdString(), power);

  QVariantMap view;
  QVariantList rows;
  // The first result stands in when the chosen topic is not among the results. The choice in the
  // state is not overwritten, so that topic is selected again once the search finds it. The
  // pointer refers into `topics`, which must stay unchanged while it is used.
  const OrvaneCore::HelpTopic* selected = topics.empty() ? nullptr : &topics.front();
  for (const auto& topic : topics) {
    rows.append(
        QVariantMap{{"id", qtText(topic.id)}, {"title", qtText(topic.title)}, {"symbol", qtText(topic.symbol)}});
    if (topic.id == chosen) selected = &topic;
  }
  view["topics"] = rows;
  view["selectedID"] = selected ? qtText(selected->id) : QString();
  view["noResults"] =
      topics.empty() ? QStringLiteral("No help page mentions \u201c") + query_ + QStringLiteral("\u201d.") : QString();
  view["emptyDetail"] = selected ? QString() : QStringLiteral("Try another word.");

  QVariantMap page;
  if (selected) {
    page["title"] = qtText(selected->title);
    QVariantList paragraphs;
    for (const auto& text : selected->paragraphs) {
      const HelpParagraph p = helpParagraph(text);
      paragraphs.append(QVariantMap{{"bullet", p.bullet}, {"html", qtText(p.html)}});
    }
    page["paragraphs"] = paragraphs;
    QVariantList sections;
    // Only the shortcuts topic gets sections; for other topics the list is present but empty.
    if (selected->id == OrvaneCore::HelpLibrary::shortcutsTopicID) {
      for (const auto& section : helpShortcutSections(OrvaneCore::HelpLibrary::visibleShortcuts(power))) {
        QVariantList grid;
        for (const auto& row : section.rows)
          grid.append(
              QVariantMap{{"keys", qtText(row.keys)}, {"spoken", qtText(row.spoken)}, {"action", qtText(row.action)}});
        sections.append(QVariantMap{{"title", qtText(section.title)}, {"rows", grid}});
      }
    }
    page["sections"] = sections;
  }
  view["page"] = page;
  // The sizes are part of the compared map, so a change of text scale alone is enough to send the
  // signal.
  view["sizes"] = QVariantMap{{"body", Look::scaledPointSize(Look::TextStyle::body)},
                              {"callout", Look::scaledPointSize(Look::TextStyle::callout)},
                              {"headline", Look::scaledPointSize(Look::TextStyle::headline)},
                              {"title", Look::scaled(24)},
                              {"sidebarMin", Look::scaled(180)},
                              {"sidebarIdeal", Look::scaled(210)},
                              {"sidebarMax", Look::scaled(280)}};
  // Maps and lists are compared by content, so a refresh that yields the same values does not make
  // the window rebuild.
  if (view == view_) return;
  view_ = view;
  Q_EMIT changed();
}

}  // namespace OrvaneViews

#include "moc_HelpModel.cpp"
