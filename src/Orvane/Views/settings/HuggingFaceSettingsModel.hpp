// The Hugging Face page: stores the access token in the secret store
// ("hf-token"), shows whether one is kept (never its text), and removes it
// behind a confirmation. The hub client reads the item on each request, so a
// change applies from the next one on.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <optional>
#include <string>

#include <OrvaneCore/desktop/Keychain.hpp>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace OrvaneViews {

class HuggingFaceSettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  // `hubBaseURL`: the hub the client talks to, whose token page is linked.
  HuggingFaceSettingsModel(Orvane::AppState& state, OrvaneCore::Keychain keychain, std::string hubBaseURL,
                           QObject* parent = nullptr);

  // The page was created anew: the typed text, the error and the
  // confirmation start empty and the store is read again.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void setToken(const QString& token);
  // Stores the field's text trimmed; a blank text removes the item.
  Q_INVOKABLE void save();
  Q_INVOKABLE void askToRemove();
  Q_INVOKABLE void cancelRemove();
  // The confirmation's "Remove".
  Q_INVOKABLE void remove();

 protected:
  QVariantMap compute() override;

 private:
  void store(std::optional<std::string> text);

  OrvaneCore::Keychain keychain_;
  std::string hubBaseURL_;
  QString token_;
  bool hasToken_ = false;
  std::optional<std::string> error_;
  bool confirmRemove_ = false;
};

}  // namespace OrvaneViews
