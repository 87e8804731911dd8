/*
 * Drives the state behind SVG and HTML previews without a web view. The tests play the view's
 * part: they pass in measured heights, ask for the document to load and report failures. Display
 * state, height and failure live in one object, so the order of calls matters within each test.
 */
#include <Orvane/Views/rich/ArtifactPreviewModel.hpp>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

using OrvaneCore::ArtifactKind;
using OrvaneViews::ArtifactPreviewModel;

TEST(ArtifactPreview, OpensByKindAndClampsMeasuredHeights) {
  ArtifactPreviewModel svg(ArtifactKind::svg, "<svg/>");
  EXPECT_TRUE(svg.showsPreview());
  EXPECT_EQ(svg.previewHeight(), 160);
  EXPECT_EQ(svg.kindLabel(), "Image");
  EXPECT_EQ(svg.toggleLabel(), "Show Code");
  EXPECT_EQ(svg.accessibilityLabel(), "Image preview. Use Show Code to read it as text.");
  ArtifactPreviewModel html(ArtifactKind::html, "<p>\n</p>");
  EXPECT_FALSE(html.showsPreview());
  EXPECT_EQ(html.toggleLabel(), "Show Preview");
  EXPECT_EQ(html.previewHeight(), 320);
  html.toggle();
  EXPECT_TRUE(html.showsPreview());

  // The rows run in order on two shared blocks, so a rejected value shows as the height left by
  // the row before. For SVG 5000 becomes 900, 300 is kept, and the text "800" changes nothing;
  // HTML is held between 120 and 480.
  struct Case {
    ArtifactPreviewModel* block;
    QVariant measured;
    double height;
  } cases[] = {
      {&svg, 10, 40},   {&svg, 5000.0, 900}, {&svg, 300, 300},      {&svg, QString("800"), 300},
      {&html, 10, 120}, {&html, 5000, 480},  {&html, 200.5, 200.5}, {&html, QVariant(), 200.5},
  };
  for (const auto& c : cases) {
    c.block->measured(c.measured);
    EXPECT_EQ(c.block->previewHeight(), c.height) << c.measured.toString().toStdString();
  }
}

TEST(ArtifactPreview, LoadsEachSourceOnceAndFailsForGood) {
  ArtifactPreviewModel svg(ArtifactKind::svg, "<?xml version=\"1.0\"?><svg/>");
  const auto document = svg.documentToLoad();
  ASSERT_TRUE(document);
  EXPECT_NE(document->find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(document->find("<svg/></body></html>"), std::string::npos);
  // Asking hands the document over once; a second request gets nothing until the preview has been
  // toggled away and back.
  EXPECT_FALSE(svg.documentToLoad());
  svg.toggle();
  svg.toggle();
  EXPECT_TRUE(svg.documentToLoad());  // a fresh web view loads afresh

  svg.fail(ArtifactPreviewModel::rulesFailure);
  // The second failure must not replace the first one's text.
  svg.fail(ArtifactPreviewModel::stoppedFailure);
  EXPECT_EQ(svg.failureText(), "The preview couldn't be shown: the preview's safety rules couldn't be set up");
  EXPECT_FALSE(svg.showsPreview());
  EXPECT_FALSE(svg.showsToggle());

  // The old HTML has to vanish, or a paste could still bring it back beside the copied source.
  auto* before = new QMimeData;
  before->setHtml("<i>old</i>");
  QGuiApplication::clipboard()->setMimeData(before);
  svg.copy();
  EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->text(), "<?xml version=\"1.0\"?><svg/>");
  EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasHtml());
}
