// The layout of one window's workspace: a tree of splits whose leaves are up
// to four panes, each pane a row of tabs (the window's main content, file
// previews, terminals). Plain values, copied and compared whole; the window's
// model replaces its layout on every change through the operations below.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <OrvaneCore/ids/UUID.hpp>

namespace Orvane {

using OrvaneCore::UUID;

enum class WorkspaceAxis { horizontal, vertical };
std::string_view rawValue(WorkspaceAxis axis);
std::optional<WorkspaceAxis> workspaceAxis(std::string_view raw);

// Where a tab goes relative to a target pane: beside it on one side, or into it.
enum class WorkspaceDropEdge { leading, trailing, top, bottom, center };

// Tab ids and paths compare under canonical equivalence: two spellings that
// differ only in how accented letters are composed are the same.
bool canonicallyEqual(std::string_view a, std::string_view b);

struct WorkspaceTab {
  struct Main {
    bool operator==(const Main&) const = default;
  };
  struct File {
    std::string path;
    bool operator==(const File& other) const { return canonicallyEqual(path, other.path); }
  };
  struct Terminal {
    UUID id;
    std::string cwd;
    bool operator==(const Terminal& other) const { return id == other.id && canonicallyEqual(cwd, other.cwd); }
  };

  std::variant<Main, File, Terminal> value;

  static WorkspaceTab main() { return {Main{}}; }
  static WorkspaceTab file(std::string path) { return {File{std::move(path)}}; }
  static WorkspaceTab terminal(UUID id, std::string cwd) { return {Terminal{id, std::move(cwd)}}; }

  bool isMain() const { return std::holds_alternative<Main>(value); }
  const File* asFile() const { return std::get_if<File>(&value); }
  const Terminal* asTerminal() const { return std::get_if<Terminal>(&value); }

  // "main", "file:" and the path as stored, "term:" and the upper-case UUID.
  std::string id() const;
  // "Chat", the path's last component, "Terminal — " and the folder's name.
  std::string title() const;
  bool hasID(std::string_view tabID) const { return canonicallyEqual(id(), tabID); }

  bool operator==(const WorkspaceTab&) const = default;
};

// The last component of a path as a file manager names it: trailing slashes
// ignored, "/" stays "/", an empty path gives an empty name.
std::string lastPathComponent(std::string_view path);

struct WorkspaceNode;

struct WorkspaceSplit {
  UUID id;
  WorkspaceAxis axis = WorkspaceAxis::horizontal;
  std::vector<WorkspaceNode> children;
  bool operator==(const WorkspaceSplit& other) const;
};

// A leaf names its pane by id; a split divides its area among its children
// along its axis (leading to trailing, or top to bottom).
struct WorkspaceNode {
  std::variant<UUID, WorkspaceSplit> value;

  static WorkspaceNode pane(UUID id) { return {id}; }
  static WorkspaceNode split(UUID id, WorkspaceAxis axis, std::vector<WorkspaceNode> children);

  const UUID* paneID() const { return std::get_if<UUID>(&value); }
  const WorkspaceSplit* asSplit() const { return std::get_if<WorkspaceSplit>(&value); }

  // The pane's id for a leaf, the split's own id for a split.
  UUID id() const;
  // The leaves' pane ids, depth first in child order.
  std::vector<UUID> paneIDs() const;
  // Every split has two children or more and splits nest at most four deep
  // (counted from `depth`, 0 for the root).
  bool isWellFormed(int depth = 0) const;
  // The tree with pane `newPane` beside pane `target`: a sibling in a split
  // of the edge's axis that holds the target directly, else the target's
  // leaf becomes a split of the two. `center` or an unknown target: unchanged.
  WorkspaceNode inserting(UUID newPane, UUID target, WorkspaceDropEdge edge) const;
  // The tree without the pane; a split left with one child gives way to it.
  // Nothing when no leaf remains.
  std::optional<WorkspaceNode> removing(UUID pane) const;

  bool operator==(const WorkspaceNode&) const = default;
};

struct WorkspacePane {
  UUID id;
  std::vector<WorkspaceTab> tabs;
  std::optional<std::string> activeTabID;

  // The tab named by activeTabID, else the first tab; nothing without tabs.
  std::optional<WorkspaceTab> activeTab() const;

  bool operator==(const WorkspacePane& other) const;
};

struct WorkspaceLayoutState {
  static constexpr std::size_t paneLimit = 4;

  WorkspaceNode root;
  std::vector<WorkspacePane> panes;
  std::optional<UUID> focusedPaneID;

  // The default layout: one new pane holding only the main tab, active and
  // focused.
  WorkspaceLayoutState();
  WorkspaceLayoutState(WorkspaceNode root, std::vector<WorkspacePane> panes, std::optional<UUID> focusedPaneID)
      : root(std::move(root)), panes(std::move(panes)), focusedPaneID(focusedPaneID) {}

  std::optional<WorkspacePane> pane(UUID id) const;
  std::optional<UUID> paneID(std::string_view containingTab) const;
  std::vector<WorkspaceTab> allTabs() const;

  // The operations. None fails: an id that names nothing changes nothing.
  void focus(UUID paneID);
  void activate(std::string_view tabID);
  // An open tab is only brought forward; a new one joins the focused pane,
  // or a new pane at a side edge of it while there are fewer than four.
  void open(const WorkspaceTab& tab, std::optional<WorkspaceDropEdge> edge = std::nullopt);
  void close(std::string_view tabID);
  void removePane(UUID paneID);
  void move(std::string_view tabID, UUID toPane, WorkspaceDropEdge edge);
  // A stored layout made whole: file tabs whose file is gone dropped,
  // terminal tabs kept only with `keepTerminals`, duplicates dropped, stray
  // panes and leaves removed, the main tab restored; the default layout when
  // the tree cannot be repaired.
  WorkspaceLayoutState sanitized(bool keepTerminals) const;

  bool operator==(const WorkspaceLayoutState&) const = default;

 private:
  WorkspacePane* mutablePane(UUID id);
};

// Hashes that agree with the equalities above.
std::size_t hashValue(const WorkspaceTab& tab);
std::size_t hashValue(const WorkspaceNode& node);
std::size_t hashValue(const WorkspacePane& pane);
std::size_t hashValue(const WorkspaceLayoutState& layout);

}  // namespace Orvane

template <>
struct std::hash<Orvane::WorkspaceLayoutState> {
  std::size_t operator()(const Orvane::WorkspaceLayoutState& layout) const { return Orvane::hashValue(layout); }
};
