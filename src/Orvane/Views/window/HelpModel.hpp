// The view model of the help window: the topic list filtered by the search
// (the help catalogue's ranked search, power-only topics in power mode
// only), the chosen topic (the root state's, else the first listed), the
// texts shown when nothing matches, the page's paragraphs as rich text with
// their bullets, the keyboard-shortcut grid of the shortcuts page with the
// keys' spoken names, and the sizes, which grow with the interface scale.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace Orvane {
class AppState;
}
namespace OrvaneCore {
struct HelpShortcut;
}

namespace OrvaneViews {

class StateBridges;

// One paragraph of a help page: a bullet ("- " first) without its marker,
// and its inline Markdown as escaped rich text (plain text when it does not
// read as one paragraph). Shortcuts written in the Mac form anywhere in the
// text are printed in this platform's form.
struct HelpParagraph {
  bool bullet = false;
  std::string html;
};
HelpParagraph helpParagraph(std::string_view text);

// The text with every shortcut in the Mac form rewritten ("⇧⌘N" gives
// "Ctrl+Shift+N", "⌘Return" gives "Ctrl+Return").
std::string withInlineShortcutTexts(std::string_view text);

// A shortcut as a screen reader says it: "Ctrl+," gives "Control comma",
// "Ctrl+Alt+−" gives "Control Alt minus"; keys written as words ("Return",
// "Esc") are said as written.
std::string spokenKeys(std::string_view keys);

// The shortcuts page's grid: one section per area in the areas' order,
// holding the area's shortcuts in catalogue order, printed in this
// platform's form with their spoken names; an area without any is left out.
struct HelpShortcutRow {
  std::string keys, spoken, action;
  bool operator==(const HelpShortcutRow&) const = default;
};
struct HelpShortcutSection {
  std::string title;
  std::vector<HelpShortcutRow> rows;
  bool operator==(const HelpShortcutSection&) const = default;
};
std::vector<HelpShortcutSection> helpShortcutSections(const std::vector<OrvaneCore::HelpShortcut>& shortcuts);

class HelpModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // The search text, local to the window.
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
  // topics: [{id, title, symbol}]; selectedID; noResults (the list's text
  // when nothing matches, else ""); emptyDetail ("Try another word." without
  // a topic); page: {title, paragraphs: [{bullet, html}], sections: [{title,
  // rows: [{keys, spoken, action}]}]}; sizes: {body, callout, headline,
  // title, sidebarMin, sidebarIdeal, sidebarMax}.
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  explicit HelpModel(Orvane::AppState& state, QObject* parent = nullptr);
  ~HelpModel() override;

  QString query() const { return query_; }
  void setQuery(const QString& query);
  QVariantMap view() const { return view_; }

  // The user chose a row: the root state keeps the topic. An empty id (no
  // row) is ignored.
  Q_INVOKABLE void select(const QString& topicID);

 Q_SIGNALS:
  void changed();

 private:
  void refresh();

  Orvane::AppState& state_;
  QString query_;
  QVariantMap view_;
  std::unique_ptr<StateBridges> bridge_;
};

}  // namespace OrvaneViews
