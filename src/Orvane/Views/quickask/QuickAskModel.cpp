/*
 * Keeps a copy of the Quick Ask controller's state in Qt types for QML to bind to. State travels
 * one way: the bridge is given refresh as its callback, and refresh copies the controller's values
 * into the fields and then signals. What the user does goes the other way, straight to the
 * controller, without touching the copies here, so a new question or a removed selection shows
 * only after the next refresh.
 */
#include <Orvane/Views/quickask/QuickAskModel.hpp>

#include <QClipboard>
#include <QGuiApplication>

#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/quickask/QuickAskController.hpp>

namespace OrvaneViews {

using Phase = Orvane::QuickAskController::Phase;

QuickAskModel::QuickAskModel(std::shared_ptr<Orvane::QuickAskController> controller, QObject* parent)
    : QObject(parent), controller_(std::move(controller)) {
  // bridge_ is the last member declared, so it is destroyed first, while the fields its callback
  // writes still exist.
  bridge_ = std::make_unique<StateBridge>(controller_->registrar(), [this] { refresh(); });
  bridge_->refresh();
}

void QuickAskModel::refresh() {
  const auto& c = *controller_;
  const auto& phase = c.phase();
  const auto& selected = c.selection();
  const auto& answered = c.answer();
  question_ = qtText(c.question());
  hasSelection_ = selected.has_value();
  selection_ = selected ? qtText(*selected) : QString();
  busy_ = c.isBusy();
  answer_ = qtText(answered);
  canOpenInChat_ = c.canOpenInChat();
  status_.clear();
  statusText_.clear();
  if (phase.kind == Phase::Kind::loadingModel) {
    status_ = QStringLiteral("loading");
    statusText_ = QStringLiteral("Loading ") + qtText(phase.text) + QStringLiteral("\u2026");
  } else if (phase.kind == Phase::Kind::failed) {
    status_ = QStringLiteral("failed");
    statusText_ = qtText(phase.text);
  } else if (phase.kind == Phase::Kind::answering && answered.empty()) {
    // Only the wait for the first text counts as thinking: once the answer has any text, the
    // status stays empty although the phase is still answering.
    status_ = QStringLiteral("thinking");
    statusText_ = QStringLiteral("Thinking\u2026");
  }
  const int shows = static_cast<int>(c.showCount());
  Q_EMIT changed();
  if (shows != showCount_) {
    showCount_ = shows;
    Q_EMIT showCountChanged();
  }
}

void QuickAskModel::setQuestion(const QString& text) {
  // question_ holds what refresh last copied, so a field that writes back the text it was just
  // given causes no new change in the controller.
  if (text == question_) return;
  controller_->question.set(text.toStdString());
}

QString QuickAskModel::placeholder() const {
  return hasSelection_ ? QStringLiteral("Ask about the selected text\u2026") : QStringLiteral("Ask anything\u2026");
}

void QuickAskModel::ask() { controller_->ask(); }

void QuickAskModel::stop() { controller_->stop(); }

void QuickAskModel::removeSelection() { controller_->selection.set(std::nullopt); }

void QuickAskModel::copy() {
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(answer_);
}

void QuickAskModel::openInChat() { controller_->openInChat(); }

}  // namespace OrvaneViews

#include "moc_QuickAskModel.cpp"
