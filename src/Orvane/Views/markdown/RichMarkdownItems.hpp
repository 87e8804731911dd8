// The C++ side of the reply views in QML (module Orvane.Markdown): the
// Markdown theme for one appearance, a Markdown text as blocks, the chunks of
// a long body, the copy button's state and the functions the views call
// (segmenting, long text, opening links, copying).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <conc/Clock.hpp>

#include "Orvane/Views/markdown/MarkdownTheme.hpp"

class QQmlEngine;

namespace OrvaneViews {

// The theme as QML reads it. The appearance comes in through `dark`,
// `highContrast`, `accent` (a stored accent name) and `textSize` (the chat
// text size in points).
class MarkdownStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool highContrast READ highContrast WRITE setHighContrast NOTIFY changed)
  Q_PROPERTY(QString accent READ accentName WRITE setAccentName NOTIFY changed)
  Q_PROPERTY(qreal textSize READ textSize WRITE setTextSize NOTIFY changed)
  Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
  Q_PROPERTY(QColor card READ card NOTIFY changed)
  Q_PROPERTY(QColor muted READ muted NOTIFY changed)
  Q_PROPERTY(QColor mutedForeground READ mutedForeground NOTIFY changed)
  Q_PROPERTY(QColor ink READ ink NOTIFY changed)
  Q_PROPERTY(QColor link READ link NOTIFY changed)
  Q_PROPERTY(qreal inlineCodeSize READ inlineCodeSize NOTIFY changed)
  Q_PROPERTY(qreal codeBlockSize READ codeBlockSize NOTIFY changed)
  Q_PROPERTY(qreal paragraphLineSpacing READ paragraphLineSpacing NOTIFY changed)
  Q_PROPERTY(qreal codeLineSpacing READ codeLineSpacing NOTIFY changed)

 public:
  explicit MarkdownStyle(QObject* parent = nullptr);

  const MarkdownTheme& theme() const { return theme_; }

  bool dark() const { return dark_; }
  bool highContrast() const { return highContrast_; }
  QString accentName() const;
  qreal textSize() const { return theme_.textSize; }
  void setDark(bool value);
  void setHighContrast(bool value);
  void setAccentName(const QString& value);
  void setTextSize(qreal value);

  QColor foreground() const { return colour(theme_.foreground); }
  QColor card() const { return colour(theme_.card); }
  QColor muted() const { return colour(theme_.muted); }
  QColor mutedForeground() const { return colour(theme_.mutedForeground); }
  QColor ink() const { return colour(theme_.ink); }
  QColor link() const { return colour(theme_.link); }
  qreal inlineCodeSize() const { return theme_.inlineCodeSize(); }
  qreal codeBlockSize() const { return theme_.codeBlockSize(); }
  qreal paragraphLineSpacing() const { return theme_.paragraphLineSpacing(); }
  qreal codeLineSpacing() const { return theme_.codeLineSpacing(); }
  Q_INVOKABLE qreal headingSize(int level) const { return theme_.headingSize(level); }

  static QColor colour(RGBColour rgb) { return QColor::fromRgb(rgb); }

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();

  bool dark_ = false;
  bool highContrast_ = false;
  OrvaneCore::AccentChoice accent_ = OrvaneCore::AccentChoice::yellow;
  double textSize_ = MarkdownTheme::standardTextSize;
  MarkdownTheme theme_;
};

// One Markdown text as the block list the QML draws. The code blocks' tokens
// are kept, so a change of the style recolours them without tokenizing
// again.
class MarkdownDocument : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString markdown READ markdown WRITE setMarkdown NOTIFY markdownChanged)
  // The shared look, made and owned by the QML that sets it; the item only
  // refers to it.
  Q_PROPERTY(OrvaneViews::MarkdownStyle* style READ style WRITE setStyle NOTIFY styleChanged)
  Q_PROPERTY(QVariantList blocks READ blocks NOTIFY blocksChanged)

 public:
  explicit MarkdownDocument(QObject* parent = nullptr);

  QString markdown() const { return markdown_; }
  void setMarkdown(const QString& value);
  MarkdownStyle* style() const { return style_; }
  void setStyle(MarkdownStyle* value);
  QVariantList blocks() const { return blocks_; }
  // How many code blocks were tokenized so far (the rest came from the kept
  // tokens).
  int tokenizeCount() const { return tokenizeCount_; }

 Q_SIGNALS:
  void markdownChanged();
  void styleChanged();
  void blocksChanged();

 private:
  void rebuild();

  QString markdown_;
  MarkdownStyle* style_ = nullptr;
  QMetaObject::Connection styleConnection_;
  QMetaObject::Connection typesetterConnection_;
  QVariantList blocks_;
  std::map<std::pair<std::string, std::string>, std::vector<OrvaneCore::SyntaxTokenizer::Token>> tokens_;
  int tokenizeCount_ = 0;
};

// The chunks of a message body: the whole text up to 6000 bytes, else the
// Markdown chunks of at least 3000 bytes. Only rows whose text changed are
// reported, so the views of unchanged chunks stay as they are.
class MarkdownChunks : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  explicit MarkdownChunks(QObject* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& value);
  int count() const { return static_cast<int>(chunks_.size()); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void textChanged();
  void countChanged();

 private:
  QString text_;
  std::vector<QString> chunks_;
};

// The copy button of a code block: "Copied" for 1.5 seconds after a click; a
// second click within them copies again without lengthening them.
class CopyCodeState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)

 public:
  explicit CopyCodeState(QObject* parent = nullptr);
  ~CopyCodeState() override;

  bool copied() const { return copied_; }
  Q_INVOKABLE void copy(const QString& code);
  void setClock(conc::Clock& clock) { clock_ = &clock; }

  // The text put on the clipboard: the code without one final line feed.
  static QString copiedText(const QString& code);

 Q_SIGNALS:
  void copiedChanged();

 private:
  void reset(std::uint64_t generation);

  bool copied_ = false;
  std::uint64_t generation_ = 0;
  conc::Clock* clock_;
  conc::TimerId timer_ = 0;
};

// The functions the reply views call, as the QML singleton `Markdown`.
class MarkdownSupport : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Markdown)
  QML_SINGLETON

 public:
  explicit MarkdownSupport(QObject* parent = nullptr);

  // [{kind: "markdown" | "math", text}] of one block of a body. With
  // `richBlocks` also "chart", "mermaid" and "artifact" segments, each with
  // "code" (its whole fenced block) and its block's model ("card",
  // "diagram" or "preview", owned by the caller's script).
  Q_INVOKABLE QVariantList segments(const QString& text, bool richBlocks = false) const;
  // The address of the web view named `name` (Orvane.Preview.Web), or empty
  // in programs built without the web engine.
  Q_INVOKABLE QString webView(const QString& name) const;
  Q_INVOKABLE bool isBlank(const QString& text) const;
  // While reasoning streams: {text, cut, note}.
  Q_INVOKABLE QVariantMap reasoningTail(const QString& text) const;
  Q_INVOKABLE bool isLong(const QString& text) const;
  Q_INVOKABLE QStringList plainChunks(const QString& text) const;
  // "image://orvane-reply-image/<id>" for a file or data picture.
  Q_INVOKABLE QString imageSource(const QString& address) const;
  // "image://orvane-math/..." for a formula in that style, size and colour.
  Q_INVOKABLE QString mathSource(const QString& latex, bool display, qreal size, const QColor& colour) const;
  // Opens http, https and mailto links in the browser; anything else does
  // nothing. True when the link was handed on.
  Q_INVOKABLE bool openLink(const QString& address);
  Q_INVOKABLE void copyText(const QString& text);
  // A text size in points of the views as a font's pointSize.
  Q_INVOKABLE qreal points(qreal size) const;

  // Tests see what would be opened instead of a browser.
  void setOpener(std::function<void(const QUrl&)> opener) { opener_ = std::move(opener); }

 private:
  std::function<void(const QUrl&)> opener_;
};

// Registers the types of Orvane.Markdown (once per process; later calls do
// nothing).
void registerMarkdownTypes();
// Registers the types of Orvane.Markdown and adds the picture providers to
// `engine`.
void registerMarkdownViews(QQmlEngine& engine);
class MathTypesetter;
// The process's formula typesetter that the math pictures of every engine use.
MathTypesetter& sharedMathTypesetter();
// The engine's `Markdown` singleton.
MarkdownSupport* markdownSupport(QQmlEngine& engine);

}  // namespace OrvaneViews
