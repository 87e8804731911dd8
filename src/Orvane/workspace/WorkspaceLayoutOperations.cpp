// The changes made to a workspace layout, and the repair of a stored one.
#include <Orvane/workspace/WorkspaceLayout.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

namespace Orvane {

namespace {

// No edge and the centre mean the same thing here: the tab goes into the pane and nothing is
// split.
bool isSideEdge(std::optional<WorkspaceDropEdge> edge) { return edge && *edge != WorkspaceDropEdge::center; }

bool layoutFileExists(const std::string& path) {
  std::error_code error;
  // The error_code overload returns false instead of throwing, so a path that cannot be checked
  // counts as missing.
  return std::filesystem::exists(path, error);
}

}  // namespace

void WorkspaceLayoutState::focus(UUID paneID) {
  if (mutablePane(paneID)) focusedPaneID = paneID;
}

void WorkspaceLayoutState::activate(std::string_view tabID) {
  auto containing = paneID(tabID);
  if (!containing) return;
  // The caller's spelling is stored, which may be composed differently from the tab's own id;
  // lookups compare canonically, so it still matches.
  mutablePane(*containing)->activeTabID = std::string(tabID);
  focusedPaneID = containing;
}

void WorkspaceLayoutState::open(const WorkspaceTab& tab, std::optional<WorkspaceDropEdge> edge) {
  const std::string id = tab.id();
  // A tab that is already open stays in its pane, and the requested edge is ignored.
  if (paneID(id)) {
    activate(id);
    return;
  }
  WorkspacePane* target = focusedPaneID ? mutablePane(*focusedPaneID) : nullptr;
  if (!target && !panes.empty()) target = &panes.front();
  if (!target) return;  // no pane at all: the operations never make such a layout
  // At the pane limit a side edge is ignored too, and the tab joins the target pane.
  if (!isSideEdge(edge) || panes.size() >= paneLimit) {
    target->tabs.push_back(tab);
    target->activeTabID = id;
    focusedPaneID = target->id;
    return;
  }
  // Copied out before push_back, which can move the panes and leave target dangling.
  const UUID targetID = target->id;
  const UUID newID = UUID::random();
  panes.push_back(WorkspacePane{newID, {tab}, id});
  // The new record and the new leaf share newID; adding one without the other would break the
  // match between list and tree.
  root = root.inserting(newID, targetID, *edge);
  focusedPaneID = newID;
}

void WorkspaceLayoutState::close(std::string_view tabID) {
  auto containing = paneID(tabID);
  if (!containing) return;
  WorkspacePane& pane = *mutablePane(*containing);
  // paneID matched with the same hasID test, so the tab is found in this pane.
  auto it = std::find_if(pane.tabs.begin(), pane.tabs.end(), [&](const WorkspaceTab& t) { return t.hasID(tabID); });
  const auto index = static_cast<std::size_t>(it - pane.tabs.begin());
  pane.tabs.erase(it);
  if (pane.tabs.empty()) {
    // This erases the record that pane refers to, so the method returns without touching it again.
    removePane(pane.id);
    return;
  }
  // The tab that slides into the gap becomes active, or the new last one. In [A, B, C] closing B
  // picks index 1, now C; closing C picks min(2, 1), which is B.
  if (pane.activeTabID && canonicallyEqual(*pane.activeTabID, tabID))
    pane.activeTabID = pane.tabs[std::min(index, pane.tabs.size() - 1)].id();
}

void WorkspaceLayoutState::removePane(UUID paneID) {
  std::erase_if(panes, [&](const WorkspacePane& p) { return p.id == paneID; });
  auto pruned = root.removing(paneID);
  // With no leaf or no pane left, the layout starts over with one new pane holding the main tab.
  if (!pruned || panes.empty()) {
    *this = WorkspaceLayoutState();
    return;
  }
  root = std::move(*pruned);
  if (!focusedPaneID || *focusedPaneID == paneID || !mutablePane(*focusedPaneID)) focusedPaneID = panes.front().id;
}

void WorkspaceLayoutState::move(std::string_view tabID, UUID toPane, WorkspaceDropEdge edge) {
  auto source = paneID(tabID);
  if (!source) return;
  // Copied before close erases the tab from its pane.
  std::optional<WorkspaceTab> moved;
  for (const auto& tab : allTabs())
    if (tab.hasID(tabID)) {
      moved = tab;
      break;
    }
  if (!mutablePane(toPane)) return;
  const bool sourceHoldsOnlyThis = mutablePane(*source)->tabs.size() == 1;
  // Splitting a pane with its own only tab would remove the target along with the source, so that
  // drop just activates the tab below.
  const bool split = isSideEdge(edge) && !(*source == toPane && sourceHoldsOnlyThis);
  if (split) {
    // Counts the panes left once the source has closed. With four panes, moving a pane's only tab
    // gives 3 and leaves room for a new one; a source with more tabs gives 4, and the tab goes
    // into the target instead.
    const std::size_t n = panes.size() - (sourceHoldsOnlyThis ? 1 : 0);
    if (n > 3) {
      move(tabID, toPane, WorkspaceDropEdge::center);
      return;
    }
    // Closing first takes an emptied source out of the tree before the new leaf goes in.
    close(tabID);
    const UUID newID = UUID::random();
    panes.push_back(WorkspacePane{newID, {*moved}, moved->id()});
    root = root.inserting(newID, toPane, edge);
    focusedPaneID = newID;
    return;
  }
  if (*source == toPane) {
    activate(tabID);
    return;
  }
  close(tabID);
  // Closing the source cannot remove the target, which holds tabs of its own.
  WorkspacePane& target = *mutablePane(toPane);
  target.tabs.push_back(*moved);
  target.activeTabID = moved->id();
  focusedPaneID = toPane;
}

WorkspaceLayoutState WorkspaceLayoutState::sanitized(bool keepTerminals) const {
  WorkspaceLayoutState out = *this;
  std::set<std::string> seen;
  // Tabs are filtered first because a pane emptied here has to be dropped below. Ids are stored
  // composed, so of two spellings of one path the first in pane order stays.
  for (auto& pane : out.panes)
    std::erase_if(pane.tabs, [&](const WorkspaceTab& tab) {
      if (const auto* f = tab.asFile(); f && !layoutFileExists(f->path)) return true;
      if (tab.asTerminal() && !keepTerminals) return true;
      std::string id = tab.id();
      return !seen.insert(OrvaneCore::TextUnits::composed(id)).second;
    });

  // A malformed tree, a pane id on two leaves, too many leaves or two records with one id cannot
  // be repaired, so each gives the default layout.
  const auto leaves = out.root.paneIDs();
  const std::set<UUID> leafSet(leaves.begin(), leaves.end());
  if (!out.root.isWellFormed(0) || leafSet.size() != leaves.size() || leaves.size() > paneLimit)
    return WorkspaceLayoutState();
  std::set<UUID> recordIDs;
  for (const auto& pane : out.panes)
    if (!recordIDs.insert(pane.id).second) return WorkspaceLayoutState();

  // Records without tabs or without a leaf go first; the leaves whose record is gone are then
  // pruned, which also collapses splits left with one child.
  std::erase_if(out.panes, [&](const WorkspacePane& p) { return p.tabs.empty() || !leafSet.contains(p.id); });
  std::set<UUID> kept;
  for (const auto& pane : out.panes) kept.insert(pane.id);
  std::optional<WorkspaceNode> tree = out.root;
  for (const auto& leaf : leaves)
    if (tree && !kept.contains(leaf)) tree = tree->removing(leaf);
  if (!tree || out.panes.empty()) return WorkspaceLayoutState();
  const auto treeIDs = tree->paneIDs();
  if (std::set<UUID>(treeIDs.begin(), treeIDs.end()) != kept) return WorkspaceLayoutState();
  out.root = std::move(*tree);

  // Runs after the pruning, so the first pane is one that stays in the layout.
  if (!out.paneID("main")) {
    auto& first = out.panes.front().tabs;
    first.insert(first.begin(), WorkspaceTab::main());
  }
  // Each remaining pane has at least one tab by now, so front() exists as the fallback for an
  // active id that names none of them.
  for (auto& pane : out.panes) {
    const bool valid = pane.activeTabID && std::any_of(pane.tabs.begin(), pane.tabs.end(), [&](const WorkspaceTab& t) {
                         return t.hasID(*pane.activeTabID);
                       });
    if (!valid) pane.activeTabID = pane.tabs.front().id();
  }
  if (!out.focusedPaneID || !out.mutablePane(*out.focusedPaneID)) out.focusedPaneID = out.panes.front().id;
  return out;
}

}  // namespace Orvane
