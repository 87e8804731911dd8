/*
 * Keeps the state of one artifact block: which side shows, how tall the preview is, whether it has
 * failed and which source was last handed out for loading. A failure is final, since nothing
 * resets it, and it hides both the preview and its toggle.
 */
#include "Orvane/Views/rich/ArtifactPreviewModel.hpp"

#include <algorithm>

#include <OrvaneCore/richtext/ArtifactPage.hpp>

#include "Orvane/Views/qt/QtText.hpp"
#include "Orvane/Views/rich/PlainTextClipboard.hpp"

namespace OrvaneViews {

using OrvaneCore::ArtifactKind;

ArtifactPreviewModel::ArtifactPreviewModel(ArtifactKind kind, std::string source, QObject* parent)
    : QObject(parent),
      kind_(kind),
      source_(std::move(source)),
      showsPreview_(kind == ArtifactKind::svg),
      height_(kind == ArtifactKind::svg ? 160 : 320) {}

QString ArtifactPreviewModel::sourceText() const { return qtText(source_); }

QString ArtifactPreviewModel::kindLabel() const { return qtText(OrvaneCore::label(kind_)); }

QString ArtifactPreviewModel::toggleLabel() const { return showsPreview_ ? tr("Show Code") : tr("Show Preview"); }

QString ArtifactPreviewModel::toggleHelp() const {
  return showsPreview_ ? tr("Show the code")
                       : tr("Show what this code looks like. The preview can't use the network or leave this box.");
}

QString ArtifactPreviewModel::failureText() const {
  return failure_ ? tr("The preview couldn't be shown: ") + qtText(*failure_) : QString();
}

QString ArtifactPreviewModel::accessibilityLabel() const {
  return kindLabel() + tr(" preview. Use Show Code to read it as text.");
}

void ArtifactPreviewModel::measured(const QVariant& height) {
  const auto type = height.typeId();
  if (type != QMetaType::Double && type != QMetaType::Int && type != QMetaType::LongLong && type != QMetaType::UInt &&
      type != QMetaType::ULongLong)
    return;
  const bool svg = kind_ == ArtifactKind::svg;
  // An HTML page measured at 2000 gets 480 and an SVG measured at 10 gets 40.
  height_ = std::clamp(height.toDouble(), svg ? 40.0 : 120.0, svg ? 900.0 : 480.0);
  Q_EMIT changed();
}

void ArtifactPreviewModel::fail(std::string reason) {
  // The first reason is kept, so a later failure doesn't replace the text already shown.
  if (failure_) return;
  failure_ = std::move(reason);
  Q_EMIT changed();
}

void ArtifactPreviewModel::toggle() {
  showsPreview_ = !showsPreview_;
  // Going back to the code drops the record of what was loaded, so the next documentToLoad hands
  // the document out again.
  if (!showsPreview_) forgetLoaded();
  Q_EMIT changed();
}

void ArtifactPreviewModel::copy() const { replaceClipboardWithText(qtText(source_)); }

std::optional<std::string> ArtifactPreviewModel::documentToLoad() {
  // An unset loaded_ differs from every string, an empty one included, so the first call always
  // returns a document.
  if (loaded_ == source_) return std::nullopt;
  loaded_ = source_;
  return OrvaneCore::ArtifactPage::documentWithPolicy(kind_, source_);
}

}  // namespace OrvaneViews

#include "moc_ArtifactPreviewModel.cpp"
