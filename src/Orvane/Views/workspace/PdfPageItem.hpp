// One page of a PDF drawn by poppler's page renderer at the item's width (the
// preview's PDF view is a column of these). The document is opened once per
// path and shared by the pages of that path; a file that cannot be opened
// draws nothing and has no pages. QML type PdfPage of Orvane.Views.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

#include <memory>

namespace poppler {
class document;
}

namespace OrvaneViews {

class PdfPageItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(PdfPage)
  Q_PROPERTY(QString path READ path WRITE setPath NOTIFY documentChanged)
  Q_PROPERTY(int page READ page WRITE setPage NOTIFY pageChanged)
  Q_PROPERTY(int pageCount READ pageCount NOTIFY documentChanged)
  // Height over width of the page; 0 without one.
  Q_PROPERTY(double aspect READ aspect NOTIFY pageChanged)
 public:
  explicit PdfPageItem(QQuickItem* parent = nullptr);
  ~PdfPageItem() override;

  QString path() const { return path_; }
  void setPath(const QString& path);
  int page() const { return page_; }
  void setPage(int page);
  int pageCount() const;
  double aspect() const;

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void documentChanged();
  void pageChanged();

 private:
  QString path_;
  int page_ = 0;
  std::shared_ptr<poppler::document> document_;
  QImage rendered_;
};

}  // namespace OrvaneViews
