/*
 * Shows the saved chain of web-search sources as rows and writes the page's edits back. An edit
 * parses the row's id, takes a copy of the chain, changes it and stores it whole; state that
 * belongs to the page alone, such as the open row, typed keys and the test query, stays in members
 * and is followed by refresh(). compute() puts the setting, that state and the secret store
 * together for QML. Typed keys wait in rows_ until storeKey() writes them to the keychain. A test
 * search runs as a spawned task and hands its text back through a callback guarded by alive_.
 */
#include <Orvane/Views/datasettings/WebSearchSettingsModel.hpp>

#include <algorithm>

#include <AgentKit/agents/DefinitionText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/datasettings/WebSearchChainEditing.hpp>
#include <Orvane/agent/AgentTurnTypes.hpp>

namespace OrvaneViews {

namespace {

using DocKit::WebSearchProvider;
using DocKit::WebSearchSource;
namespace Editing = WebSearchChainEditing;

// The test search and the agent's web_search tool ask for as many results.
constexpr std::size_t webSearchTestLimit = 8;

// Row ids arrive as text. One that does not parse comes back empty, and the callers then edit no
// source.
std::optional<OrvaneCore::UUID> sourceID(const QString& id) { return OrvaneCore::UUID::parse(id.toStdString()); }

// Decides only whether a row has a key section; the "Needs a key" badge asks DocKit::needsKey
// instead. Custom sources pass, since they may have an optional secret.
bool takesKey(WebSearchProvider provider) {
  return provider != WebSearchProvider::searxng && provider != WebSearchProvider::duckDuckGo;
}

// The wording must match removeSource(), which deletes the stored secret of a custom source only.
const char* removeSourceMessage(WebSearchProvider provider) {
  switch (provider) {
    case WebSearchProvider::searxng:
    case WebSearchProvider::duckDuckGo: return "Its settings are deleted.";
    case WebSearchProvider::custom: return "Its settings and its secret in the secret store are deleted.";
    default: return "Its settings are deleted. A saved API key stays in the secret store.";
  }
}

// Runs one test search with the sources and keys read when it started.
conc::Task<void> runWebSearchTest(DocKit::WebSearchClient client, std::string query, Orvane::UsableWebSearch usable,
                                  std::shared_ptr<bool> alive, std::function<void(std::string)> finish) {
  // By-value parameters live in the coroutine's frame, so the sources and keys outlast the
  // suspension below even if the settings change meanwhile.
  const auto keys = usable.keys;
  auto outcome = co_await client.search(
      query, usable.sources,
      [keys](const WebSearchSource& source) -> std::optional<std::string> {
        // A source without an entry is searched with no key instead of failing here.
        const auto found = keys.find(source.id);
        return found == keys.end() ? std::nullopt : std::optional<std::string>(found->second);
      },
      webSearchTestLimit);
  // The model may be destroyed while the search is suspended, and finish uses a plain pointer to
  // it. The flag is shared, so it can still be read then.
  if (*alive) finish(Editing::testOutput(outcome, query));
}

}  // namespace

WebSearchSettingsModel::WebSearchSettingsModel(Orvane::AppState& state, OrvaneCore::Keychain keychain,
                                               DocKit::WebSearchClient::Transport transport, QObject* parent)
    : SettingsPageModel(state, parent), keychain_(std::move(keychain)), transport_(std::move(transport)) {
  // Comes after the member initialisers, because compute() reads those members.
  startWatching();
}

// Test searches still running share this flag; once it is false they drop their result instead of
// calling into the destroyed model.
WebSearchSettingsModel::~WebSearchSettingsModel() { *alive_ = false; }

// Returns a copy, so a change to it counts only once replace() has stored it.
std::optional<WebSearchSource> WebSearchSettingsModel::source(const OrvaneCore::UUID& id) const {
  const auto chain = state_.settings().webSearchChain();
  const auto found = std::find_if(chain.begin(), chain.end(), [&](const WebSearchSource& s) { return s.id == id; });
  if (found == chain.end()) return std::nullopt;
  return *found;
}

// A row's write: replaces the source with its id, or is dropped when the
// chain no longer holds it.
void WebSearchSettingsModel::replace(const WebSearchSource& source) {
  auto chain = state_.settings().webSearchChain();
  const auto found =
      std::find_if(chain.begin(), chain.end(), [&](const WebSearchSource& s) { return s.id == source.id; });
  if (found == chain.end()) return;
  *found = source;
  // The source was overwritten in its own slot, so the order of the chain is kept.
  state_.settings().webSearchChain.set(std::move(chain));
}

void WebSearchSettingsModel::addSource(const QString& provider) {
  // Text that names no known provider gives no value, and nothing is added.
  const auto kind = OrvaneCore::fromRawValue<WebSearchProvider>(provider.toStdString());
  if (!kind) return;
  auto chain = state_.settings().webSearchChain();
  // Only custom sources may be added more than once.
  if (*kind != WebSearchProvider::custom && Editing::holds(chain, *kind)) return;
  const auto id = Editing::addSource(chain, *kind);
  // DuckDuckGo has no settings to open. The new row is marked before the chain is stored, so a
  // redraw caused by the store already finds it open.
  if (*kind != WebSearchProvider::duckDuckGo) expanded_ = id;
  state_.settings().webSearchChain.set(std::move(chain));
  refresh();
}

void WebSearchSettingsModel::moveSource(const QString& id, int step) {
  const auto uuid = sourceID(id);
  if (!uuid) return;
  auto chain = state_.settings().webSearchChain();
  // The setting is written only when the helper returns true; otherwise the changed copy is simply
  // dropped.
  if (Editing::moveSource(chain, *uuid, step)) state_.settings().webSearchChain.set(std::move(chain));
}

void WebSearchSettingsModel::removeSource(const QString& id) {
  const auto uuid = sourceID(id);
  if (!uuid) return;
  // Looked up before the erase, because the provider and the key's identifier are needed to delete
  // a custom secret.
  const auto removed = source(*uuid);
  if (!removed) return;
  // A custom source's secret is its own; a provider's key stays for a later
  // source of the same provider.
  if (removed->provider == WebSearchProvider::custom) {
    try {
      keychain_.remove(removed->keyIdentifier());
    } catch (const std::exception&) {
      // The source goes all the same.
    }
  }
  auto chain = state_.settings().webSearchChain();
  std::erase_if(chain, [&](const WebSearchSource& s) { return s.id == *uuid; });
  // Drops the typed key and error with the row, or they would stay in memory under an id that no
  // source has.
  rows_.erase(*uuid);
  state_.settings().webSearchChain.set(std::move(chain));
}

// expanded_ holds a single id, so opening one row closes the one open before. Closing does not
// look at the id, and opening with an id that does not parse changes nothing.
void WebSearchSettingsModel::setExpanded(const QString& id, bool open) {
  const auto uuid = sourceID(id);
  if (open && uuid)
    expanded_ = uuid;
  else if (!open)
    expanded_.reset();
  refresh();
}

void WebSearchSettingsModel::setEnabled(const QString& id, bool on) {
  const auto uuid = sourceID(id);
  if (!uuid) return;
  if (auto s = source(*uuid)) {
    s->enabled = on;
    replace(*s);
  }
}

void WebSearchSettingsModel::setBaseURL(const QString& id, const QString& text) {
  const auto uuid = sourceID(id);
  if (!uuid) return;
  if (auto s = source(*uuid)) {
    s->baseURL = text.toStdString();  // as typed; an emptied field stores ""
    replace(*s);
  }
}

void WebSearchSettingsModel::setCustomField(const QString& id, const QString& field, const QString& text) {
  const auto uuid = sourceID(id);
  if (!uuid) return;
  auto s = source(*uuid);
  if (!s) return;
  // A source without custom settings starts from the default ones, so editing a single field
  // stores the defaults of the others too.
  auto search = s->custom.value_or(Editing::startingCustomSearch());
  const std::string value = text.toStdString();
  if (field == QLatin1String("name"))
    search.name = value;
  else if (field == QLatin1String("urlTemplate"))
    search.urlTemplate = value;
  else if (field == QLatin1String("method")) {
    // Returns before replace(), so another method name leaves the stored source untouched.
    if (value != "GET" && value != "POST") return;
    search.method = value;
  } else if (field == QLatin1String("headers"))
    search.headers = Editing::parseHeaders(value);
  else if (field == QLatin1String("bodyTemplate"))
    search.bodyTemplate = value;
  else if (field == QLatin1String("resultsPath"))
    search.resultsPath = value;
  else if (field == QLatin1String("titlePath"))
    search.titlePath = value;
  else if (field == QLatin1String("urlPath"))
    search.urlPath = value;
  else if (field == QLatin1String("snippetPath"))
    search.snippetPath = value;
  else
    return;
  // Reached only for a known field name with an accepted value; the other paths have returned.
  s->custom = std::move(search);
  replace(*s);
}

// The page's store read as the agent's tools read theirs: every failure and
// an empty text count as no key.
Orvane::SecretReader WebSearchSettingsModel::secretReader() const {
  // The reader holds its own copy of the keychain object and no pointer to the model.
  return [keychain = keychain_](const std::string& account) -> std::optional<std::string> {
    try {
      auto text = keychain.readString(account);
      if (!text || text->empty()) return std::nullopt;
      return text;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

// Brings a row back to what the store says. The typed text and the last error are dropped first,
// so call this only when they may go.
void WebSearchSettingsModel::reloadKeyState(const WebSearchSource& source) {
  auto& row = rows_[source.id];
  row.key.clear();
  row.error.reset();
  try {
    // Only the fact that an item exists is kept; the key itself never enters the row's state.
    row.hasKey = keychain_.readString(source.keyIdentifier()).has_value();
  } catch (const std::exception&) {
    row.hasKey = false;  // a failed read counts as no key, without a message
  }
}

// hasKey starts as false, so a provider that needs a key carries the "Needs a key" badge until
// this has read the store. A key typed but not saved is lost when the row appears again.
void WebSearchSettingsModel::appearRow(const QString& id) {
  const auto uuid = sourceID(id);
  if (!uuid) return;
  if (const auto s = source(*uuid)) reloadKeyState(*s);
  refresh();
}

// Changes the field's text only; the secret store is not touched until saveKey().
void WebSearchSettingsModel::setKey(const QString& id, const QString& text) {
  const auto uuid = sourceID(id);
  if (!uuid) return;
  rows_[*uuid].key = text.toStdString();
  refresh();
}

// Shared by saving and removing: no text means removal. For example, "  abc " is stored as "abc",
// while "   " trims to nothing and becomes a removal.
void WebSearchSettingsModel::storeKey(const WebSearchSource& source, std::optional<std::string> text) {
  if (text) {
    *text = OrvaneCore::TextUnits::trimmedText(*text);
    if (text->empty()) text.reset();
  }
  try {
    // The write comes first. Only when it succeeds does the reload clear the field and the old
    // error, so after a failure the user can try again with the same text.
    keychain_.writeString(text, source.keyIdentifier());
    reloadKeyState(source);
  } catch (const OrvaneCore::Keychain::Failure& failure) {
    // The typed key and the saved state stay as they were.
    rows_[source.id].error = "Couldn't update the secret store (" + failure.description() + ").";
  }
  refresh();
}

void WebSearchSettingsModel::saveKey(const QString& id) {
  const auto uuid = sourceID(id);
  if (!uuid) return;
  // The typed key is passed as a copy, which matters because storeKey() clears the row's own text
  // on success.
  if (const auto s = source(*uuid)) storeKey(*s, rows_[*uuid].key);
}

void WebSearchSettingsModel::removeKey(const QString& id) {
  const auto uuid = sourceID(id);
  if (!uuid) return;
  if (const auto s = source(*uuid)) storeKey(*s, std::nullopt);
}

void WebSearchSettingsModel::setTestQuery(const QString& text) {
  testQuery_ = text.toStdString();
  refresh();
}

void WebSearchSettingsModel::runTest() {
  // The same trimming decides searchEnabled in compute(), so a query of spaces and tabs is refused
  // in both places.
  const std::string query(AgentKit::DefinitionText::trimSpacesAndTabs(testQuery_));
  if (query.empty()) return;
  // Reads the chain and keys at the moment of the click; edits made during the search do not
  // affect it.
  auto usable = Orvane::usableWebSearchSources(state_.settings().webSearchChain(), secretReader());
  if (!usable) return;
  // A count and not a flag, because this method does not refuse a second run. With two running,
  // the first to finish lowers it from 2 to 1 and the page still shows a search in progress.
  ++testsRunning_;
  refresh();
  DocKit::WebSearchClient client = transport_ ? DocKit::WebSearchClient(transport_) : DocKit::WebSearchClient();
  conc::spawn(state_.mainExecutor(),
              runWebSearchTest(std::move(client), query, std::move(*usable), alive_, [this](std::string output) {
                // Until this point the output of the previous test stays on the page.
                testOutput_ = std::move(output);
                // Lowered before the refresh, so that the redraw can offer the button again.
                --testsRunning_;
                refresh();
              }));
}

// Not const: looking up rows_ by id creates a default state for a source drawn for the first time.
QVariantMap WebSearchSettingsModel::row(const WebSearchSource& source, std::size_t position, std::size_t count) {
  const auto provider = source.provider;
  const auto& state = rows_[source.id];
  const bool keyProvider = DocKit::needsKey(provider);
  QString badge;
  QString badgeTone;
  // Tested first, so this source shows its place as a fallback and never the key badge.
  if (provider == WebSearchProvider::duckDuckGo) {
    badge = QStringLiteral("Last resort");
    badgeTone = QStringLiteral("muted");
  } else if (keyProvider && !state.hasKey) {
    badge = QStringLiteral("Needs a key");
    badgeTone = QStringLiteral("danger");
  }
  const bool custom = provider == WebSearchProvider::custom;
  const auto search = source.custom.value_or(Editing::startingCustomSearch());
  const QString name = qtText(source.displayName());
  // Positions count from 0 and titles from 1. In a chain of 3, position 0 gives "1. " and can only
  // move down, while position 2 gives "3. " and can only move up, since 2 + 1 < 3 is false.
  QVariantMap map{
      {"id", qtText(source.id.uuidString())},
      {"provider", qtText(OrvaneCore::rawValue(provider))},
      {"title", QString::number(position + 1) + QStringLiteral(". ") + name},
      {"enabled", source.enabled},
      {"badge", badge},
      {"badgeTone", badgeTone},
      {"canMoveUp", position > 0},
      {"canMoveDown", position + 1 < count},
      {"hasSettings", provider != WebSearchProvider::duckDuckGo},
      {"expanded", expanded_ == source.id},
      {"hasAddress", provider == WebSearchProvider::searxng},
      {"baseURL", qtText(source.baseURL.value_or(""))},
      {"hasKeySection", takesKey(provider)},
      {"hasKey", state.hasKey},
      {"key", qtText(state.key)},
      {"saveEnabled", !AgentKit::DefinitionText::trimSpacesAndTabs(state.key).empty()},
      {"keyLabel", custom ? QStringLiteral("Secret ({key})") : QStringLiteral("API key")},
      {"keyEntryLabel", custom ? QStringLiteral("Secret ({key}), optional") : QStringLiteral("API key")},
      {"error", qtText(state.error.value_or(""))},
      {"removeTitle", QStringLiteral("Remove ") + name + QStringLiteral("?")},
      {"removeMessage", QString::fromLatin1(removeSourceMessage(provider))},
      {"removeKeyTitle", QStringLiteral("Remove the ") + name + QStringLiteral(" key?")},
      {"isCustom", custom},
  };
  // Other rows lack the "customSearch" entry altogether, so a view has to check "isCustom" before
  // reading it.
  if (custom) {
    map.insert("customSearch", QVariantMap{
                                   {"name", qtText(search.name)},
                                   {"urlTemplate", qtText(search.urlTemplate)},
                                   {"method", qtText(search.method)},
                                   {"headers", qtText(Editing::headersText(search.headers))},
                                   {"showsBody", search.method == "POST"},
                                   {"bodyTemplate", qtText(search.bodyTemplate.value_or(""))},
                                   {"resultsPath", qtText(search.resultsPath)},
                                   {"titlePath", qtText(search.titlePath)},
                                   {"urlPath", qtText(search.urlPath)},
                                   {"snippetPath", qtText(search.snippetPath)},
                               });
  }
  return map;
}

QVariantMap WebSearchSettingsModel::compute() {
  // One copy serves the rows, the add menu and the on state, so the three agree within a drawing.
  const auto chain = state_.settings().webSearchChain();
  QList<QVariantMap> rows;
  for (std::size_t i = 0; i < chain.size(); ++i) rows.append(row(chain[i], i, chain.size()));
  sources_.setRows(std::move(rows));
  QList<QVariantMap> addItems;
  // "enabled" follows the same rule as the check in addSource(): a provider already in the chain
  // cannot be picked again, except custom.
  for (const auto provider : DocKit::allWebSearchProviders)
    addItems.append(QVariantMap{
        {"provider", qtText(OrvaneCore::rawValue(provider))},
        {"title", qtText(DocKit::displayName(provider))},
        {"enabled", provider == WebSearchProvider::custom || !Editing::holds(chain, provider)},
    });
  addItems_.setRows(std::move(addItems));
  // Whether a source is usable depends on the keys, read on each drawing.
  const bool on = Orvane::usableWebSearchSources(chain, secretReader()).has_value();
  const bool testing = testsRunning_ > 0;
  const bool blank = AgentKit::DefinitionText::trimSpacesAndTabs(testQuery_).empty();
  // The row lists are not in this map; QML reads them through sources and addItems.
  // "searchEnabled" needs a usable source, a query that is not blank and no test in progress.
  return {
      {"empty", chain.empty()},
      {"on", on},
      {"status", on ? QStringLiteral("On in Chat and Code") : QStringLiteral("Web tools are off")},
      {"testQuery", qtText(testQuery_)},
      {"testing", testing},
      {"searchTitle", testing ? QStringLiteral("Searching\u2026") : QStringLiteral("Search")},
      {"searchEnabled", !testing && !blank && on},
      {"hasOutput", testOutput_.has_value()},
      {"testOutput", qtText(testOutput_.value_or(""))},
  };
}

}  // namespace OrvaneViews

#include "moc_WebSearchSettingsModel.cpp"
