// The terminal of a workspace tab: a Qt Quick item that runs a shell on a
// pseudo-terminal, parses what it prints with libvterm into a grid of cells
// (with 5,000 lines of scroll-back) and paints that grid in a monospace font.
// While it has the keyboard focus it takes the plain Ctrl and Ctrl+Alt keys
// for the shell (Ctrl+R, Ctrl+W, Ctrl+\ ...; not Ctrl+`, "New Terminal"),
// and Ctrl+Shift+C and Ctrl+Shift+V copy and paste; other Ctrl+Shift keys
// and the function keys stay with the application. The workspace model owns
// it; a pane only shows it. A new size reaches the shell once the layout has
// settled (a pane being made or moved passes through sizes of a column or
// so, which would make the shell redraw for them); sizes while it is hidden
// or out of a window are ignored.
#pragma once

#include <memory>

#include <QPoint>
#include <QQuickPaintedItem>
#include <QTimer>

#include <Orvane/Views/workspace/TerminalProcess.hpp>
#include <Orvane/Views/workspace/TerminalScreen.hpp>
#include <Orvane/workspace/WorkspaceTerminal.hpp>

namespace OrvaneViews {

class TerminalItem final : public QQuickPaintedItem, public Orvane::WorkspaceTerminal {
  Q_OBJECT
 public:
  static constexpr std::size_t scrollbackLines = 5000;

  explicit TerminalItem(double fontSize, Orvane::TerminalColours colours, QQuickItem* parent = nullptr);
  ~TerminalItem() override;

  // Starts the shell on a terminal sized from the item (640 by 400 points
  // until it is laid out).
  bool start(const Orvane::TerminalLaunch& launch);

  // The session as the workspace model sees it.
  std::optional<pid_t> processID() const override { return process_.processID(); }
  void setProcessDelegate(std::weak_ptr<Orvane::TerminalProcessObserver> observer) override;
  void hangUp() override;
  void terminate() override;
  void detach() override;
  double fontSize() const override { return fontSize_; }
  void setFontSize(double points) override;
  Orvane::TerminalColours colours() const override { return colours_; }
  void setColours(Orvane::TerminalColours colours) override;

  int rows() const { return screen_.rows(); }
  // The cells shown (for what a test compares across sizes).
  const TerminalScreen& screen() const { return screen_; }
  int columns() const { return screen_.columns(); }
  bool hasEnded() const { return process_.hasEnded(); }
  // The visible screen as text, one line per row without trailing blanks.
  Q_INVOKABLE QString screenText() const;
  // Cells from `from` to `to` (column, row), inclusive, in reading order.
  void setSelection(QPoint from, QPoint to);
  QString selectedText() const;
  Q_INVOKABLE void copySelection() const;
  Q_INVOKABLE void paste();
  // Bytes typed into the terminal, as they reach the shell.
  void sendText(const QString& text);

  void paint(QPainter* painter) override;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  static void output(const char* bytes, std::size_t length, void* user);

  void applyFontMetrics();
  // Gives the terminal the item's size; unless `always`, only a size that
  // can be a shown pane's (the item visible in a window, a few cells at least).
  void fitToSize(bool always = false);
  void applyDefaultColours();
  QPoint cellAt(QPointF position) const;
  QString rowText(int row) const;  // a visible row, scroll-back included

  QTimer settle_;  // restarted by each size change; the size is taken when it fires
  TerminalScreen screen_;
  TerminalProcess process_;
  double fontSize_;
  Orvane::TerminalColours colours_;
  double cellWidth_ = 8;
  double cellHeight_ = 16;
  int scrollOffset_ = 0;  // lines scrolled back
  std::weak_ptr<Orvane::TerminalProcessObserver> delegate_;
  std::optional<QPoint> selectionStart_, selectionEnd_;
};

}  // namespace OrvaneViews
