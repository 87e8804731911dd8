/*
 * Checks the workspace layout as a value: its tree of splits, its panes with their tabs, and its
 * JSON form. The tree holds only pane ids, while the panes list holds the tabs under the same ids,
 * so a hand-built layout must use matching ids in both. Tree operations return a new tree that is
 * compared whole. The last test reads hand-written JSON to fix what is accepted and which error
 * the rest raises.
 */
#include <Orvane/workspace/WorkspaceLayout.hpp>
#include <Orvane/workspace/WorkspaceLayoutCoding.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace Orvane;

namespace {

// Puts n in the last byte, so equal numbers give equal ids and a failed comparison is easy to
// read. Only 0 to 255 stay distinct, as the cast drops higher bits.
UUID wsID(int n) {
  UUID::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return UUID(bytes);
}

WorkspaceNode wsLeaf(int n) { return WorkspaceNode::pane(wsID(n)); }

// The split's id is passed in so that a test can tell a split that was kept from one that was
// newly made.
WorkspaceNode wsSplit(int id, WorkspaceAxis axis, std::vector<WorkspaceNode> children) {
  return WorkspaceNode::split(wsID(id), axis, std::move(children));
}

constexpr auto wsH = WorkspaceAxis::horizontal;
constexpr auto wsV = WorkspaceAxis::vertical;

}  // namespace

TEST(WorkspaceLayout, DefaultLayoutStoresAsOnePaneWithTheMainTabAndReadsBackEqual) {
  WorkspaceLayoutState layout;
  ASSERT_EQ(layout.panes.size(), 1u);
  // The pane id is made afresh for each layout, so all expectations below are built from this one.
  const UUID id = layout.panes[0].id;
  EXPECT_EQ(layout.root, WorkspaceNode::pane(id));
  EXPECT_EQ(layout.focusedPaneID, id);
  EXPECT_EQ(layout.panes[0].activeTabID, "main");

  const std::string text = encodeWorkspaceLayout(layout);
  const auto json = OrvaneCore::JSON::parse(text);
  // A pane node keeps its id under the key "_0", and the main tab, which carries no data, is an
  // empty object under its case name.
  EXPECT_EQ(json["root"], (OrvaneCore::JSON{{"pane", {{"_0", id.uuidString()}}}}));
  EXPECT_EQ(json["panes"][0]["id"], id.uuidString());
  EXPECT_EQ(json["panes"][0]["tabs"], OrvaneCore::JSON::parse(R"([{"main":{}}])"));
  EXPECT_EQ(json["panes"][0]["activeTabID"], "main");
  EXPECT_EQ(json["focusedPaneID"], id.uuidString());
  EXPECT_EQ(decodeWorkspaceLayout(text), layout);
  EXPECT_NE(WorkspaceLayoutState(), layout);  // a fresh pane id every time
}

TEST(WorkspaceLayout, TwoPaneExampleRoundTripsWithEveryKeyInPlace) {
  const UUID term = wsID(9);
  // The active tab is named by its id string, so for a terminal it must be "term:" followed by the
  // same UUID that the tab holds.
  WorkspaceLayoutState layout(wsSplit(5, wsH, {wsLeaf(1), wsLeaf(2)}),
                              {{wsID(1), {WorkspaceTab::main()}, "main"},
                               {wsID(2),
                                {WorkspaceTab::file("/src/a b/x.cpp"), WorkspaceTab::terminal(term, "/src")},
                                "term:" + term.uuidString()}},
                              wsID(2));
  const auto json = OrvaneCore::JSON::parse(encodeWorkspaceLayout(layout));
  EXPECT_EQ(json["root"]["split"]["axis"], "horizontal");
  EXPECT_EQ(json["root"]["split"]["children"][1]["pane"]["_0"], wsID(2).uuidString());
  EXPECT_EQ(json["panes"][1]["tabs"][0]["file"]["path"], "/src/a b/x.cpp");
  EXPECT_EQ(json["panes"][1]["tabs"][1]["terminal"]["id"], term.uuidString());
  EXPECT_EQ(json["panes"][1]["tabs"][1]["terminal"]["cwd"], "/src");
  EXPECT_EQ(decodeWorkspaceLayout(json.dump()), layout);
  // Equal layouts must hash alike, or a lookup in an unordered container would miss them.
  EXPECT_EQ(std::hash<WorkspaceLayoutState>{}(decodeWorkspaceLayout(json.dump())),
            std::hash<WorkspaceLayoutState>{}(layout));
}

TEST(WorkspaceLayout, ActiveTabFallsBackToTheFirstTab) {
  // A known active id wins over position, so "main" is found in second place. A missing or unknown
  // id gives the first tab, and a pane without tabs gives none even when an active id is set.
  const auto file = WorkspaceTab::file("/a");
  EXPECT_EQ((WorkspacePane{wsID(1), {file, WorkspaceTab::main()}, "main"}.activeTab()), WorkspaceTab::main());
  EXPECT_EQ((WorkspacePane{wsID(1), {file, WorkspaceTab::main()}, std::nullopt}.activeTab()), file);
  EXPECT_EQ((WorkspacePane{wsID(1), {file}, "file:/elsewhere"}.activeTab()), file);
  EXPECT_EQ((WorkspacePane{wsID(1), {}, "main"}.activeTab()), std::nullopt);
}

TEST(WorkspaceLayout, TitlesAndTabIds) {
  const UUID term = UUID::random();
  // A file's title is the last part of its path. A trailing slash is ignored, so "/p/src/" gives
  // "src", but "/" stays "/" and an empty path stays empty. A terminal takes the last part of its
  // folder.
  struct Case {
    WorkspaceTab tab;
    std::string title;
  } cases[] = {
      {WorkspaceTab::main(), "Chat"},
      {WorkspaceTab::file("/p/src/"), "src"},
      {WorkspaceTab::file("/"), "/"},
      {WorkspaceTab::file(""), ""},
      {WorkspaceTab::file("notes.txt"), "notes.txt"},
      {WorkspaceTab::terminal(term, "/home/me/build"), "Terminal \u2014 build"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tab.title(), c.title) << c.tab.id();
  // Counted in UTF-8 bytes: 8 letters, a space, 3 bytes for the dash and a space.
  EXPECT_EQ(std::string("Terminal \u2014 ").size(), 13u);

  const std::string termID = WorkspaceTab::terminal(term, "/").id();
  EXPECT_EQ(termID.substr(0, 5), "term:");
  EXPECT_EQ(termID.size(), 5u + 36u);
  EXPECT_EQ(termID.substr(5), term.uuidString());
  EXPECT_EQ(WorkspaceTab::main().id(), "main");
  // The path goes into the id as given. "/p/./a.txt" and "/p/a.txt" are therefore two tabs, even
  // though they name one file.
  EXPECT_EQ(WorkspaceTab::file("/p/./a.txt").id(), "file:/p/./a.txt");
  EXPECT_NE(WorkspaceTab::file("/p/./a.txt").id(), WorkspaceTab::file("/p/a.txt").id());
  // Composed and decomposed spellings are one tab.
  EXPECT_TRUE(WorkspaceTab::file("/caf\u00e9").hasID("file:/cafe\u0301"));
  EXPECT_EQ(WorkspaceTab::file("/caf\u00e9"), WorkspaceTab::file("/cafe\u0301"));
}

TEST(WorkspaceLayout, InsertingBesideAPane) {
  // Leading and trailing need a horizontal split, top and bottom a vertical one. When the target's
  // parent already runs that way, the new pane joins it as a sibling and the split keeps its id.
  // Otherwise the target is replaced by a new split holding both panes. Center and an unknown
  // target leave the tree as it was.
  struct Case {
    const char* name;
    WorkspaceNode tree;
    int target;
    WorkspaceDropEdge edge;
    WorkspaceNode expected;  // split id 0 stands for "a new split"
  } cases[] = {
      {"trailing on a leaf", wsLeaf(1), 1, WorkspaceDropEdge::trailing, wsSplit(0, wsH, {wsLeaf(1), wsLeaf(7)})},
      {"leading on a leaf", wsLeaf(1), 1, WorkspaceDropEdge::leading, wsSplit(0, wsH, {wsLeaf(7), wsLeaf(1)})},
      {"top on a leaf", wsLeaf(1), 1, WorkspaceDropEdge::top, wsSplit(0, wsV, {wsLeaf(7), wsLeaf(1)})},
      {"center", wsLeaf(1), 1, WorkspaceDropEdge::center, wsLeaf(1)},
      {"unknown target", wsLeaf(1), 3, WorkspaceDropEdge::bottom, wsLeaf(1)},
      {"trailing in a row of three", wsSplit(5, wsH, {wsLeaf(1), wsLeaf(2), wsLeaf(3)}), 2, WorkspaceDropEdge::trailing,
       wsSplit(5, wsH, {wsLeaf(1), wsLeaf(2), wsLeaf(7), wsLeaf(3)})},
      {"bottom in a row", wsSplit(5, wsH, {wsLeaf(1), wsLeaf(2), wsLeaf(3)}), 2, WorkspaceDropEdge::bottom,
       wsSplit(5, wsH, {wsLeaf(1), wsSplit(0, wsV, {wsLeaf(2), wsLeaf(7)}), wsLeaf(3)})},
      {"nested column", wsSplit(5, wsH, {wsLeaf(1), wsSplit(6, wsV, {wsLeaf(2), wsLeaf(3)})}), 3,
       WorkspaceDropEdge::top, wsSplit(5, wsH, {wsLeaf(1), wsSplit(6, wsV, {wsLeaf(2), wsLeaf(7), wsLeaf(3)})})},
  };
  for (const auto& c : cases) {
    auto result = c.tree.inserting(wsID(7), wsID(c.target), c.edge);
    // Replace fresh split ids by 0 before comparing.
    std::function<void(WorkspaceNode&, const WorkspaceNode&)> normalise = [&](WorkspaceNode& got,
                                                                              const WorkspaceNode& want) {
      // Both trees are walked together, and the walk stops where either has a leaf. Only splits
      // expected with id 0 are rewritten, so a split that should have kept id 5 or 6 is still
      // compared by its real id.
      auto* g = std::get_if<WorkspaceSplit>(&got.value);
      const auto* w = want.asSplit();
      if (!g || !w) return;
      if (w->id == wsID(0)) g->id = wsID(0);
      // Bounded by the shorter list, so a wrong number of children shows up in the comparison
      // below rather than as a read past the end.
      for (std::size_t i = 0; i < g->children.size() && i < w->children.size(); ++i)
        normalise(g->children[i], w->children[i]);
    };
    normalise(result, c.expected);
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

TEST(WorkspaceLayout, RemovingAPaneCollapsesSplitsAndKeepsTheirIds) {
  // A split left with one child gives way to that child. With three children it stays and keeps
  // its id.
  EXPECT_EQ(wsSplit(5, wsH, {wsLeaf(1), wsLeaf(2)}).removing(wsID(1)), wsLeaf(2));
  EXPECT_EQ(wsSplit(5, wsH, {wsLeaf(1), wsLeaf(2), wsLeaf(3)}).removing(wsID(2)),
            wsSplit(5, wsH, {wsLeaf(1), wsLeaf(3)}));
  // The inner split moves up to the root with its own id 6; the outer id 5 goes.
  EXPECT_EQ(wsSplit(5, wsH, {wsLeaf(1), wsSplit(6, wsV, {wsLeaf(2), wsLeaf(3)})}).removing(wsID(1)),
            wsSplit(6, wsV, {wsLeaf(2), wsLeaf(3)}));
  // Removing the only pane leaves no tree, which is nullopt. An id that is not in the tree changes
  // nothing.
  EXPECT_EQ(wsLeaf(1).removing(wsID(1)), std::nullopt);
  EXPECT_EQ(wsLeaf(1).removing(wsID(2)), wsLeaf(1));
  EXPECT_EQ(wsSplit(5, wsH, {wsLeaf(1), wsSplit(6, wsV, {wsLeaf(2), wsLeaf(3)})}).paneIDs(),
            (std::vector{wsID(1), wsID(2), wsID(3)}));
}

TEST(WorkspaceLayout, WellFormedTreesNestAtMostFourSplitsDeep) {
  // Each level wraps the tree so far as the first child of a new split. The axis alternates, so no
  // split sits directly inside one of the same axis, and the ids 10 + i and 20 + i do not collide
  // at these depths.
  auto nested = [](int levels) {
    WorkspaceNode node = wsLeaf(1);
    for (int i = 0; i < levels; ++i) node = wsSplit(10 + i, i % 2 ? wsV : wsH, {std::move(node), wsLeaf(20 + i)});
    return node;
  };
  EXPECT_TRUE(nested(4).isWellFormed(0));
  EXPECT_FALSE(nested(5).isWellFormed(0));
  // The depth limit applies to splits, so a leaf passes even when it is told it sits at depth 9.
  EXPECT_TRUE(wsLeaf(1).isWellFormed(9));
  // A split needs at least two children; one or none is not well formed.
  EXPECT_FALSE(wsSplit(5, wsH, {wsLeaf(1)}).isWellFormed(0));
  EXPECT_FALSE(wsSplit(5, wsH, {}).isWellFormed(0));
}

TEST(WorkspaceLayout, LookupsSearchPanesInOrder) {
  WorkspaceLayoutState layout(wsSplit(5, wsH, {wsLeaf(1), wsLeaf(2)}),
                              {{wsID(1), {WorkspaceTab::file("/a")}, std::nullopt},
                               {wsID(2), {WorkspaceTab::main(), WorkspaceTab::file("/b")}, "main"}},
                              wsID(1));
  // The lookup takes a tab id and gives the pane that holds it, whether or not that tab is active
  // or its pane focused.
  EXPECT_EQ(layout.paneID("main"), wsID(2));
  EXPECT_EQ(layout.paneID("file:/b"), wsID(2));
  EXPECT_EQ(layout.paneID("file:/c"), std::nullopt);
  EXPECT_EQ(layout.pane(wsID(3)), std::nullopt);
  EXPECT_EQ(layout.allTabs().size(), 3u);
}

TEST(WorkspaceLayout, ReadingRules) {
  const std::string pane = R"({"pane":{"_0":"00000000-0000-0000-0000-000000000001"}})";
  // Builds a one-pane document around the given tabs. By default it writes a null focus; passing
  // an empty rest leaves the key out altogether, so both forms can be read.
  auto doc = [&](const std::string& tabs, const std::string& rest = R"(,"focusedPaneID":null)") {
    return R"({"root":)" + pane + R"(,"panes":[{"id":"00000000-0000-0000-0000-000000000001","tabs":)" + tabs + "}]" +
           rest + "}";
  };
  // A tab object with an unknown key beside its case key reads; no focus key or null gives none.
  auto read = decodeWorkspaceLayout(doc(R"([{"main":{"x":1},"colour":"red"}])", ""));
  EXPECT_EQ(read.panes[0].tabs, std::vector{WorkspaceTab::main()});
  EXPECT_EQ(read.focusedPaneID, std::nullopt);
  EXPECT_EQ(read.panes[0].activeTabID, std::nullopt);
  EXPECT_EQ(decodeWorkspaceLayout(doc(R"([{"main":{}}])")).focusedPaneID, std::nullopt);
  // UUIDs read in either case.
  EXPECT_EQ(decodeWorkspaceLayout(doc(R"([{"terminal":{"id":"abcdef00-0000-0000-0000-00000000000a","cwd":"/"}}])"))
                .panes[0]
                .tabs[0]
                .asTerminal()
                ->id.uuidString(),
            "ABCDEF00-0000-0000-0000-00000000000A");

  // The message is set only where the exact text and kind matter. For the other cases it is enough
  // that a DecodingError is thrown.
  struct Failure {
    const char* name;
    std::string text;
    std::optional<std::string> message;
  } failures[] = {
      {"two case keys", doc(R"([{"main":{},"file":{"path":"/a"}}])"), "Invalid number of keys found, expected one."},
      {"no case key", doc(R"([{}])"), "Invalid number of keys found, expected one."},
      {"no panes", R"({"root":)" + pane + "}", std::nullopt},
      {"bad axis",
       R"({"root":{"split":{"id":"00000000-0000-0000-0000-000000000005","axis":"diagonal","children":[]}},"panes":[]})",
       std::nullopt},
      {"bad UUID", R"({"root":{"pane":{"_0":"nope"}},"panes":[]})", std::nullopt},
      {"file without path", doc(R"([{"file":{}}])"), std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"wrong type", doc(R"("main")"), std::nullopt},
  };
  for (const auto& f : failures) {
    // A text that decodes reaches ADD_FAILURE. An exception of another type is not caught here and
    // fails the test as well.
    try {
      decodeWorkspaceLayout(f.text);
      ADD_FAILURE() << f.name << " was read";
    } catch (const OrvaneCore::DecodingError& e) {
      if (f.message) {
        EXPECT_EQ(e.description(), *f.message) << f.name;
        EXPECT_EQ(e.kind(), OrvaneCore::DecodingError::Kind::typeMismatch) << f.name;
      }
    }
  }
}
