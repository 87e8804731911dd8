/*
 * Turns the root state into what the downloads list, the Hugging Face browser and the catalogue
 * screen draw, and turns their presses into calls on the flows. Each model holds two bridges, one
 * on the root state's registrar and one on that of the settings, both calling refresh(), which
 * rebuilds the faces and emits changed(); setters change their field first and then ask the bridge
 * to refresh. Searches and repository loads run as coroutines on the main executor and report
 * through callbacks, which are skipped once the browser model is gone. The catalogue screen owns
 * the browser and reaches it from refresh() by queued calls.
 */
#include <Orvane/Views/models/ModelsScreenModels.hpp>

#include <chrono>

#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>

#include <CatalogKit/HFClient.hpp>
#include <conc/Sleep.hpp>
#include <conc/Task.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/CatalogueFlow.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>
#include <Orvane/downloads/EngineUpdates.hpp>
#include <Orvane/downloads/NetworkRequests.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/state/UserFacingErrors.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/models/CatalogueFaces.hpp>
#include <Orvane/Views/models/DownloadFaces.hpp>
#include <Orvane/Views/models/HFFaces.hpp>
#include <Orvane/Views/models/VariantAction.hpp>
#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

using CatalogKit::HFModelSummary;
using CapabilityKind = OrvaneCore::ModelCapabilities::Kind;
using Orvane::NetworkActivity;

namespace {

// Serves both ways: capabilityChoices() lists the kinds in this order, and setCapability() finds a
// kind by its raw value here, so a kind without a row can be neither offered nor switched.
const std::pair<CapabilityKind, const char*> capabilityLabels[] = {
    {CapabilityKind::coding, "Coding"},       {CapabilityKind::toolCalling, "Tools"},
    {CapabilityKind::vision, "Sees images"},  {CapabilityKind::documents, "Documents"},
    {CapabilityKind::reasoning, "Reasoning"}, {CapabilityKind::embeddings, "Embeddings"},
    {CapabilityKind::rerank, "Reranking"}};

// Waits out the debounce, runs one search while counting it as Hugging Face
// work, and hands the outcome on only when the search is still the current
// one (not cancelled) and its view is still there.
conc::Task<void> runSearch(std::shared_ptr<Orvane::AppState> state, Orvane::NetworkRequests& network,
                           std::weak_ptr<bool> alive, bool debounce, std::string query, OrvaneCore::ModelFormat format,
                           CatalogKit::HFSearchSort sort, std::function<void()> sent,
                           std::function<void(std::optional<std::vector<HFModelSummary>>, std::exception_ptr)> done) {
  if (debounce) {
    try {
      // Cancelling the task ends the wait with an exception. It is swallowed here and the check
      // below ends the search, so a query replaced during the wait never reaches the network or
      // the count of searches sent.
      co_await conc::sleepFor(std::chrono::milliseconds(HFBrowseModel::debounceMilliseconds), state->clock());
    } catch (const conc::CancellationError&) {}
    if (co_await conc::isCancelled()) co_return;
  }
  const auto client = state->hfClient();
  // Without a client neither callback runs, so the browser keeps the results and the error it had.
  if (!client) co_return;
  if (!alive.expired()) sent();
  network.beginNetworkActivity(NetworkActivity::huggingFace);
  std::optional<std::vector<HFModelSummary>> results;
  std::exception_ptr failure;
  try {
    results = co_await client->search(query, format, sort, 50);
  } catch (...) {
    // Kept rather than thrown on, so that the activity begun above is ended after a failure too.
    failure = std::current_exception();
  }
  // Ended before the cancellation check, so a cancelled search gives up its count as well, and
  // before done(), whose refresh holds back the "no models" title while Hugging Face work is
  // running.
  network.endNetworkActivity(NetworkActivity::huggingFace);
  if (co_await conc::isCancelled() || alive.expired()) co_return;
  done(std::move(results), failure);
}

// Holds the state while it runs, and with it the catalogue flow it asks.
conc::Task<void> runRepositoryLoad(
    [[maybe_unused]] std::shared_ptr<Orvane::AppState> state, Orvane::CatalogueFlow& catalogue,
    std::weak_ptr<bool> alive, std::string repo,
    std::function<void(std::optional<std::pair<CatalogKit::HFRepoDetail, std::optional<CatalogKit::HFModelConfig>>>,
                       std::exception_ptr)>
        done) {
  std::optional<std::pair<CatalogKit::HFRepoDetail, std::optional<CatalogKit::HFModelConfig>>> loaded;
  std::exception_ptr failure;
  try {
    loaded = co_await catalogue.repositoryDetail(repo);
  } catch (...) {
    failure = std::current_exception();
  }
  // The callback captures the browser model by plain pointer, so it may run only while the flag
  // the model owns still exists. A load that has merely been overtaken does get through here; the
  // callback drops it by its generation.
  if (alive.expired()) co_return;
  done(std::move(loaded), failure);
}

}  // namespace

// Addresses come from the catalogue and the hub: only web pages are handed
// to the browser, never a local file or another program's scheme.
bool isWebLink(const QString& url) {
  // An address without a scheme, such as a bare path, yields an empty scheme and is refused, as is
  // one with a web scheme but no host.
  const QUrl link(url, QUrl::StrictMode);
  const QString scheme = link.scheme().toLower();
  return link.isValid() && !link.host().isEmpty() && (scheme == "https" || scheme == "http");
}

// ---- Downloads

DownloadsScreenModel::DownloadsScreenModel(Orvane::AppState& state, Orvane::DownloadsFlow& downloads,
                                           Orvane::LoadRoad& loading, Orvane::LibraryFlow& library, QObject* parent)
    : QObject(parent), state_(state), downloads_(downloads), loading_(loading), library_(library) {
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  // The settings have a registrar of their own, so a change there would not come through the first
  // bridge.
  settingsBridge_ = std::make_unique<StateBridge>(state_.settings().registrar(), [this] { refresh(); });
  bridge_->refresh();
  settingsBridge_->refresh();
}

DownloadsScreenModel::~DownloadsScreenModel() = default;

void DownloadsScreenModel::refresh() {
  face_ = downloadsListFace(state_, library_);
  QList<QVariantMap> rows;
  for (const auto& row : face_.value(QStringLiteral("engines")).toList()) {
    auto map = row.toMap();
    // The prefix keeps the two kinds of row apart in one list: an engine called "x" gets
    // "engine:x" and a job with the id "x" gets "job:x". Engines come first, then jobs, each in
    // the order the face gives them.
    map.insert(QStringLiteral("key"), QStringLiteral("engine:") + map.value(QStringLiteral("engine")).toString());
    rows.append(std::move(map));
  }
  for (const auto& row : face_.value(QStringLiteral("jobs")).toList()) {
    auto map = row.toMap();
    map.insert(QStringLiteral("key"), QStringLiteral("job:") + map.value(QStringLiteral("id")).toString());
    rows.append(std::move(map));
  }
  rows_.setRows(std::move(rows));
  Q_EMIT changed();
}

// An action with any other name does nothing.
void DownloadsScreenModel::act(const QString& jobID, const QString& action) {
  const std::string id = jobID.toStdString();
  if (action == "pause") {
    downloads_.pauseDownload(id);
  } else if (action == "resume") {
    downloads_.resumeDownload(id);
  } else if (action == "cancel") {
    downloads_.cancelDownload(id);
  } else if (action == "load") {
    // The job only leads to the library model it produced. What counts is the state at the press,
    // not the row as drawn: nothing is requested when the model is no longer in the library, when
    // some model is already loading, or when this one is loaded.
    for (const auto& job : state_.downloads.downloadJobs()) {
      if (job.id != id) continue;
      const auto model = state_.libraryModel(job.localModelID);
      if (model && !anyModelLoading(state_) && !state_.isLoaded(*model))
        loading_.requestLoad(*model, model->capabilities.servesChat());
    }
  }
}

void DownloadsScreenModel::clearFinished() { downloads_.clearFinishedDownloads(); }

void DownloadsScreenModel::browseModels() { state_.chats.screen.set(Orvane::SidebarItem::models()); }

// ---- Hugging Face

HFBrowseModel::HFBrowseModel(Orvane::AppState& state, Orvane::NetworkRequests& network,
                             Orvane::CatalogueFlow& catalogue, Orvane::LoadRoad& loading,
                             Orvane::EngineUpdates& engines, Orvane::DownloadsFlow& downloads, QObject* parent)
    : QObject(parent),
      state_(state),
      network_(network),
      catalogue_(catalogue),
      loading_(loading),
      engines_(engines),
      downloads_(downloads) {
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  settingsBridge_ = std::make_unique<StateBridge>(state_.settings().registrar(), [this] { refresh(); });
  bridge_->refresh();
  settingsBridge_->refresh();
}

// Running coroutines hold alive_ weakly and test whether it has expired, which comes about when
// the members are destroyed after this body.
HFBrowseModel::~HFBrowseModel() { *alive_ = false; }

// A title's position is the number setSort() receives, so this order must follow
// CatalogKit::allHFSearchSorts.
QStringList HFBrowseModel::sortTitles() const { return {"Most downloaded", "Trending", "Recently updated", "Newest"}; }

QString HFBrowseModel::placeholder() const {
  return QString("Search %1 models on Hugging Face").arg(mlx_ ? "MLX" : "GGUF");
}

// The detail is asked for before the error, and "loading" means that neither is there yet. That is
// why retryRepository() only has to clear the error to bring the loading state back.
QString HFBrowseModel::repoState() const {
  if (!selection_) return "";
  if (detail_) return "shown";
  return repoError_ ? "failed" : "loading";
}

QString HFBrowseModel::repoPageURL() const {
  return selection_ ? qtText(CatalogKit::HFClient::pageURL(*selection_).value_or("")) : QString();
}

// A deep link goes first because it starts a search of its own. Otherwise results already there
// are kept, and only an empty list is searched for again.
void HFBrowseModel::appear() {
  if (!applyDeepLink() && results_.empty()) search(false);
}

bool HFBrowseModel::applyDeepLink() {
  const auto target = state_.links.deepLinkTarget();
  if (!target) return false;
  const auto* link = std::get_if<OrvaneCore::DeepLinkTarget::HuggingFace>(&target->kind);
  if (!link) return false;
  const std::string repo = link->repo;
  // Clearing the target makes the link work once: a later appear() or queued call finds nothing
  // and leaves the user's own query alone. The repository name was copied out beforehand.
  state_.links.deepLinkTarget.set(std::nullopt);
  const bool changedQuery = repo != query_;
  query_ = repo;
  select(qtText(repo));
  search(false);
  // The field's change is a keystroke too: its debounced search follows.
  if (changedQuery) search(true);
  return true;
}

void HFBrowseModel::setQuery(const QString& query) {
  const std::string text = query.toStdString();
  // A field that writes back the text it was just given, as after a deep link has set query_,
  // starts no further search.
  if (text == query_) return;
  query_ = text;
  bridge_->refresh();
  search(true);
}

void HFBrowseModel::setFormat(const QString& format) {
  // Any text other than "mlx" selects GGUF. The selection and the results belong to the format
  // being left, so both are dropped before the new search, which starts without the debounce.
  const bool mlx = format == "mlx";
  if (mlx == mlx_) return;
  mlx_ = mlx;
  selection_.reset();
  detail_.reset();
  config_.reset();
  repoError_.reset();
  // A repository load still running for the old format now carries an outdated number, and its
  // outcome is ignored.
  ++repoGeneration_;
  results_.clear();
  bridge_->refresh();
  search(false);
}

void HFBrowseModel::setSort(int sort) {
  // The number comes from the view, so it is checked before it indexes the array. Comparing it
  // with sort_ takes the enum's value for its position in allHFSearchSorts, so the two orders must
  // agree.
  if (sort < 0 || sort >= static_cast<int>(CatalogKit::allHFSearchSorts.size()) || sort == static_cast<int>(sort_))
    return;
  sort_ = CatalogKit::allHFSearchSorts[static_cast<std::size_t>(sort)];
  bridge_->refresh();
  search(false);
}

void HFBrowseModel::select(const QString& repo) {
  const std::string id = repo.toStdString();
  // Choosing the open repository again keeps its page and starts no second load.
  if (selection_ == id) return;
  selection_ = id;
  detail_.reset();
  config_.reset();
  repoError_.reset();
  // Must come before loadRepository(), which captures the number. With the counter at 4, this
  // selection's load carries 5; if another repository is chosen meanwhile the counter becomes 6,
  // and the late outcome marked 5 is dropped instead of appearing under the wrong name.
  ++repoGeneration_;
  loadRepository();
  bridge_->refresh();
}

void HFBrowseModel::retryRepository() {
  if (!selection_) return;
  repoError_.reset();
  loadRepository();
  bridge_->refresh();
}

void HFBrowseModel::loadRepository() {
  if (!selection_ || !state_.hfClient()) return;
  const int generation = repoGeneration_;
  // The task is not kept, so it cannot be cancelled from here; the generation check in the
  // callback takes the place of cancelling.
  conc::spawn(state_.mainExecutor(), runRepositoryLoad(state_.shared_from_this(), catalogue_, alive_, *selection_,
                                                       [this, generation](auto loaded, std::exception_ptr failure) {
                                                         if (generation != repoGeneration_) return;
                                                         if (loaded) {
                                                           detail_ = std::move(loaded->first);
                                                           config_ = std::move(loaded->second);
                                                         } else if (failure) {
                                                           repoError_ = Orvane::userFacingError(failure);
                                                         }
                                                         bridge_->refresh();
                                                       }));
}

// Puts a ready outcome on screen without asking the network. Raising the generation keeps a
// repository load already under way from overwriting it.
void HFBrowseModel::show(std::vector<HFModelSummary> results, std::string repo, CatalogKit::HFRepoDetail detail,
                         std::optional<CatalogKit::HFModelConfig> config) {
  results_ = std::move(results);
  selection_ = std::move(repo);
  detail_ = std::move(detail);
  config_ = std::move(config);
  ++repoGeneration_;
  bridge_->refresh();
}

void HFBrowseModel::pressGroupAction(const QString& variantID) {
  if (!selection_ || !detail_) return;
  const auto support =
      state_.models.engineSupport().status(*detail_, mlx_ ? OrvaneCore::EngineID::mlx : OrvaneCore::EngineID::llamaCpp);
  // The choices are worked out afresh from the current state, so the press acts on the fit as it
  // is now. A group that is not complete is passed over even when its id matches.
  for (const auto& choice : hfGroupChoices(state_, *selection_, mlx_, *detail_, config_))
    if (qtText(choice.variant.id) == variantID && choice.group.isComplete)
      pressVariantAction(state_, loading_, engines_, downloads_,
                         {choice.variant, std::nullopt, choice.fit.result.label, true, support});
}

void HFBrowseModel::search(bool debounce) {
  // Only one search counts at a time: the earlier one is cancelled and ends without calling back,
  // so a slow answer to an old query cannot replace a newer one.
  if (searchTask_) searchTask_->cancel();
  searchTask_ = conc::spawn(
      state_.mainExecutor(),
      runSearch(
          state_.shared_from_this(), network_, alive_, debounce, query_,
          mlx_ ? OrvaneCore::ModelFormat::mlx : OrvaneCore::ModelFormat::gguf, sort_, [this] { ++searchesSent_; },
          [this](std::optional<std::vector<HFModelSummary>> results, std::exception_ptr failure) {
            // An empty list is a success too and clears the error. A failure leaves the earlier
            // results in place and only sets the error beside them.
            if (results) {
              results_ = std::move(*results);
              error_.reset();
            } else if (failure) {
              error_ = Orvane::userFacingError(failure);
            }
            bridge_->refresh();
          }));
}

QString HFBrowseModel::error() const {
  if (!error_) return {};
  // The shared offline text speaks of downloads; a search says what failed.
  if (error_->kind() == OrvaneCore::UserFacingError::Case::offline)
    return QStringLiteral("The search failed because this computer is offline. Connect to the internet and try again.");
  return qtText(error_->message());
}

void HFBrowseModel::refresh() {
  showsFormatPicker_ = state_.models.engineInstalls().contains(OrvaneCore::EngineID::mlx);
  const bool running = state_.downloads.networkActivity().contains(NetworkActivity::huggingFace);
  // A failed search found nothing to report as "no models": it says why.
  emptyTitle_ = results_.empty() && !running && !error_ ? qtText(hfEmptyTitle(query_)) : QString();
  // Read once, so that all rows are measured against the same moment.
  const auto now = std::chrono::system_clock::now();
  resultFaces_.clear();
  for (const auto& repo : results_) resultFaces_.push_back(hfSearchRowFace(repo, mlx_, state_.hardware().get(), now));
  repoFace_ =
      selection_ && detail_ ? hfRepoFace(state_, downloads_, *selection_, mlx_, *detail_, config_) : QVariantMap{};
  Q_EMIT changed();
}

// ---- Models

ModelsScreenModel::ModelsScreenModel(Orvane::AppState& state, Orvane::CatalogueFlow& catalogue,
                                     Orvane::LibraryFlow& library, Orvane::LoadRoad& loading,
                                     Orvane::EngineUpdates& engines, Orvane::DownloadsFlow& downloads,
                                     Orvane::NetworkRequests& network, QObject* parent)
    : QObject(parent),
      state_(state),
      catalogue_(catalogue),
      library_(library),
      loading_(loading),
      engines_(engines),
      downloads_(downloads),
      browser_(state, network, catalogue, loading, engines, downloads, this) {
  // browser_ is already built at this point, which matters because the first refresh may queue
  // calls to it.
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  settingsBridge_ = std::make_unique<StateBridge>(state_.settings().registrar(), [this] { refresh(); });
  bridge_->refresh();
  settingsBridge_->refresh();
}

ModelsScreenModel::~ModelsScreenModel() = default;

QStringList ModelsScreenModel::path() const {
  QStringList out;
  for (const auto& id : path_) out << qtText(id);
  return out;
}

QStringList ModelsScreenModel::capabilities() const {
  QStringList out;
  for (const auto kind : filter_.capabilities) out << qtText(std::string(OrvaneCore::rawValue(kind)));
  return out;
}

QString ModelsScreenModel::engine() const {
  return filter_.engine ? qtText(std::string(OrvaneCore::rawValue(*filter_.engine))) : QString();
}

// The enum's value doubles as the index into allCatalogueSorts, which sortTitles() lists and
// setSort() reads, so the values must follow that array's order.
int ModelsScreenModel::sort() const { return static_cast<int>(state_.settings().catalogueSort()); }

QStringList ModelsScreenModel::sortTitles() const {
  QStringList out;
  for (const auto sort : CatalogKit::allCatalogueSorts) out << qtText(std::string(CatalogKit::title(sort)));
  return out;
}

QVariantList ModelsScreenModel::capabilityChoices() const {
  QVariantList out;
  for (const auto& [kind, label] : capabilityLabels)
    out.push_back(QVariantMap{{"kind", qtText(std::string(OrvaneCore::rawValue(kind)))}, {"title", label}});
  return out;
}

void ModelsScreenModel::followDeepLink() {
  const auto target = state_.links.deepLinkTarget();
  // refresh() comes through here every time, and a model link stays in the state after it has been
  // followed. Without the remembered id, the next refresh would undo the user's back() and reopen
  // the linked page.
  if (!target || target->id == lastDeepLink_) return;
  lastDeepLink_ = target->id;
  if (const auto* model = std::get_if<OrvaneCore::DeepLinkTarget::Model>(&target->kind)) {
    huggingFaceTab_ = false;
    // The same model's page stays, with its choice; any other stack goes.
    if (path_ != std::vector<std::string>{model->id}) variantID_.reset();
    path_ = {model->id};
  } else if (std::holds_alternative<OrvaneCore::DeepLinkTarget::HuggingFace>(target->kind)) {
    huggingFaceTab_ = true;
    path_.clear();
    // The browser takes the link once it is on screen.
    if (power_)
      QMetaObject::invokeMethod(
          this, [this] { browser_.applyDeepLink(); }, Qt::QueuedConnection);
  }
  // Done once the path is settled: a link that names a variant replaces the page's choice, and one
  // that names none leaves it as it is.
  if (!path_.empty())
    if (const auto entry = catalogueEntry(state_, path_.back()))
      if (const auto linked = linkedVariant(target, *entry)) variantID_ = linked;
}

void ModelsScreenModel::refresh() {
  // Taken before the mode and the deep link are read, so the test at the end tells whether this
  // refresh itself brought the browser up.
  const bool wasBrowsing = showsBrowser();
  // followDeepLink() consults power_ and may change path_, so the mode has to be read before it
  // and the detail page built after it.
  power_ = state_.settings().isPowerMode();
  followDeepLink();
  notice_ = qtText(state_.links.deepLinkNotice().value_or(""));
  list_ = catalogueListFace(state_, downloads_, filter_);
  detail_.clear();
  if (!path_.empty()) {
    if (const auto entry = catalogueEntry(state_, path_.back())) {
      detail_ = modelDetailFace(state_, downloads_, *entry, variantID_);
    } else {
      // An id the catalogue does not know, which a link can bring, still gets a page that names it
      // instead of an empty one.
      detail_ = {{"unknown", true}, {"id", qtText(path_.back())}};
    }
  }
  // The queued call runs from the event loop after this refresh has finished, and Qt drops it if
  // this model is destroyed first.
  if (showsBrowser() && !wasBrowsing)
    QMetaObject::invokeMethod(
        this, [this] { browser_.appear(); }, Qt::QueuedConnection);
  Q_EMIT changed();
}

void ModelsScreenModel::setTab(const QString& tab) {
  huggingFaceTab_ = tab == "huggingFace";
  bridge_->refresh();
}

void ModelsScreenModel::setSearch(const QString& text) {
  filter_.search = text.toStdString();
  bridge_->refresh();
}

void ModelsScreenModel::setFitsMyMac(bool on) {
  filter_.fitsMyMac = on;
  bridge_->refresh();
}

void ModelsScreenModel::setRecommendedOnly(bool on) {
  filter_.recommendedOnly = on;
  bridge_->refresh();
}

void ModelsScreenModel::setCapability(const QString& kind, bool on) {
  // A kind that matches no row leaves the filter unchanged.
  for (const auto& [k, label] : capabilityLabels) {
    if (qtText(std::string(OrvaneCore::rawValue(k))) != kind) continue;
    if (on) {
      filter_.capabilities.insert(k);
    } else {
      filter_.capabilities.erase(k);
    }
  }
  bridge_->refresh();
}

void ModelsScreenModel::setEngine(const QString& engine) {
  // Cleared first, so an empty or unknown name means no engine filter, which engine() reports as
  // an empty string.
  filter_.engine.reset();
  for (const auto id : OrvaneCore::allEngineIDs)
    if (qtText(std::string(OrvaneCore::rawValue(id))) == engine) filter_.engine = id;
  bridge_->refresh();
}

void ModelsScreenModel::setSort(int sort) {
  if (sort < 0 || sort >= static_cast<int>(CatalogKit::allCatalogueSorts.size())) return;
  // The order is kept in the settings and not in filter_, so clearFilters() does not touch it.
  state_.settings().catalogueSort.set(CatalogKit::allCatalogueSorts[static_cast<std::size_t>(sort)]);
  bridge_->refresh();
}

void ModelsScreenModel::clearFilters() {
  filter_ = clearedFilter(power_);
  bridge_->refresh();
}

void startCatalogueRefresh(Orvane::AppState& state, Orvane::CatalogueFlow& catalogue) {
  // A press while a catalogue refresh is already running starts no second one.
  if (state.downloads.networkActivity().contains(NetworkActivity::catalogue)) return;
  conc::spawn(state.mainExecutor(), catalogue.refreshCatalogue(true));
}

void ModelsScreenModel::refreshCatalogue() { startCatalogueRefresh(state_, catalogue_); }

void ModelsScreenModel::importModelFile() { library_.chooseModelFile(); }

void ModelsScreenModel::openModel(const QString& id) {
  path_.push_back(id.toStdString());
  // The choice made on the page below does not carry over. If the deep link still in the state
  // names a variant of this model, that one is chosen instead.
  variantID_.reset();
  if (const auto entry = catalogueEntry(state_, path_.back()))
    if (const auto linked = linkedVariant(state_.links.deepLinkTarget(), *entry)) variantID_ = linked;
  bridge_->refresh();
}

void ModelsScreenModel::back() {
  if (path_.empty()) return;
  path_.pop_back();
  // There is one choice for the whole stack, not one per page, so the page underneath comes back
  // without the choice once made on it.
  variantID_.reset();
  bridge_->refresh();
}

void ModelsScreenModel::chooseVariant(const QString& variantID) {
  variantID_ = variantID.toStdString();
  bridge_->refresh();
}

void ModelsScreenModel::pressRowAction(const QString& modelID) {
  const auto entry = catalogueEntry(state_, modelID.toStdString());
  if (!entry || !entry->variant) return;
  std::optional<FitKit::FitLabel> fit;
  if (entry->fit) {
    fit = entry->fit->result.label;
    // Outside power mode a tight fit is passed on as too big: with the label tight, the press
    // sends tooBig when power_ is false and tight when it is true. Other labels pass unchanged,
    // and an entry without a fit sends none.
    if (!power_ && fit == FitKit::FitLabel::tight) fit = FitKit::FitLabel::tooBig;
  }
  pressVariantAction(state_, loading_, engines_, downloads_, {*entry->variant, entry->model, fit, true, std::nullopt});
}

void ModelsScreenModel::pressDetailAction() {
  if (path_.empty()) return;
  const auto entry = catalogueEntry(state_, path_.back());
  if (!entry) return;
  // Takes the mode and the stored choice into account, and the fit below is worked out for this
  // very variant, not read from the entry as pressRowAction() does.
  const auto variant = selectedVariant(*entry, power_, variantID_);
  if (!variant) return;
  std::optional<FitKit::FitLabel> fit;
  if (const auto shown = selectedFit(state_, entry->model, *variant)) {
    fit = shown->result.label;
    if (!power_ && fit == FitKit::FitLabel::tight) fit = FitKit::FitLabel::tooBig;
  }
  pressVariantAction(state_, loading_, engines_, downloads_, {*variant, entry->model, fit, false, std::nullopt});
}

void ModelsScreenModel::removeDetailModel() {
  if (path_.empty()) return;
  const auto entry = catalogueEntry(state_, path_.back());
  if (!entry) return;
  const auto variant = selectedVariant(*entry, power_, variantID_);
  if (!variant) return;
  // The variant's id is also its id in the library. A variant that is not there is left alone, so
  // the press then has no effect.
  if (const auto local = state_.libraryModel(variant->id)) library_.removeModel(*local);
}

void ModelsScreenModel::dismissNotice() { state_.links.deepLinkNotice.set(std::nullopt); }

void controlDownload(Orvane::DownloadsFlow& downloads, const QString& jobID, const QString& button) {
  if (button == "pause") {
    downloads.pauseDownload(jobID.toStdString());
  } else if (button == "resume" || button == "retry") {
    downloads.resumeDownload(jobID.toStdString());
  }
}

void ModelsScreenModel::downloadControl(const QString& jobID, const QString& button) {
  controlDownload(downloads_, jobID, button);
}

void ModelsScreenModel::openLink(const QString& url) {
  // Parsed in the same strict mode as in isWebLink(), so the address opened is read just as the
  // one that was checked.
  if (isWebLink(url)) QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

}  // namespace OrvaneViews

#include "moc_ModelsScreenModels.cpp"
