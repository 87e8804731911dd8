#include <Orvane/Views/design/WrappingRow.hpp>

namespace OrvaneViews {

WrappingRow::WrappingRow(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, false); }

void WrappingRow::setSpacing(double spacing) {
  if (spacing == layout_.spacing) return;
  layout_.spacing = spacing;
  Q_EMIT spacingChanged();
  polish();
}

void WrappingRow::watch(QQuickItem* child) {
  for (auto signal : {&QQuickItem::implicitWidthChanged, &QQuickItem::implicitHeightChanged,
                      &QQuickItem::visibleChanged, &QQuickItem::widthChanged, &QQuickItem::heightChanged}) {
    connect(child, signal, this, &QQuickItem::polish, Qt::UniqueConnection);
  }
}

void WrappingRow::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemChildAddedChange) watch(data.item);
  // A row that shows or hides places its children again (see isPlaced).
  if (change == ItemChildAddedChange || change == ItemChildRemovedChange || change == ItemVisibleHasChanged) polish();
  QQuickItem::itemChange(change, data);
}

void WrappingRow::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.width() != oldGeometry.width()) polish();
}

// Visible children take part; a Repeater is only the maker of its siblings.
// While the row itself is hidden every child counts, so that the row has its
// size already when it shows (it places them again then).
bool WrappingRow::isPlaced(const QQuickItem* child) {
  if (child->inherits("QQuickRepeater")) return false;
  const auto* row = child->parentItem();
  return child->isVisible() || (row && !row->isVisible());
}

// A child's ideal size: its implicit size, or the size it was given where it
// has none (a plain Item or Rectangle sized by its maker).
bool WrappingRow::hasImplicitSize(const QQuickItem* child) {
  return child->implicitWidth() > 0 || child->implicitHeight() > 0;
}

std::vector<WrappingLayout::Size> WrappingRow::childSizes() const {
  std::vector<WrappingLayout::Size> sizes;
  for (const auto* child : childItems()) {
    if (!isPlaced(child)) continue;
    if (hasImplicitSize(child)) {
      sizes.push_back({child->implicitWidth(), child->implicitHeight()});
    } else {
      sizes.push_back({child->width(), child->height()});
    }
  }
  return sizes;
}

void WrappingRow::updatePolish() {
  if (placing_) return;
  placing_ = true;
  const auto sizes = childSizes();
  const auto oneLine = layout_.size(sizes, std::nullopt);
  setImplicitWidth(oneLine.width);
  const double bounds = width();
  setImplicitHeight(layout_.size(sizes, bounds).height);
  const auto placements = layout_.place(sizes, bounds);
  std::size_t index = 0;
  for (auto* child : childItems()) {
    if (!isPlaced(child)) continue;
    const auto& p = placements[index++];
    child->setPosition({p.x, p.y});
    if (hasImplicitSize(child)) child->setSize({p.width, p.height});
  }
  placing_ = false;
}

}  // namespace OrvaneViews

#include "moc_WrappingRow.cpp"
