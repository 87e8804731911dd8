/*
 * Lets one process per user folder be the running instance and carries later starts to it. acquire
 * takes a file lock; the process that gets it calls listen, and another one uses forward, or ask
 * when it wants an answer. Each connection carries one request as a line of JSON and at most one
 * line back. The lock decides who is the instance, and the socket only carries messages, so
 * acquire must succeed before listen.
 */
#include <Orvane/App/SingleInstance.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <sys/Folders.hpp>

namespace OrvaneApp {

namespace {

// True when the process at the other end of the socket runs as this user.
bool peerIsThisUser(const QLocalSocket& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  const auto descriptor = static_cast<int>(socket.socketDescriptor());
  // The kernel records these credentials, so the other process cannot choose them. If they cannot
  // be read, the peer counts as a stranger.
  if (descriptor < 0 || ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

void closeUnread(QLocalSocket* socket) {
  socket->abort();
  socket->deleteLater();
}

}  // namespace

std::string InstanceRequest::line() const {
  QJsonArray list;
  for (const auto& argument : arguments) list.append(QString::fromStdString(argument));
  QJsonObject object{{"arguments", list}};
  if (activationToken) object.insert("activation", QString::fromStdString(*activationToken));
  // Compact JSON escapes line breaks inside arguments, so the only raw one is the terminator added
  // here.
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

std::optional<InstanceRequest> InstanceRequest::parse(std::string_view line) {
  const auto document = QJsonDocument::fromJson(QByteArray(line.data(), static_cast<qsizetype>(line.size())));
  if (!document.isObject()) return std::nullopt;
  const auto object = document.object();
  const auto arguments = object.value("arguments");
  if (!arguments.isArray()) return std::nullopt;
  InstanceRequest request;
  for (const auto& value : arguments.toArray()) {
    if (!value.isString()) return std::nullopt;
    request.arguments.push_back(value.toString().toStdString());
  }
  // The token may be absent, but one that is not a string refuses the whole request, just as an
  // argument of another type does.
  if (object.contains("activation")) {
    const auto token = object.value("activation");
    if (!token.isString()) return std::nullopt;
    request.activationToken = token.toString().toStdString();
  }
  return request;
}

InstanceRequest InstanceRequest::fromEnvironment(std::vector<std::string> arguments) {
  InstanceRequest request{std::move(arguments), std::nullopt};
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    // The first variable with a value wins. An empty XDG_ACTIVATION_TOKEN counts as unset, so
    // DESKTOP_STARTUP_ID is still tried.
    if (const char* token = std::getenv(name); token && *token) {
      request.activationToken = token;
      break;
    }
  }
  return request;
}

SingleInstance::SingleInstance(std::filesystem::path folder) : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
  // Closing the server removes its socket file. This comes before the lock is released, or it
  // could delete the socket of a new instance that had just taken over.
  if (server_) server_->close();
  if (lockFile_ >= 0) ::close(lockFile_);
}

std::filesystem::path SingleInstance::defaultFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    return std::filesystem::path(runtime) / "orvane";
  }
  return sys::Folders::fromEnvironment().state;
}

bool SingleInstance::acquire() {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  // Only the user may reach the lock and the socket.
  ::chmod(folder_.c_str(), 0700);
  // The lock lasts as long as this descriptor is open, and the kernel drops it even after a crash,
  // so a leftover file blocks nobody. O_CLOEXEC keeps started programs from inheriting it.
  lockFile_ = ::open((folder_ / "orvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFile_ < 0) return false;
  // LOCK_NB makes a second start return at once instead of waiting for the first to end. False
  // also comes back above when the lock file cannot be opened.
  if (::flock(lockFile_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFile_);
    lockFile_ = -1;
    return false;
  }
  return true;
}

bool SingleInstance::listen(Received received) {
  // The lock is ours, so a socket file there is a dead instance's.
  QLocalServer::removeServer(QString::fromStdString(socketPath().string()));
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(QString::fromStdString(socketPath().string()))) return false;
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this, received] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      // Another user's process is not read at all, whatever reached the socket.
      if (!peerIsThisUser(*socket)) {
        closeUnread(socket);
        continue;
      }
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      auto connection = std::make_shared<QMetaObject::Connection>();
      *connection = QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, received, connection] {
        // readyRead may come with only part of a line. The handler then waits for more, unless the
        // unfinished line is already over the limit.
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > static_cast<qint64>(maxLineBytes)) closeUnread(socket);
          return;
        }
        // One request per connection: later bytes are not read.
        QObject::disconnect(*connection);
        // The limit leaves room for the line break and one byte more. A line of exactly
        // maxLineBytes plus its break passes, and a longer one shows itself by filling the extra
        // byte.
        const QByteArray line = socket->readLine(static_cast<qint64>(maxLineBytes) + 2);
        if (line.size() > static_cast<qsizetype>(maxLineBytes) + 1) {
          closeUnread(socket);
          return;
        }
        auto request = InstanceRequest::parse(std::string_view(line.constData(), line.size()));
        if (!request) {
          closeUnread(socket);
          return;
        }
        // The answer may come long after this handler, when the client has gone. The shared
        // QPointer turns null with the socket, so a late answer is dropped.
        auto target = std::make_shared<QPointer<QLocalSocket>>(socket);
        received(std::move(*request), [target](const std::string& answer) {
          QLocalSocket* open = target->data();
          if (!open || open->state() != QLocalSocket::ConnectedState) return;
          open->write(QByteArray::fromStdString(answer + "\n"));
          open->flush();
          open->disconnectFromServer();
          // Clearing the pointer makes a second call of the answer function do nothing.
          target->clear();
        });
        // Nobody kept the answer: the request needs none.
        if (target.use_count() == 1 && *target) (*target)->disconnectFromServer();
      });
    }
  });
  return true;
}

namespace {

bool send(QLocalSocket& socket, const std::filesystem::path& path, const InstanceRequest& request) {
  socket.connectToServer(QString::fromStdString(path.string()));
  // Each wait is limited to a second, so an instance that does not respond cannot hold up this
  // start for long.
  if (!socket.waitForConnected(1000)) return false;
  socket.write(QByteArray::fromStdString(request.line()));
  return socket.waitForBytesWritten(1000);
}

}  // namespace

bool SingleInstance::forward(const InstanceRequest& request) const {
  QLocalSocket socket;
  if (!send(socket, socketPath(), request)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(500);
  return true;
}

std::optional<std::string> SingleInstance::ask(const InstanceRequest& request) const {
  QLocalSocket socket;
  if (!send(socket, socketPath(), request)) return std::nullopt;
  // An answer may wait for a model to load and a whole reply to stream.
  QByteArray received;
  while (!received.contains('\n')) {
    // The instance closed the connection and nothing is left to read, so no more of the answer can
    // come.
    if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0) break;
    // The second only limits one wait, not the whole answer: the loop goes on while the connection
    // stands.
    if (socket.bytesAvailable() == 0) socket.waitForReadyRead(1000);
    received += socket.readAll();
    if (received.size() > static_cast<qsizetype>(16 * maxLineBytes)) return std::nullopt;
  }
  const auto end = received.indexOf('\n');
  // Without a line break the answer was cut off, so it is not passed on as a whole one.
  if (end < 0) return std::nullopt;
  return received.left(end).toStdString();
}

}  // namespace OrvaneApp
