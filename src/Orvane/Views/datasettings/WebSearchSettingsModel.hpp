// The web-search page: the chain of sources (one keyed row per source, read
// from the setting on every drawing, so that a row's editors survive the
// updates their own typing causes), the "Add source" menu (keyed items), whether web
// tools are on, each row's key state (read from the secret store when the
// row appears and after each key change, never shown), the custom source
// editor and the test search that returns exactly what the agent's
// web_search tool would for the query.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <DocKit/WebSearchClient.hpp>
#include <OrvaneCore/desktop/Keychain.hpp>
#include <OrvaneCore/ids/UUID.hpp>

#include <Orvane/Views/qt/KeyedRows.hpp>
#include <Orvane/Views/settings/SettingsPageModel.hpp>
#include <Orvane/agent/AgentTurnTypes.hpp>

namespace OrvaneViews {

class WebSearchSettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // Members of this model; QML reads them through the properties and never owns them.
  Q_PROPERTY(OrvaneViews::KeyedRows* sources READ sources CONSTANT)
  Q_PROPERTY(OrvaneViews::KeyedRows* addItems READ addItems CONSTANT)

 public:
  // `transport`: how the test search's requests are sent (libcurl when empty).
  WebSearchSettingsModel(Orvane::AppState& state, OrvaneCore::Keychain keychain,
                         DocKit::WebSearchClient::Transport transport = {}, QObject* parent = nullptr);
  ~WebSearchSettingsModel() override;

  KeyedRows* sources() { return &sources_; }
  KeyedRows* addItems() { return &addItems_; }

  // The chain.
  Q_INVOKABLE void addSource(const QString& provider);
  Q_INVOKABLE void moveSource(const QString& id, int step);
  Q_INVOKABLE void removeSource(const QString& id);
  Q_INVOKABLE void setExpanded(const QString& id, bool open);
  // A row: its switch, a SearXNG server address, a custom source's fields
  // ("name", "urlTemplate", "method", "headers", "bodyTemplate",
  // "resultsPath", "titlePath", "urlPath", "snippetPath").
  Q_INVOKABLE void setEnabled(const QString& id, bool on);
  Q_INVOKABLE void setBaseURL(const QString& id, const QString& text);
  Q_INVOKABLE void setCustomField(const QString& id, const QString& field, const QString& text);
  // A row's key: the row came on screen, the field's text, Save or Return
  // (a blank text removes the item), the confirmed removal.
  Q_INVOKABLE void appearRow(const QString& id);
  Q_INVOKABLE void setKey(const QString& id, const QString& text);
  Q_INVOKABLE void saveKey(const QString& id);
  Q_INVOKABLE void removeKey(const QString& id);
  // The test search.
  Q_INVOKABLE void setTestQuery(const QString& text);
  Q_INVOKABLE void runTest();

 protected:
  QVariantMap compute() override;

 private:
  struct RowState {
    std::string key;
    bool hasKey = false;
    std::optional<std::string> error;
  };
  std::optional<DocKit::WebSearchSource> source(const OrvaneCore::UUID& id) const;
  void replace(const DocKit::WebSearchSource& source);
  Orvane::SecretReader secretReader() const;
  void reloadKeyState(const DocKit::WebSearchSource& source);
  void storeKey(const DocKit::WebSearchSource& source, std::optional<std::string> text);
  QVariantMap row(const DocKit::WebSearchSource& source, std::size_t position, std::size_t count);

  KeyedRows sources_{QStringLiteral("id")};
  KeyedRows addItems_{QStringLiteral("provider")};
  OrvaneCore::Keychain keychain_;
  DocKit::WebSearchClient::Transport transport_;
  std::optional<OrvaneCore::UUID> expanded_;
  std::map<OrvaneCore::UUID, RowState> rows_;
  std::string testQuery_;
  std::optional<std::string> testOutput_;
  int testsRunning_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace OrvaneViews
