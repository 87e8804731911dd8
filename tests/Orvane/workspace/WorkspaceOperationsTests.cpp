#include <Orvane/workspace/WorkspaceLayout.hpp>

#include <support/TempDirectory.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace Orvane;

namespace {

UUID opID(int n) {
  UUID::Bytes bytes{};
  bytes[14] = 1;
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}
WorkspaceNode opLeaf(int n) { return WorkspaceNode::pane(opID(n)); }
WorkspaceNode opSplit(int id, WorkspaceAxis axis, std::vector<WorkspaceNode> children) {
  return WorkspaceNode::split(opID(id), axis, std::move(children));
}
WorkspaceTab opFile(const std::string& name) { return WorkspaceTab::file("/p/" + name); }
std::string opFileID(const std::string& name) { return "file:/p/" + name; }
WorkspacePane opPane(int n, std::vector<WorkspaceTab> tabs, std::optional<std::string> active = std::nullopt) {
  if (!active && !tabs.empty()) active = tabs.front().id();
  return {opID(n), std::move(tabs), std::move(active)};
}

constexpr auto opH = WorkspaceAxis::horizontal;
constexpr auto opV = WorkspaceAxis::vertical;

// Four panes: 1 | (2 / 3) | 4, focus on 1.
WorkspaceLayoutState opFourPanes() {
  return {opSplit(10, opH, {opLeaf(1), opSplit(11, opV, {opLeaf(2), opLeaf(3)}), opLeaf(4)}),
          {opPane(1, {WorkspaceTab::main(), opFile("a")}), opPane(2, {opFile("b")}), opPane(3, {opFile("c")}),
           opPane(4, {opFile("d"), opFile("e")})},
          opID(1)};
}

WorkspaceLayoutState opOnePane(std::vector<WorkspaceTab> tabs, std::optional<std::string> active = std::nullopt) {
  return {opLeaf(1), {opPane(1, std::move(tabs), std::move(active))}, opID(1)};
}

// The pane ids in `panes` order other than the known ones are new.
UUID opNewest(const WorkspaceLayoutState& layout) { return layout.panes.back().id; }

}  // namespace

TEST(WorkspaceOperations, OpenAndActivate) {
  {  // already open in another pane: that pane is focused, whatever the edge
    auto l = opFourPanes();
    l.open(opFile("d"), WorkspaceDropEdge::bottom);
    EXPECT_EQ(l.focusedPaneID, opID(4));
    EXPECT_EQ(l.pane(opID(4))->activeTabID, opFileID("d"));
    EXPECT_EQ(l.allTabs().size(), 6u);
  }
  {  // trailing edge with 4 panes: appended to the focused pane
    auto l = opFourPanes();
    l.open(opFile("new"), WorkspaceDropEdge::trailing);
    EXPECT_EQ(l.panes.size(), 4u);
    EXPECT_EQ(l.pane(opID(1))->tabs.back(), opFile("new"));
    EXPECT_EQ(l.pane(opID(1))->activeTabID, opFileID("new"));
  }
  {  // leading on a single pane: a horizontal split, new pane first and focused
    auto l = opOnePane({WorkspaceTab::main()});
    l.open(opFile("x"), WorkspaceDropEdge::leading);
    const UUID fresh = opNewest(l);
    ASSERT_TRUE(l.root.asSplit());
    EXPECT_EQ(l.root.asSplit()->axis, opH);
    EXPECT_EQ(l.root.paneIDs(), (std::vector{fresh, opID(1)}));
    EXPECT_EQ(l.focusedPaneID, fresh);
    EXPECT_EQ(l.pane(fresh)->activeTabID, opFileID("x"));
  }
  {  // bottom while the focused pane is in a vertical split: a sibling after it
    auto l = opFourPanes();
    l.focus(opID(2));
    l.open(opFile("x"), WorkspaceDropEdge::bottom);
    EXPECT_EQ(l.panes.size(), 4u);  // 4 already: appended instead
    auto three = WorkspaceLayoutState(
        opSplit(10, opH, {opLeaf(1), opSplit(11, opV, {opLeaf(2), opLeaf(3)})}),
        {opPane(1, {WorkspaceTab::main()}), opPane(2, {opFile("b")}), opPane(3, {opFile("c")})}, opID(2));
    three.open(opFile("x"), WorkspaceDropEdge::bottom);
    const UUID fresh = opNewest(three);
    EXPECT_EQ(three.root,
              opSplit(10, opH, {opLeaf(1), opSplit(11, opV, {opLeaf(2), WorkspaceNode::pane(fresh), opLeaf(3)})}));
  }
  {  // a stale focus: the first pane takes the tab and the focus
    auto l = opFourPanes();
    l.focusedPaneID = opID(99);
    l.open(opFile("x"));
    EXPECT_EQ(l.pane(opID(1))->tabs.back(), opFile("x"));
    EXPECT_EQ(l.focusedPaneID, opID(1));
  }
  {  // unknown ids change nothing
    auto l = opFourPanes();
    const auto before = l;
    l.activate("file:/nowhere");
    l.focus(opID(99));
    l.close("file:/nowhere");
    l.removePane(opID(99));
    l.move("file:/nowhere", opID(2), WorkspaceDropEdge::center);
    l.move(opFileID("a"), opID(99), WorkspaceDropEdge::center);
    EXPECT_EQ(l, before);
  }
}

TEST(WorkspaceOperations, CloseAndRemovePane) {
  {  // the active tab at index 1 of three: the tab now at 1 becomes active
    auto l = opOnePane({WorkspaceTab::main(), opFile("a"), opFile("b")}, opFileID("a"));
    l.close(opFileID("a"));
    EXPECT_EQ(l.panes[0].activeTabID, opFileID("b"));
  }
  {  // the active last tab: the new last tab
    auto l = opOnePane({WorkspaceTab::main(), opFile("a"), opFile("b")}, opFileID("b"));
    l.close(opFileID("b"));
    EXPECT_EQ(l.panes[0].activeTabID, opFileID("a"));
  }
  {  // an inactive tab: the active one stays
    auto l = opOnePane({WorkspaceTab::main(), opFile("a"), opFile("b")}, "main");
    l.close(opFileID("b"));
    EXPECT_EQ(l.panes[0].activeTabID, "main");
  }
  {  // the only tab of one pane of two: the split collapses, the other pane is focused
    WorkspaceLayoutState l(opSplit(10, opH, {opLeaf(1), opLeaf(2)}),
                           {opPane(1, {WorkspaceTab::main()}), opPane(2, {opFile("a")})}, opID(2));
    l.close(opFileID("a"));
    EXPECT_EQ(l.root, opLeaf(1));
    EXPECT_EQ(l.panes.size(), 1u);
    EXPECT_EQ(l.focusedPaneID, opID(1));
  }
  {  // focus goes to the oldest pane, not a neighbour
    auto l = opFourPanes();
    l.focus(opID(3));
    l.removePane(opID(3));
    EXPECT_EQ(l.root, opSplit(10, opH, {opLeaf(1), opLeaf(2), opLeaf(4)}));
    EXPECT_EQ(l.focusedPaneID, opID(1));
  }
  {  // removing the only pane gives the default layout with a new pane
    auto l = opOnePane({WorkspaceTab::main()});
    l.removePane(opID(1));
    ASSERT_EQ(l.panes.size(), 1u);
    EXPECT_NE(l.panes[0].id, opID(1));
    EXPECT_EQ(l.panes[0].tabs, std::vector{WorkspaceTab::main()});
    EXPECT_EQ(l.focusedPaneID, l.panes[0].id);
  }
}

TEST(WorkspaceOperations, MoveOntoCentresAndEdges) {
  {  // the only tab of a pane onto another pane's centre: the source pane goes
    WorkspaceLayoutState l(opSplit(10, opH, {opLeaf(1), opLeaf(2)}),
                           {opPane(1, {WorkspaceTab::main(), opFile("a")}), opPane(2, {opFile("b")})}, opID(2));
    l.move(opFileID("b"), opID(1), WorkspaceDropEdge::center);
    EXPECT_EQ(l.root, opLeaf(1));
    EXPECT_EQ(l.panes[0].tabs.back(), opFile("b"));
    EXPECT_EQ(l.panes[0].activeTabID, opFileID("b"));
    EXPECT_EQ(l.focusedPaneID, opID(1));
  }
  {  // the active tab of a two-tab only pane to its own trailing edge
    auto l = opOnePane({WorkspaceTab::main(), opFile("a")}, opFileID("a"));
    l.move(opFileID("a"), opID(1), WorkspaceDropEdge::trailing);
    const UUID fresh = opNewest(l);
    EXPECT_EQ(l.root.paneIDs(), (std::vector{opID(1), fresh}));
    EXPECT_EQ(l.root.asSplit()->axis, opH);
    EXPECT_EQ(l.pane(opID(1))->tabs, std::vector{WorkspaceTab::main()});
    EXPECT_EQ(l.pane(opID(1))->activeTabID, "main");
    EXPECT_EQ(l.pane(fresh)->tabs, std::vector{opFile("a")});
    EXPECT_EQ(l.focusedPaneID, fresh);
  }
  {  // a side edge of its own pane while it is the only tab: only activated
    WorkspaceLayoutState l(opSplit(10, opH, {opLeaf(1), opLeaf(2)}),
                           {opPane(1, {WorkspaceTab::main()}), opPane(2, {opFile("b")})}, opID(1));
    const auto root = l.root;
    l.move(opFileID("b"), opID(2), WorkspaceDropEdge::bottom);
    EXPECT_EQ(l.root, root);
    EXPECT_EQ(l.focusedPaneID, opID(2));
  }
  {  // 4 panes, source keeps other tabs: a drop on the centre of the target
    auto l = opFourPanes();
    l.move(opFileID("a"), opID(2), WorkspaceDropEdge::leading);
    EXPECT_EQ(l.panes.size(), 4u);
    EXPECT_EQ(l.pane(opID(2))->tabs.back(), opFile("a"));
    EXPECT_EQ(l.focusedPaneID, opID(2));
    auto own = opFourPanes();
    own.move(opFileID("e"), opID(4), WorkspaceDropEdge::trailing);  // only an activation
    EXPECT_EQ(own.root, opFourPanes().root);
    EXPECT_EQ(own.pane(opID(4))->tabs.size(), 2u);
    EXPECT_EQ(own.pane(opID(4))->activeTabID, opFileID("e"));
  }
  {  // 4 panes, the only tab of a pane to another's edge: still 4 panes
    auto l = opFourPanes();
    l.move(opFileID("b"), opID(1), WorkspaceDropEdge::bottom);
    const UUID fresh = opNewest(l);
    EXPECT_EQ(l.panes.size(), 4u);
    EXPECT_FALSE(l.pane(opID(2)));
    ASSERT_TRUE(l.root.asSplit());
    EXPECT_EQ(l.root.id(), opID(10));
    const auto& first = l.root.asSplit()->children[0];
    ASSERT_TRUE(first.asSplit());
    EXPECT_EQ(first.asSplit()->axis, opV);
    EXPECT_EQ(l.root.paneIDs(), (std::vector{opID(1), fresh, opID(3), opID(4)}));
    EXPECT_EQ(l.focusedPaneID, fresh);
    EXPECT_EQ(l.pane(fresh)->tabs, std::vector{opFile("b")});
  }
  {  // the main tab moves like any other, keeping its value; a terminal keeps its id and folder
    const UUID term = UUID::random();
    auto l = opOnePane({WorkspaceTab::main(), WorkspaceTab::terminal(term, "/srv")});
    l.move("term:" + term.uuidString(), opID(1), WorkspaceDropEdge::bottom);
    EXPECT_EQ(l.pane(opNewest(l))->tabs, std::vector{WorkspaceTab::terminal(term, "/srv")});
    l.move("main", opNewest(l), WorkspaceDropEdge::center);
    EXPECT_EQ(l.panes.size(), 1u);
    EXPECT_EQ(l.panes[0].tabs.back(), WorkspaceTab::main());
  }
}

TEST(WorkspaceOperations, SanitizedRepairsAStoredLayout) {
  TestSupport::TempDirectory dir;
  const std::string kept = (dir.path() / "kept.txt").string();
  std::ofstream(kept) << "x";
  const std::string gone = (dir.path() / "gone.txt").string();
  const UUID term = UUID::random();
  const auto keptTab = WorkspaceTab::file(kept);
  const auto goneTab = WorkspaceTab::file(gone);
  const auto termTab = WorkspaceTab::terminal(term, "/");

  {  // no terminals: a pane of terminals goes and its split collapses
    WorkspaceLayoutState l(opSplit(10, opH, {opLeaf(1), opLeaf(2)}),
                           {opPane(1, {WorkspaceTab::main()}), opPane(2, {termTab})}, opID(2));
    auto s = l.sanitized(false);
    EXPECT_EQ(s.root, opLeaf(1));
    EXPECT_EQ(s.focusedPaneID, opID(1));
    EXPECT_EQ(l.sanitized(true), l);
  }
  {  // a deleted file goes; the first remaining tab becomes active
    auto s = opOnePane({keptTab, WorkspaceTab::main(), goneTab}, goneTab.id()).sanitized(true);
    EXPECT_EQ(s.panes[0].tabs, (std::vector{keptTab, WorkspaceTab::main()}));
    EXPECT_EQ(s.panes[0].activeTabID, keptTab.id());
  }
  {  // the same file in two panes: the pane first in `panes` keeps it
    WorkspaceLayoutState l(opSplit(10, opH, {opLeaf(2), opLeaf(1)}),
                           {opPane(1, {WorkspaceTab::main(), keptTab}), opPane(2, {keptTab})}, opID(1));
    auto s = l.sanitized(true);
    EXPECT_EQ(s.panes.size(), 1u);
    EXPECT_EQ(s.root, opLeaf(1));
  }
  {  // a stray pane record and a leaf without a pane
    WorkspaceLayoutState l(opSplit(10, opV, {opLeaf(1), opLeaf(3)}),
                           {opPane(1, {WorkspaceTab::main()}), opPane(2, {keptTab})}, opID(2));
    auto s = l.sanitized(true);
    EXPECT_EQ(s.root, opLeaf(1));
    EXPECT_EQ(s.panes.size(), 1u);
    EXPECT_EQ(s.focusedPaneID, opID(1));  // the dropped focus goes to the first pane
  }
  {  // no main tab: inserted at the front of the first pane, not made active
    auto s = opOnePane({keptTab}).sanitized(true);
    EXPECT_EQ(s.panes[0].tabs, (std::vector{WorkspaceTab::main(), keptTab}));
    EXPECT_EQ(s.panes[0].activeTabID, keptTab.id());
  }
  // Trees that cannot be repaired give the default layout.
  const std::vector<std::pair<const char*, WorkspaceLayoutState>> broken = {
      {"five panes",
       {opSplit(10, opH, {opLeaf(1), opLeaf(2), opLeaf(3), opLeaf(4), opLeaf(5)}),
        {opPane(1, {WorkspaceTab::main()}), opPane(2, {opFile("b")}), opPane(3, {opFile("c")}),
         opPane(4, {opFile("d")}), opPane(5, {opFile("e")})},
        opID(1)}},
      {"single child", {opSplit(10, opH, {opLeaf(1)}), {opPane(1, {WorkspaceTab::main()})}, opID(1)}},
      {"leaf twice", {opSplit(10, opH, {opLeaf(1), opLeaf(1)}), {opPane(1, {WorkspaceTab::main()})}, opID(1)}},
      {"pane id twice",
       {opSplit(10, opH, {opLeaf(1), opLeaf(2)}),
        {opPane(1, {WorkspaceTab::main()}), opPane(1, {keptTab}), opPane(2, {termTab})},
        opID(1)}},
      {"nothing left", {opLeaf(1), {opPane(1, {goneTab})}, opID(1)}},
  };
  for (const auto& [name, layout] : broken) {
    auto s = layout.sanitized(true);
    ASSERT_EQ(s.panes.size(), 1u) << name;
    EXPECT_NE(s.panes[0].id, opID(1)) << name;
    EXPECT_EQ(s.panes[0].tabs, std::vector{WorkspaceTab::main()}) << name;
    EXPECT_EQ(s.root, WorkspaceNode::pane(s.panes[0].id)) << name;
  }
}
