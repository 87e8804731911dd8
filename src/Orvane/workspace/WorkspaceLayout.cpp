/*
 * Implements the values a workspace layout is made of: tab identity and titles, the split tree,
 * pane lookup, equality and hashing. The tree holds pane ids, while the panes list holds the tabs,
 * and the shared id joins the two. inserting and removing change neither the list nor the tree
 * they are called on; they return a new tree, and the caller must update the list to match. Text
 * in tabs is compared in composed form, and the hashes go through the same form so that equal
 * layouts hash alike.
 */
#include <Orvane/workspace/WorkspaceLayout.hpp>

#include <OrvaneCore/coding/Hashing.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>
#include <functional>

namespace Orvane {

namespace {

bool isASCIIText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The form two canonically equivalent strings share (composition only
// changes text outside ASCII).
std::string canonicalForm(std::string_view text) {
  // Must treat text as canonicallyEqual does, or two equal tabs could get different hashes. ASCII
  // is its own composed form and skips the conversion.
  return isASCIIText(text) ? std::string(text) : OrvaneCore::TextUnits::composed(text);
}

}  // namespace

std::string_view rawValue(WorkspaceAxis axis) { return axis == WorkspaceAxis::horizontal ? "horizontal" : "vertical"; }

std::optional<WorkspaceAxis> workspaceAxis(std::string_view raw) {
  if (raw == "horizontal") return WorkspaceAxis::horizontal;
  if (raw == "vertical") return WorkspaceAxis::vertical;
  return std::nullopt;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Composition leaves ASCII as it is, so two ASCII strings that differ in bytes are settled here
  // without composing either.
  if (isASCIIText(a) && isASCIIText(b)) return false;
  return OrvaneCore::TextUnits::composed(a) == OrvaneCore::TextUnits::composed(b);
}

std::string lastPathComponent(std::string_view path) {
  if (path.empty()) return {};
  // For "/a/b//" the last character that is not a slash is at index 3, which leaves "/a/b" and
  // then "b". A path of slashes alone has no such character and gives "/".
  auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string WorkspaceTab::id() const {
  // The prefixes keep the three kinds apart: a file whose path is "main" gets "file:main", not the
  // id of the main tab. A terminal is identified by its UUID alone, so its folder plays no part.
  if (const auto* f = asFile()) return "file:" + f->path;
  if (const auto* t = asTerminal()) return "term:" + t->id.uuidString();
  return "main";
}

std::string WorkspaceTab::title() const {
  if (const auto* f = asFile()) return lastPathComponent(f->path);
  if (const auto* t = asTerminal()) return "Terminal \u2014 " + lastPathComponent(t->cwd);
  return "Chat";
}

bool WorkspaceSplit::operator==(const WorkspaceSplit& other) const {
  return id == other.id && axis == other.axis && children == other.children;
}

WorkspaceNode WorkspaceNode::split(UUID id, WorkspaceAxis axis, std::vector<WorkspaceNode> children) {
  return {WorkspaceSplit{id, axis, std::move(children)}};
}

UUID WorkspaceNode::id() const {
  if (const auto* p = paneID()) return *p;
  // A node holds either a pane id or a split, so the split pointer is not null once paneID() has
  // returned null.
  return asSplit()->id;
}

std::vector<UUID> WorkspaceNode::paneIDs() const {
  std::vector<UUID> out;
  // A std::function because the lambda has to call itself by name.
  std::function<void(const WorkspaceNode&)> walk = [&](const WorkspaceNode& node) {
    if (const auto* p = node.paneID())
      out.push_back(*p);
    else
      for (const auto& child : node.asSplit()->children) walk(child);
  };
  walk(*this);
  return out;
}

bool WorkspaceNode::isWellFormed(int depth) const {
  const auto* s = asSplit();
  if (!s) return true;
  // Splits may sit at depths 0 to 3, so a fifth nested split fails. A leaf has already returned
  // above and passes at whatever depth it sits.
  if (depth > 3 || s->children.size() < 2) return false;
  return std::all_of(s->children.begin(), s->children.end(),
                     [&](const WorkspaceNode& child) { return child.isWellFormed(depth + 1); });
}

WorkspaceNode WorkspaceNode::inserting(UUID newPane, UUID target, WorkspaceDropEdge edge) const {
  if (edge == WorkspaceDropEdge::center) return *this;
  const auto axis = edge == WorkspaceDropEdge::leading || edge == WorkspaceDropEdge::trailing
                        ? WorkspaceAxis::horizontal
                        : WorkspaceAxis::vertical;
  const bool before = edge == WorkspaceDropEdge::leading || edge == WorkspaceDropEdge::top;
  // A leaf is where the recursion ends: the target becomes a new split with a fresh id, and
  // another pane comes back unchanged.
  if (const auto* p = paneID()) {
    if (*p != target) return *this;
    auto children = before ? std::vector{pane(newPane), pane(target)} : std::vector{pane(target), pane(newPane)};
    return split(UUID::random(), axis, std::move(children));
  }
  const auto& s = *asSplit();
  // When the split already runs along the edge's axis, the new pane joins as a sibling instead of
  // nesting deeper. Dropping N on the trailing side of A in a horizontal [A, B] gives [A, N, B],
  // and the split keeps its id.
  if (s.axis == axis) {
    auto it = std::find_if(s.children.begin(), s.children.end(),
                           [&](const WorkspaceNode& child) { return child.paneID() && *child.paneID() == target; });
    if (it != s.children.end()) {
      auto children = s.children;
      // Inserting at the target's index puts the new pane before it; one further puts it after.
      auto index = (it - s.children.begin()) + (before ? 0 : 1);
      children.insert(children.begin() + index, pane(newPane));
      return split(s.id, s.axis, std::move(children));
    }
  }
  std::vector<WorkspaceNode> children;
  children.reserve(s.children.size());
  // The target is deeper or the axis differs, so each child tries in turn. Dropping N on the
  // leading side of A in a vertical [A, B] turns A into a horizontal [N, A] and hands B back as it
  // was.
  for (const auto& child : s.children) children.push_back(child.inserting(newPane, target, edge));
  return split(s.id, s.axis, std::move(children));
}

std::optional<WorkspaceNode> WorkspaceNode::removing(UUID pane) const {
  if (const auto* p = paneID()) {
    // Nothing tells the parent split to leave this child out.
    if (*p == pane) return std::nullopt;
    return *this;
  }
  const auto& s = *asSplit();
  std::vector<WorkspaceNode> remaining;
  for (const auto& child : s.children)
    if (auto kept = child.removing(pane)) remaining.push_back(std::move(*kept));
  if (remaining.empty()) return std::nullopt;
  // A split needs two children, so a lone survivor takes its place, along with its own id if it is
  // a split. Removing B from [A, [B, C]] reduces the inner split to C and gives [A, C].
  if (remaining.size() == 1) return std::move(remaining.front());
  return split(s.id, s.axis, std::move(remaining));
}

std::optional<WorkspaceTab> WorkspacePane::activeTab() const {
  // An active id that matches no tab falls through to the first tab, just as a missing one does.
  if (activeTabID)
    for (const auto& tab : tabs)
      if (tab.hasID(*activeTabID)) return tab;
  if (tabs.empty()) return std::nullopt;
  return tabs.front();
}

bool WorkspacePane::operator==(const WorkspacePane& other) const {
  // Presence is compared here first, so when this pane has an active id the next line can read the
  // other's as well.
  if (id != other.id || tabs != other.tabs || activeTabID.has_value() != other.activeTabID.has_value()) return false;
  return !activeTabID || canonicallyEqual(*activeTabID, *other.activeTabID);
}

WorkspaceLayoutState::WorkspaceLayoutState() : root(WorkspaceNode::pane(UUID::random())) {
  // The leaf and the pane record must carry the same id, so it is read back from the root. The
  // active id "main" is what WorkspaceTab::main().id() returns.
  const UUID id = *root.paneID();
  panes.push_back(WorkspacePane{id, {WorkspaceTab::main()}, std::string("main")});
  focusedPaneID = id;
}

std::optional<WorkspacePane> WorkspaceLayoutState::pane(UUID id) const {
  for (const auto& p : panes)
    if (p.id == id) return p;
  return std::nullopt;
}

// The pointer refers to an element of panes, so adding or erasing a pane may invalidate it. Look
// it up again after such a change.
WorkspacePane* WorkspaceLayoutState::mutablePane(UUID id) {
  for (auto& p : panes)
    if (p.id == id) return &p;
  return nullptr;
}

std::optional<UUID> WorkspaceLayoutState::paneID(std::string_view containingTab) const {
  // The first match in pane order wins, which settles the answer if an id occurs in two panes.
  for (const auto& p : panes)
    for (const auto& tab : p.tabs)
      if (tab.hasID(containingTab)) return p.id;
  return std::nullopt;
}

std::vector<WorkspaceTab> WorkspaceLayoutState::allTabs() const {
  std::vector<WorkspaceTab> out;
  for (const auto& p : panes) out.insert(out.end(), p.tabs.begin(), p.tabs.end());
  return out;
}

std::size_t hashValue(const WorkspaceTab& tab) {
  // Seeding with the variant's index separates the kinds; a main tab has nothing more to add.
  std::size_t seed = tab.value.index();
  if (const auto* f = tab.asFile()) OrvaneCore::hashCombine(seed, std::hash<std::string>{}(canonicalForm(f->path)));
  if (const auto* t = tab.asTerminal()) {
    OrvaneCore::hashCombine(seed, std::hash<UUID>{}(t->id));
    OrvaneCore::hashCombine(seed, std::hash<std::string>{}(canonicalForm(t->cwd)));
  }
  return seed;
}

std::size_t hashValue(const WorkspaceNode& node) {
  std::size_t seed = node.value.index();
  if (const auto* p = node.paneID()) {
    OrvaneCore::hashCombine(seed, std::hash<UUID>{}(*p));
    return seed;
  }
  const auto& s = *node.asSplit();
  OrvaneCore::hashCombine(seed, std::hash<UUID>{}(s.id));
  OrvaneCore::hashCombine(seed, std::hash<std::string_view>{}(rawValue(s.axis)));
  // The child count and then the children in order go in, since equality depends on both.
  OrvaneCore::hashCombine(seed, s.children.size());
  for (const auto& child : s.children) OrvaneCore::hashCombine(seed, hashValue(child));
  return seed;
}

std::size_t hashValue(const WorkspacePane& pane) {
  std::size_t seed = std::hash<UUID>{}(pane.id);
  OrvaneCore::hashCombine(seed, pane.tabs.size());
  for (const auto& tab : pane.tabs) OrvaneCore::hashCombine(seed, hashValue(tab));
  OrvaneCore::hashCombine(seed, pane.activeTabID.has_value());
  // Hashed in composed form because pane equality compares active ids canonically; hashing the raw
  // bytes would break the agreement.
  if (pane.activeTabID) OrvaneCore::hashCombine(seed, std::hash<std::string>{}(canonicalForm(*pane.activeTabID)));
  return seed;
}

std::size_t hashValue(const WorkspaceLayoutState& layout) {
  std::size_t seed = hashValue(layout.root);
  OrvaneCore::hashCombine(seed, layout.panes.size());
  for (const auto& pane : layout.panes) OrvaneCore::hashCombine(seed, hashValue(pane));
  OrvaneCore::hashCombine(seed, layout.focusedPaneID.has_value());
  if (layout.focusedPaneID) OrvaneCore::hashCombine(seed, std::hash<UUID>{}(*layout.focusedPaneID));
  return seed;
}

}  // namespace Orvane
