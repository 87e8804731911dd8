// The desktop's own open dialog through the file chooser portal
// (org.freedesktop.portal.FileChooser, OpenFile) on the session bus, where
// a portal runs: the dialog the person knows from every other program, in
// the desktop's own colours. Each request gets its answer once, from the
// portal's Response signal; when the portal cannot show a dialog (no such
// interface, an error reply) the answer says so, and the caller shows its
// own dialog instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace OrvaneViews {

class PortalFileChooser final : public QObject {
  Q_OBJECT
 public:
  struct Request {
    QString title;
    QString acceptLabel;
    bool folders = false;   // a folder instead of files
    bool multiple = false;  // several at once
    // One filter of glob patterns ("*.gguf"), named; none: every file.
    QString filterName;
    QStringList patterns;
    // Where the dialog opens.
    std::filesystem::path startFolder;
  };
  // The chosen paths (empty when the person cancelled); nothing when the
  // portal showed no dialog.
  using Answer = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

  explicit PortalFileChooser(QDBusConnection bus, QObject* parent = nullptr);

  // Whether a portal is on the bus at all.
  bool runs() const;
  void open(const Request& request, Answer answer);

 private:
  QDBusConnection bus_;
  std::uint64_t nextToken_ = 0;
};

// Waits for one request's Response and hands it on once.
class PortalResponse final : public QObject {
  Q_OBJECT
 public:
  explicit PortalResponse(PortalFileChooser::Answer answer) : answer_(std::move(answer)) {}
  void give(std::optional<std::vector<std::filesystem::path>> paths);

 public Q_SLOTS:
  void response(uint code, const QVariantMap& results);

 private:
  PortalFileChooser::Answer answer_;
};

}  // namespace OrvaneViews
