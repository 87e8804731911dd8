/*
 * Turns the workspace model's layout into plain Qt values for QML and hands QML's commands back to
 * the model. The constructor builds the model and then a bridge on the model's registrar, whose
 * callback is refresh(). The commands never touch the cached values themselves: they change the
 * model, and refresh() rebuilds the values, compares them with the cache and emits a signal only
 * on a difference. Tab ids, pane ids and edges cross this border as strings, so they are looked up
 * or parsed before use. The split and drop arithmetic keeps no state here and goes straight to
 * Geometry.
 */
#include <Orvane/Views/workspace/WorkspaceViewModel.hpp>

#include <QQmlEngine>
#include <QQuickItem>

#include <cstdlib>

#include <Orvane/Views/workspace/FilePreviewViewModel.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/workspace/TerminalItem.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/workspace/WorkspaceGeometry.hpp>

namespace OrvaneViews {

namespace Geometry = Orvane::WorkspaceGeometry;
using Orvane::WorkspaceDropEdge;
using Orvane::WorkspaceTab;

namespace {

// The match is exact and case-sensitive. Each caller decides what nullopt means: splitTab() and
// splitFocusedPane() do nothing, dropHighlight() and drop() fall back to the center, and
// newTerminal() passes it on as no edge.
std::optional<WorkspaceDropEdge> edgeNamed(const QString& name) {
  if (name == QLatin1String("leading")) return WorkspaceDropEdge::leading;
  if (name == QLatin1String("trailing")) return WorkspaceDropEdge::trailing;
  if (name == QLatin1String("top")) return WorkspaceDropEdge::top;
  if (name == QLatin1String("bottom")) return WorkspaceDropEdge::bottom;
  if (name == QLatin1String("center")) return WorkspaceDropEdge::center;
  return std::nullopt;
}

// The inverse of edgeNamed(), so a zone given to QML can come back as an argument. The center
// leaves the switch to share the final return, which also covers a value outside the enumeration.
QString nameOf(WorkspaceDropEdge edge) {
  switch (edge) {
    case WorkspaceDropEdge::leading: return QStringLiteral("leading");
    case WorkspaceDropEdge::trailing: return QStringLiteral("trailing");
    case WorkspaceDropEdge::top: return QStringLiteral("top");
    case WorkspaceDropEdge::bottom: return QStringLiteral("bottom");
    case WorkspaceDropEdge::center: break;
  }
  return QStringLiteral("center");
}

// Calls itself for each child, so the map nests as deep as the split tree. A node without a pane
// id has to be a split, because asSplit() is dereferenced without a check.
QVariantMap nodeValue(const Orvane::WorkspaceNode& node) {
  QVariantMap out;
  out[QStringLiteral("id")] = qtText(node.id().uuidString());
  if (node.paneID()) {
    out[QStringLiteral("kind")] = QStringLiteral("pane");
    return out;
  }
  const auto& split = *node.asSplit();
  out[QStringLiteral("kind")] = QStringLiteral("split");
  out[QStringLiteral("axis")] = qtText(std::string(Orvane::rawValue(split.axis)));
  QVariantList children;
  for (const auto& child : split.children) children << nodeValue(child);
  out[QStringLiteral("children")] = children;
  return out;
}

std::vector<double> doubles(const QVariantList& list) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& v : list) out.push_back(v.toDouble());
  return out;
}

QVariantList variants(const std::vector<double>& values) {
  QVariantList out;
  for (double v : values) out << v;
  return out;
}

// Any text other than "vertical", the empty one included, counts as horizontal.
double minimumFor(const QString& axis) {
  return Geometry::minimumLength(axis == QLatin1String("vertical") ? Orvane::WorkspaceAxis::vertical
                                                                   : Orvane::WorkspaceAxis::horizontal);
}

}  // namespace

Orvane::WorkspaceTerminalFactory terminalItemFactory() {
  return [](const Orvane::TerminalLaunch& launch, double fontSize, Orvane::TerminalColours colours,
            std::weak_ptr<Orvane::TerminalProcessObserver> observer) -> std::unique_ptr<Orvane::WorkspaceTerminal> {
    auto item = std::make_unique<TerminalItem>(fontSize, colours);
    // The model owns the item; QML only shows it.
    QQmlEngine::setObjectOwnership(item.get(), QQmlEngine::CppOwnership);
    item->setObjectName(QStringLiteral("Terminal"));
    // The observer is set before start(), so that it is in place for whatever the launch reports.
    item->setProcessDelegate(std::move(observer));
    item->start(launch);
    return item;
  };
}

WorkspaceViewModel::WorkspaceViewModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  // newTerminal() calls home without checking it, and calling an empty std::function throws, so a
  // default is filled in here. Without a HOME variable it gives "/".
  if (!services_.home)
    services_.home = [] {
      const char* home = std::getenv("HOME");
      return std::string(home ? home : "/");
    };
  // Reads services_, because the parameter has already been moved from.
  model_ = std::make_unique<Orvane::WorkspaceModel>(
      Orvane::WorkspaceModel::Services{services_.mainExecutor, terminalItemFactory(), services_.launchInputs, {}, {}});
  // Needs model_ to exist, since it takes the model's registrar. The callback captures this, so
  // the bridge must not outlive this object.
  bridge_ = std::make_unique<StateBridge>(model_->registrar(), [this] { refresh(); });
  bridge_->refresh();
}

WorkspaceViewModel::~WorkspaceViewModel() {
  // The bridge goes first, so that taking the model apart can't call refresh(), which reads
  // model_. Left to the implicit member destruction, the cached values declared after bridge_
  // would also be gone before it.
  bridge_.reset();
  model_.reset();
}

// Builds the whole layout anew on each call and compares it with the cached one, so a call that
// changes nothing visible emits nothing.
void WorkspaceViewModel::refresh() {
  const auto& layout = model_->layout();
  const auto& dragging = model_->draggingTabID();
  QVariantList panes;
  for (const auto& pane : layout.panes) {
    QVariantMap value;
    value[QStringLiteral("id")] = qtText(pane.id.uuidString());
    value[QStringLiteral("focused")] = layout.focusedPaneID == pane.id;
    const auto active = pane.activeTab();
    value[QStringLiteral("activeTabID")] = active ? qtText(active->id()) : QString();
    QVariantList tabs;
    for (const auto& tab : pane.tabs) {
      QVariantMap t;
      t[QStringLiteral("id")] = qtText(tab.id());
      t[QStringLiteral("title")] = qtText(tab.title());
      // The order of the tests decides: the main tab first, then a file, and whatever is left is a
      // terminal.
      t[QStringLiteral("kind")] = tab.isMain()   ? QStringLiteral("main")
                                  : tab.asFile() ? QStringLiteral("file")
                                                 : QStringLiteral("terminal");
      t[QStringLiteral("closable")] = !tab.isMain();
      t[QStringLiteral("active")] = active && active->id() == tab.id();
      t[QStringLiteral("path")] = tab.asFile() ? qtText(tab.asFile()->path) : QString();
      t[QStringLiteral("cwd")] = tab.asTerminal() ? qtText(tab.asTerminal()->cwd) : QString();
      tabs << t;
    }
    value[QStringLiteral("tabs")] = tabs;
    panes << value;
  }
  const QVariantMap root = nodeValue(layout.root);
  // Hidden only for a single pane whose single tab is the main one. One pane with the main tab and
  // a file has two tabs and shows the bars, and so does one pane with only a file.
  const bool shows =
      !(layout.panes.size() == 1 && layout.panes[0].tabs.size() == 1 && layout.panes[0].tabs[0].isMain());
  const bool canSplit = model_->canSplitFocusedPane();
  // Stays empty when no pane is focused or the focused one has no active tab, which makes canClose
  // false.
  std::optional<WorkspaceTab> focusedTab;
  if (layout.focusedPaneID)
    if (auto pane = layout.pane(*layout.focusedPaneID)) focusedTab = pane->activeTab();
  const bool canClose = focusedTab && !focusedTab->isMain();
  if (panes != panes_ || root != root_ || shows != showsTabBars_ || canSplit != canSplit_ ||
      canClose != canCloseFocused_) {
    // The values are stored before the signal, because QML reads the getters again while it is
    // being emitted. One signal covers all properties that notify through layoutChanged.
    panes_ = panes;
    root_ = root;
    showsTabBars_ = shows;
    canSplit_ = canSplit;
    canCloseFocused_ = canClose;
    Q_EMIT layoutChanged();
  }
  // Previews of closed tabs go with them.
  for (auto it = previews_.begin(); it != previews_.end();) {
    if (layout.paneID(it->first.toStdString())) {
      ++it;
      continue;
    }
    // Deletion waits for the event loop, since QML may still be using the preview at this moment.
    // erase() returns the next entry, so the loop must not advance as well.
    it->second->deleteLater();
    it = previews_.erase(it);
  }
  // An empty string stands for no drag, which is what acceptsDrop() tests.
  const QString drag = dragging ? qtText(*dragging) : QString();
  if (drag != dragging_) {
    dragging_ = drag;
    Q_EMIT draggingTabIDChanged();
  }
}

void WorkspaceViewModel::setPowerMode(bool on) {
  // Setting the same value again emits nothing, so a binding that writes it back can't go round in
  // circles.
  if (on == powerMode_) return;
  powerMode_ = on;
  Q_EMIT menuChanged();
}

void WorkspaceViewModel::setProjectRoot(const QString& folder) {
  if (folder == projectRoot_) return;
  projectRoot_ = folder;
  Q_EMIT menuChanged();
}

void WorkspaceViewModel::activate(const QString& tabID) { model_->activate(tabID.toStdString()); }

void WorkspaceViewModel::focus(const QString& paneID) {
  // Text that doesn't parse as a UUID is ignored.
  if (auto id = Orvane::UUID::parse(paneID.toStdString())) model_->focus(*id);
}

void WorkspaceViewModel::closeTab(const QString& tabID) { model_->closeTab(tabID.toStdString()); }

bool WorkspaceViewModel::canSplitTab(const QString& tabID) const {
  const auto& layout = model_->layout();
  auto paneID = layout.paneID(tabID.toStdString());
  if (!paneID) return false;
  auto pane = layout.pane(*paneID);
  // With three panes and two tabs in this one the answer is true, and the split makes a fourth
  // pane; with four panes it is false. A tab alone in its pane can't be split off, as nothing
  // would stay behind.
  return pane && layout.panes.size() <= 3 && pane->tabs.size() > 1;
}

// A split is a move of the tab onto an edge of its own pane. An unknown tab or edge name does
// nothing.
void WorkspaceViewModel::splitTab(const QString& tabID, const QString& edge) {
  auto paneID = model_->layout().paneID(tabID.toStdString());
  auto e = edgeNamed(edge);
  if (!paneID || !e) return;
  model_->move(tabID.toStdString(), *paneID, *e);
}

void WorkspaceViewModel::openFile(const QString& path) { model_->open(WorkspaceTab::file(path.toStdString())); }

void WorkspaceViewModel::openBeside(const QString& path) {
  model_->open(WorkspaceTab::file(path.toStdString()), Orvane::WorkspaceDropEdge::trailing);
}

// Only the model's state is set; dragging_ follows in refresh().
void WorkspaceViewModel::startDrag(const QString& tabID) { model_->draggingTabID.set(tabID.toStdString()); }

QString WorkspaceViewModel::dropZone(double x, double y, double width, double height) const {
  return nameOf(Geometry::dropZone(x, y, width, height));
}

QVariantMap WorkspaceViewModel::dropHighlight(const QString& zone, double width, double height) const {
  const auto r = Geometry::dropHighlight(edgeNamed(zone).value_or(WorkspaceDropEdge::center), width, height);
  return {{QStringLiteral("x"), r.x},
          {QStringLiteral("y"), r.y},
          {QStringLiteral("width"), r.width},
          {QStringLiteral("height"), r.height}};
}

void WorkspaceViewModel::drop(const QString& droppedText, const QString& paneID, const QString& zone) {
  const std::string tabID = droppedText.toStdString();
  auto pane = Orvane::UUID::parse(paneID.toStdString());
  // The dropped text may come from a drag that has nothing to do with tabs, so it must name a tab
  // of the layout before anything moves.
  if (droppedText.isEmpty() || !pane || !model_->layout().paneID(tabID)) {
    model_->draggingTabID.set(std::nullopt);
    return;
  }
  model_->move(tabID, *pane, edgeNamed(zone).value_or(WorkspaceDropEdge::center));
}

QVariantList WorkspaceViewModel::childSizes(const QVariantList& weights, int children, double length,
                                            const QString& axis) const {
  // A negative count is raised to 0 before the cast, since -1 would turn into a huge unsigned
  // number.
  const auto w = Geometry::effectiveWeights(doubles(weights), static_cast<std::size_t>(std::max(children, 0)));
  return variants(Geometry::childSizes(w, length, Geometry::dividerThickness, minimumFor(axis)));
}

QVariantList WorkspaceViewModel::draggedWeights(const QVariantList& start, int children, int boundary,
                                                double translation, double length, const QString& axis) const {
  const auto w = Geometry::effectiveWeights(doubles(start), static_cast<std::size_t>(std::max(children, 0)));
  // A negative boundary names no divider and would wrap in the cast below, so the weights come
  // back without a drag applied.
  if (boundary < 0) return variants(w);
  return variants(
      Geometry::draggedWeights(w, static_cast<std::size_t>(boundary), translation, length, minimumFor(axis)));
}

void WorkspaceViewModel::newTerminal(const QString& edge) {
  const std::string folder = projectRoot_.isEmpty() ? services_.home() : projectRoot_.toStdString();
  // The random id makes each call open a terminal tab of its own, even in the same folder.
  model_->open(WorkspaceTab::terminal(Orvane::UUID::random(), folder), edgeNamed(edge));
}

void WorkspaceViewModel::splitFocusedPane(const QString& edge) {
  if (auto e = edgeNamed(edge)) model_->splitFocusedPane(*e);
}

// Acts on the active tab of the focused pane and does nothing if either is absent.
void WorkspaceViewModel::closeFocusedTab() {
  const auto& layout = model_->layout();
  if (!layout.focusedPaneID) return;
  auto pane = layout.pane(*layout.focusedPaneID);
  if (!pane) return;
  if (auto tab = pane->activeTab()) model_->closeTab(tab->id());
}

QQuickItem* WorkspaceViewModel::terminal(const QString& tabID, const QString& cwd, bool isDark) {
  auto& session = model_->terminal(tabID.toStdString(), cwd.toStdString(), isDark);
  // The model knows its terminals only by their interface. The ones it gets from
  // terminalItemFactory() are TerminalItems, so the cast finds the item; another type would give
  // null.
  return dynamic_cast<TerminalItem*>(&session);
}

FilePreviewViewModel* WorkspaceViewModel::filePreview(const QString& tabID, const QString& path) {
  // The tab id alone is the key: once a preview exists, the path of later calls is not looked at.
  if (auto it = previews_.find(tabID); it != previews_.end()) return it->second;
  // Owned by this model (its parent), never by JavaScript, although an
  // invocable returns it.
  auto* preview = new FilePreviewViewModel(
      path, true, {services_.mainExecutor, {}, services_.recognitionLanguage, services_.activeAgent, {}}, this);
  QQmlEngine::setObjectOwnership(preview, QQmlEngine::CppOwnership);
  previews_[tabID] = preview;
  return preview;
}

}  // namespace OrvaneViews

#include "moc_WorkspaceViewModel.cpp"
