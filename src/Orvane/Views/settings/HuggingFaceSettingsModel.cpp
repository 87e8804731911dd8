#include <Orvane/Views/settings/HuggingFaceSettingsModel.hpp>

#include <QUrl>

#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

namespace {

constexpr const char* tokenAccount = OrvaneCore::Keychain::Account::huggingFaceToken;

// Save is offered once the field holds more than spaces and tabs (a field of
// newlines only is offered and then stores nothing).
bool holdsMoreThanBlanks(const QString& text) {
  for (const QChar c : text)
    if (c != ' ' && c != '\t') return true;
  return false;
}

}  // namespace

HuggingFaceSettingsModel::HuggingFaceSettingsModel(Orvane::AppState& state, OrvaneCore::Keychain keychain,
                                                   std::string hubBaseURL, QObject* parent)
    : SettingsPageModel(state, parent), keychain_(std::move(keychain)), hubBaseURL_(std::move(hubBaseURL)) {
  startWatching();
}

void HuggingFaceSettingsModel::appear() {
  token_.clear();
  error_.reset();
  confirmRemove_ = false;
  try {
    // An item that is not UTF-8 text counts as none.
    hasToken_ = keychain_.readString(tokenAccount).has_value();
  } catch (const OrvaneCore::Keychain::Failure&) {
    hasToken_ = false;  // a failed read shows the entry face and no error
  }
  refresh();
}

QVariantMap HuggingFaceSettingsModel::compute() {
  const QUrl hub(qtText(hubBaseURL_));
  return {
      {"hasToken", hasToken_},
      {"token", token_},
      {"saveEnabled", holdsMoreThanBlanks(token_)},
      {"error", error_ ? qtText(*error_) : QString()},
      {"confirmRemove", confirmRemove_},
      {"hubHost", hub.host()},
      {"tokenPageURL", qtText(hubBaseURL_) + QStringLiteral("/settings/tokens")},
  };
}

void HuggingFaceSettingsModel::setToken(const QString& token) {
  token_ = token;
  refresh();
}

void HuggingFaceSettingsModel::save() { store(token_.toStdString()); }

void HuggingFaceSettingsModel::askToRemove() {
  confirmRemove_ = true;
  refresh();
}

void HuggingFaceSettingsModel::cancelRemove() {
  confirmRemove_ = false;
  refresh();
}

void HuggingFaceSettingsModel::remove() {
  confirmRemove_ = false;
  store(std::nullopt);
}

void HuggingFaceSettingsModel::store(std::optional<std::string> text) {
  if (text) {
    *text = std::string(OrvaneCore::TextUnits::trimmedText(*text));
    if (text->empty()) text.reset();
  }
  try {
    keychain_.writeString(text, tokenAccount);
    hasToken_ = text.has_value();
    token_.clear();
    error_.reset();
  } catch (const OrvaneCore::Keychain::Failure& failure) {
    // The typed token stays, so that Save can be pressed again.
    error_ = "Couldn't update the secret store (" + failure.description() + ").";
  }
  refresh();
}

}  // namespace OrvaneViews

#include "moc_HuggingFaceSettingsModel.cpp"
