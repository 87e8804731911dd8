// The view model of the sheet shown while chats are imported: the file being
// read or stored, how many of its chats and messages are stored, a bar of
// that share (indeterminate while the file is read) and Cancel, which ends
// the import after the chat being stored.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

namespace Orvane {
class AppState;
class ChatFlow;
struct ChatImportProgress;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

// The sheet's texts, as plain functions of the progress.
namespace ChatImportTexts {
// "Reading conversations.json…" or "Importing 12 of 1,000 chats from conversations.json",
// after "File 2 of 3: " when several files were chosen.
QString headline(const Orvane::ChatImportProgress& progress);
// "34,500 of 100,000 messages", empty while the file is read.
QString detail(const Orvane::ChatImportProgress& progress);
}  // namespace ChatImportTexts

class ChatImportSheetModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString headline READ headline NOTIFY changed)
  Q_PROPERTY(QString detail READ detail NOTIFY changed)
  // The stored share of the messages, or undefined while the file is read.
  Q_PROPERTY(QVariant fraction READ fraction NOTIFY changed)
  Q_PROPERTY(bool stopping READ stopping NOTIFY changed)
 public:
  // Stopping the import goes through the chat flow.
  ChatImportSheetModel(Orvane::AppState& state, Orvane::ChatFlow& chat, QObject* parent = nullptr);
  ~ChatImportSheetModel() override;

  bool shown() const { return shown_; }
  QString headline() const { return headline_; }
  QString detail() const { return detail_; }
  QVariant fraction() const { return fraction_; }
  bool stopping() const { return stopping_; }

  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void changed();

 private:
  void refresh();

  Orvane::AppState& state_;
  Orvane::ChatFlow& chat_;
  bool shown_ = false, stopping_ = false;
  QString headline_, detail_;
  QVariant fraction_;
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
