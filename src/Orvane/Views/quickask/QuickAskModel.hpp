// What the Quick Ask panel shows, read from the single controller: the
// question field's placeholder, the selection chip, the one status line, the
// answer with Copy and Open in Chat, and the focus request each show makes.
#pragma once

#include <memory>

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>

#include <Orvane/Views/qt/StateBridge.hpp>

namespace Orvane {
class QuickAskController;
}

namespace OrvaneViews {

class QuickAskModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString question READ question WRITE setQuestion NOTIFY changed)
  Q_PROPERTY(QString placeholder READ placeholder NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  Q_PROPERTY(QString selection READ selection NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // "loading", "failed", "thinking" or empty: the status line to draw.
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString answer READ answer NOTIFY changed)
  Q_PROPERTY(bool canOpenInChat READ canOpenInChat NOTIFY changed)
  // Changes with every request to show the panel; the field refocuses.
  Q_PROPERTY(int showCount READ showCount NOTIFY showCountChanged)

 public:
  explicit QuickAskModel(std::shared_ptr<Orvane::QuickAskController> controller, QObject* parent = nullptr);

  QString question() const { return question_; }
  void setQuestion(const QString& text);
  QString placeholder() const;
  bool hasSelection() const { return hasSelection_; }
  QString selection() const { return selection_; }
  bool busy() const { return busy_; }
  QString status() const { return status_; }
  QString statusText() const { return statusText_; }
  QString answer() const { return answer_; }
  bool canOpenInChat() const { return canOpenInChat_; }
  int showCount() const { return showCount_; }

  Q_INVOKABLE void ask();
  Q_INVOKABLE void stop();
  Q_INVOKABLE void removeSelection();
  // The answer alone, as plain text, in place of what the clipboard held.
  Q_INVOKABLE void copy();
  Q_INVOKABLE void openInChat();

 Q_SIGNALS:
  void changed();
  void showCountChanged();

 private:
  void refresh();

  std::shared_ptr<Orvane::QuickAskController> controller_;
  QString question_;
  bool hasSelection_ = false;
  QString selection_;
  bool busy_ = false;
  QString status_;
  QString statusText_;
  QString answer_;
  bool canOpenInChat_ = false;
  int showCount_ = 0;
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
