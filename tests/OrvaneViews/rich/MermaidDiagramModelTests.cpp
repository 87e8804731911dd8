/*
 * Checks the state behind a Mermaid diagram with no drawing library running. The constructor
 * decides whether a text may be drawn at all; after that the tests stand in for the page and pass
 * in its reports, which set a height or a lasting failure. The same object remembers which look it
 * was loaded for, so needsLoad() changes what the next call returns.
 */
#include <Orvane/Views/rich/MermaidDiagramModel.hpp>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QVariantList>
#include <QVariantMap>

using OrvaneViews::MermaidDiagramModel;

TEST(MermaidDiagram, DrawsShortTextsWhenTheLibraryIsThere) {
  // "é" as e + combining accent is one character.
  const std::string longest = std::string(19999, 'a') + "e\u0301";
  EXPECT_TRUE(MermaidDiagramModel(longest, true).canRender());
  // The limit is 20000 characters: 19999 letters and the accented one just fit, though they are
  // 20001 code points. One more letter is refused.
  MermaidDiagramModel tooLong(longest + "a", true);
  EXPECT_FALSE(tooLong.canRender());
  EXPECT_FALSE(tooLong.showsToggle());
  EXPECT_FALSE(tooLong.showsDrawing());
  // Being too long is not a failure, so there is no message and the source can still be copied.
  EXPECT_TRUE(tooLong.failureText().isEmpty());
  MermaidDiagramModel noLibrary("graph TD", false);
  EXPECT_FALSE(noLibrary.showsToggle());
  EXPECT_TRUE(noLibrary.failureText().isEmpty());

  auto* before = new QMimeData;
  before->setHtml("<i>old</i>");
  QGuiApplication::clipboard()->setMimeData(before);
  tooLong.copy();
  EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->text().toStdString(), longest + "a");
  EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasHtml());
}

TEST(MermaidDiagram, ReportsSetHeightOrFailure) {
  MermaidDiagramModel diagram("graph TD\nA-->B", true);
  EXPECT_EQ(diagram.drawingHeight(), 120);
  EXPECT_EQ(diagram.toggleLabel(), "Show Source");
  // Reported heights are held between 40 and 1200, so 12 becomes 40 and 3000.5 becomes 1200.
  diagram.report(QVariantMap{{"ok", true}, {"height", 12}});
  EXPECT_EQ(diagram.drawingHeight(), 40);
  diagram.report(QVariantMap{{"ok", true}, {"height", 3000.5}});
  EXPECT_EQ(diagram.drawingHeight(), 1200);
  diagram.report(QVariantMap{{"ok", true}, {"height", 300}});
  EXPECT_EQ(diagram.drawingHeight(), 300);
  // Not dictionaries: nothing changes.
  diagram.report(QVariant(QString("ok")));
  diagram.report(QVariantList{true, 10});
  diagram.report(QVariant());
  EXPECT_EQ(diagram.drawingHeight(), 300);
  EXPECT_TRUE(diagram.showsDrawing());

  MermaidDiagramModel missingHeight("graph TD", true);
  // A success without a height counts as a failure, and as no error text came with it, the message
  // says unknown.
  missingHeight.report(QVariantMap{{"ok", true}});
  EXPECT_EQ(missingHeight.failureText(), "This diagram couldn't be drawn: unknown error");
  EXPECT_FALSE(missingHeight.showsToggle());
  EXPECT_FALSE(missingHeight.showsDrawing());

  MermaidDiagramModel broken("graph TD", true);
  broken.report(QVariantMap{{"ok", false}, {"error", QString(500, 'x')}});
  // The page's error is cut from 500 characters to 200 before it is kept.
  EXPECT_EQ(broken.failure()->size(), 200u);
  // A failure stays, whatever comes after it.
  broken.report(QVariantMap{{"ok", true}, {"height", 90}});
  EXPECT_TRUE(broken.failure().has_value());
}

TEST(MermaidDiagram, LoadsAgainOnlyForAnotherLookOrAFreshView) {
  MermaidDiagramModel diagram("graph TD", true);
  // Asking also records the look, so the same question gets no the second time.
  EXPECT_TRUE(diagram.needsLoad(false));
  EXPECT_FALSE(diagram.needsLoad(false));
  EXPECT_TRUE(diagram.needsLoad(true));
  EXPECT_FALSE(diagram.needsLoad(true));
  diagram.toggle();
  EXPECT_FALSE(diagram.showsDrawing());
  EXPECT_EQ(diagram.toggleLabel(), "Show Diagram");
  diagram.toggle();
  // Toggling away and back forgets the recorded look, because the drawing is then shown by a new
  // view.
  EXPECT_TRUE(diagram.needsLoad(true));
}
