#include <Orvane/App/SingleInstance.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/Folders.hpp>

namespace OrvaneApp {

namespace {

// Longest argument line a later process may send; more is dropped.
constexpr qint64 maxLineBytes = 64 * 1024;

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path folder) : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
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
  lockFile_ = ::open((folder_ / "orvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFile_ < 0) return false;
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
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, received] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > maxLineBytes) socket->abort();
          return;
        }
        const QByteArray line = socket->readLine(maxLineBytes);
        socket->disconnectFromServer();
        const auto document = QJsonDocument::fromJson(line);
        if (!document.isObject()) return;
        std::vector<std::string> arguments;
        for (const auto& value : document.object().value("arguments").toArray()) {
          if (value.isString()) arguments.push_back(value.toString().toStdString());
        }
        received(std::move(arguments));
      });
    }
  });
  return true;
}

bool SingleInstance::forward(const std::vector<std::string>& arguments) const {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socketPath().string()));
  if (!socket.waitForConnected(1000)) return false;
  QJsonArray list;
  for (const auto& argument : arguments) list.append(QString::fromStdString(argument));
  QByteArray line = QJsonDocument(QJsonObject{{"arguments", list}}).toJson(QJsonDocument::Compact);
  line.append('\n');
  socket.write(line);
  if (!socket.waitForBytesWritten(1000)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(500);
  return true;
}

}  // namespace OrvaneApp
