// The view models of the Models screen (catalogue list, model detail stack,
// Hugging Face browser with its repository view) and of the Downloads
// screen. Each reads the root state through state bridges and hands the QML
// one face map per part, worked out by the faces beside it; the QML only
// draws them and calls back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <CatalogKit/CatalogueEntry.hpp>
#include <CatalogKit/HFModelConfig.hpp>
#include <CatalogKit/HFModelSummary.hpp>
#include <CatalogKit/HFRepoDetail.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/Views/qt/KeyedRows.hpp>

namespace Orvane {
class AppState;
class CatalogueFlow;
class DownloadsFlow;
class EngineUpdates;
class LibraryFlow;
class LoadRoad;
class NetworkRequests;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

// An http or https address with a host: the only links the screens open.
bool isWebLink(const QString& url);

class DownloadsScreenModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // {content: unavailable|empty|list, canClearFinished, engines, jobs}.
  Q_PROPERTY(QVariantMap face READ face NOTIFY changed)
  // The engine installs, then the jobs, each keyed ("engine:<name>",
  // "job:<id>"): progress changes rows in place, so the list keeps its
  // scroll position and its buttons while downloads run.
  Q_PROPERTY(OrvaneViews::KeyedRows* rows READ rows CONSTANT)
 public:
  DownloadsScreenModel(Orvane::AppState& state, Orvane::DownloadsFlow& downloads, Orvane::LoadRoad& loading,
                       Orvane::LibraryFlow& library, QObject* parent = nullptr);
  ~DownloadsScreenModel() override;

  QVariantMap face() const { return face_; }
  KeyedRows* rows() { return &rows_; }
  // pause, resume, cancel (after the confirmation) or load.
  Q_INVOKABLE void act(const QString& jobID, const QString& action);
  Q_INVOKABLE void clearFinished();
  Q_INVOKABLE void browseModels();

 Q_SIGNALS:
  void changed();

 private:
  void refresh();

  Orvane::AppState& state_;
  Orvane::DownloadsFlow& downloads_;
  Orvane::LoadRoad& loading_;
  Orvane::LibraryFlow& library_;
  QVariantMap face_;
  KeyedRows rows_{QStringLiteral("key")};
  std::unique_ptr<StateBridge> bridge_;
  std::unique_ptr<StateBridge> settingsBridge_;
};

// The Hugging Face search and, for the chosen repository, its view.
class HFBrowseModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString query READ query NOTIFY changed)
  Q_PROPERTY(QString format READ format NOTIFY changed)
  Q_PROPERTY(int sort READ sort NOTIFY changed)
  Q_PROPERTY(QStringList sortTitles READ sortTitles CONSTANT)
  Q_PROPERTY(bool showsFormatPicker READ showsFormatPicker NOTIFY changed)
  Q_PROPERTY(QString placeholder READ placeholder NOTIFY changed)
  Q_PROPERTY(QVariantList results READ results NOTIFY changed)
  Q_PROPERTY(QString selection READ selection NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // The empty state's title, or "" while it is hidden.
  Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY changed)
  // The repository view: loading|failed|shown (or "" without a selection).
  Q_PROPERTY(QString repoState READ repoState NOTIFY changed)
  Q_PROPERTY(QString repoError READ repoError NOTIFY changed)
  Q_PROPERTY(QString repoPageURL READ repoPageURL NOTIFY changed)
  Q_PROPERTY(QVariantMap repo READ repo NOTIFY changed)
 public:
  static constexpr int debounceMilliseconds = 400;

  HFBrowseModel(Orvane::AppState& state, Orvane::NetworkRequests& network, Orvane::CatalogueFlow& catalogue,
                Orvane::LoadRoad& loading, Orvane::EngineUpdates& engines, Orvane::DownloadsFlow& downloads,
                QObject* parent = nullptr);
  ~HFBrowseModel() override;

  QString query() const { return QString::fromStdString(query_); }
  QString format() const { return mlx_ ? "mlx" : "gguf"; }
  int sort() const { return static_cast<int>(sort_); }
  QStringList sortTitles() const;
  bool showsFormatPicker() const { return showsFormatPicker_; }
  QString placeholder() const;
  QVariantList results() const { return resultFaces_; }
  QString selection() const { return QString::fromStdString(selection_.value_or("")); }
  QString error() const;
  QString emptyTitle() const { return emptyTitle_; }
  QString repoState() const;
  QString repoError() const { return repoError_ ? QString::fromStdString(repoError_->message()) : QString(); }
  QString repoPageURL() const;
  QVariantMap repo() const { return repoFace_; }

  // The first appearance: a pending Hugging Face link, else the first search
  // when there are no results yet.
  Q_INVOKABLE void appear();
  // Each keystroke: a search 400 ms after the last one.
  Q_INVOKABLE void setQuery(const QString& query);
  // Return and "Try Again": at once.
  Q_INVOKABLE void submit() { search(false); }
  Q_INVOKABLE void setFormat(const QString& format);
  Q_INVOKABLE void setSort(int sort);
  Q_INVOKABLE void select(const QString& repo);
  Q_INVOKABLE void retryRepository();
  Q_INVOKABLE void pressGroupAction(const QString& variantID);
  // Takes a Hugging Face link; true when there was one.
  bool applyDeepLink();
  // Shows these results and this opened repository without asking the hub
  // (the screens tool's fixtures).
  void show(std::vector<CatalogKit::HFModelSummary> results, std::string repo, CatalogKit::HFRepoDetail detail,
            std::optional<CatalogKit::HFModelConfig> config);
  // Searches started so far that reached the client (for tests).
  int searchesSent() const { return searchesSent_; }

 Q_SIGNALS:
  void changed();

 private:
  void search(bool debounce);
  void loadRepository();
  void refresh();
  void rebuildFaces();

  Orvane::AppState& state_;
  Orvane::NetworkRequests& network_;
  Orvane::CatalogueFlow& catalogue_;
  Orvane::LoadRoad& loading_;
  Orvane::EngineUpdates& engines_;
  Orvane::DownloadsFlow& downloads_;
  std::string query_;
  bool mlx_ = false;
  CatalogKit::HFSearchSort sort_ = CatalogKit::HFSearchSort::downloads;
  std::vector<CatalogKit::HFModelSummary> results_;
  std::optional<std::string> selection_;
  std::optional<OrvaneCore::UserFacingError> error_;
  std::optional<conc::TaskHandle<void>> searchTask_;
  int searchesSent_ = 0;
  // The repository view of the selection: its loads count up so that one
  // selection's late answer never fills another's.
  std::optional<CatalogKit::HFRepoDetail> detail_;
  std::optional<CatalogKit::HFModelConfig> config_;
  std::optional<OrvaneCore::UserFacingError> repoError_;
  int repoGeneration_ = 0;
  std::optional<OrvaneCore::UUID> lastDeepLink_;
  bool showsFormatPicker_ = false;
  QString emptyTitle_;
  QVariantList resultFaces_;
  QVariantMap repoFace_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<StateBridge> bridge_;
  std::unique_ptr<StateBridge> settingsBridge_;
};

// Refreshes the catalogue from the network unless a refresh runs already,
// and stores what it brings (the Models screen and onboarding's notices).
void startCatalogueRefresh(Orvane::AppState& state, Orvane::CatalogueFlow& catalogue);
// A download status view's button: "pause", "resume" or "retry".
void controlDownload(Orvane::DownloadsFlow& downloads, const QString& jobID, const QString& button);

class ModelsScreenModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(bool power READ power NOTIFY changed)
  Q_PROPERTY(QString tab READ tab NOTIFY changed)
  Q_PROPERTY(bool showsBrowser READ showsBrowser NOTIFY changed)
  Q_PROPERTY(QString notice READ notice NOTIFY changed)
  Q_PROPERTY(QVariantMap list READ list NOTIFY changed)
  Q_PROPERTY(QStringList path READ path NOTIFY changed)
  // The page on top of the stack: a model's detail face, or {unknown, id}.
  Q_PROPERTY(QVariantMap detail READ detail NOTIFY changed)
  Q_PROPERTY(QString search READ search NOTIFY changed)
  Q_PROPERTY(bool fitsMyMac READ fitsMyMac NOTIFY changed)
  Q_PROPERTY(bool recommendedOnly READ recommendedOnly NOTIFY changed)
  Q_PROPERTY(QStringList capabilities READ capabilities NOTIFY changed)
  Q_PROPERTY(QString engine READ engine NOTIFY changed)
  Q_PROPERTY(int sort READ sort NOTIFY changed)
  Q_PROPERTY(QStringList sortTitles READ sortTitles CONSTANT)
  Q_PROPERTY(QVariantList capabilityChoices READ capabilityChoices CONSTANT)
  // A member of this model; QML reads it through the property and never owns it.
  Q_PROPERTY(OrvaneViews::HFBrowseModel* browser READ browser CONSTANT)
 public:
  ModelsScreenModel(Orvane::AppState& state, Orvane::CatalogueFlow& catalogue, Orvane::LibraryFlow& library,
                    Orvane::LoadRoad& loading, Orvane::EngineUpdates& engines, Orvane::DownloadsFlow& downloads,
                    Orvane::NetworkRequests& network, QObject* parent = nullptr);
  ~ModelsScreenModel() override;

  bool power() const { return power_; }
  QString tab() const { return huggingFaceTab_ ? "huggingFace" : "catalogue"; }
  bool showsBrowser() const { return power_ && huggingFaceTab_; }
  QString notice() const { return notice_; }
  QVariantMap list() const { return list_; }
  QStringList path() const;
  QVariantMap detail() const { return detail_; }
  QString search() const { return QString::fromStdString(filter_.search); }
  bool fitsMyMac() const { return filter_.fitsMyMac; }
  bool recommendedOnly() const { return filter_.recommendedOnly; }
  QStringList capabilities() const;
  QString engine() const;
  int sort() const;
  QStringList sortTitles() const;
  QVariantList capabilityChoices() const;
  HFBrowseModel* browser() { return &browser_; }

  Q_INVOKABLE void setTab(const QString& tab);
  Q_INVOKABLE void setSearch(const QString& text);
  Q_INVOKABLE void setFitsMyMac(bool on);
  Q_INVOKABLE void setRecommendedOnly(bool on);
  Q_INVOKABLE void setCapability(const QString& kind, bool on);
  // "" for any engine, "llama.cpp" or "mlx".
  Q_INVOKABLE void setEngine(const QString& engine);
  Q_INVOKABLE void setSort(int sort);
  Q_INVOKABLE void clearFilters();
  Q_INVOKABLE void refreshCatalogue();
  // The model chooser, for a model folder or file the person already has.
  Q_INVOKABLE void importModelFile();
  Q_INVOKABLE void openModel(const QString& id);
  Q_INVOKABLE void back();
  Q_INVOKABLE void chooseVariant(const QString& variantID);
  Q_INVOKABLE void pressRowAction(const QString& modelID);
  Q_INVOKABLE void pressDetailAction();
  Q_INVOKABLE void removeDetailModel();
  Q_INVOKABLE void dismissNotice();
  // Pauses, resumes or retries the job a status shows.
  Q_INVOKABLE void downloadControl(const QString& jobID, const QString& button);
  // Web links (http and https) open in the browser; nothing else is followed.
  Q_INVOKABLE void openLink(const QString& url);

 Q_SIGNALS:
  void changed();

 private:
  void refresh();
  void followDeepLink();

  Orvane::AppState& state_;
  Orvane::CatalogueFlow& catalogue_;
  Orvane::LibraryFlow& library_;
  Orvane::LoadRoad& loading_;
  Orvane::EngineUpdates& engines_;
  Orvane::DownloadsFlow& downloads_;
  bool power_ = false;
  bool huggingFaceTab_ = false;
  std::vector<std::string> path_;
  std::optional<std::string> variantID_;
  CatalogKit::CatalogueFilter filter_ = CatalogKit::CatalogueFilter::standard();
  std::optional<OrvaneCore::UUID> lastDeepLink_;
  QString notice_;
  QVariantMap list_;
  QVariantMap detail_;
  HFBrowseModel browser_;
  std::unique_ptr<StateBridge> bridge_;
  std::unique_ptr<StateBridge> settingsBridge_;
};

}  // namespace OrvaneViews
