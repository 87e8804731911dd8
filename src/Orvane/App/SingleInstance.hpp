// One running instance per user. The first process takes an exclusive lock
// on a file in $XDG_RUNTIME_DIR/orvane (the state folder when there is no
// runtime folder; folder mode 0700) and listens on a local socket beside it.
// A later process that cannot take the lock hands its arguments to the first
// as one JSON line and ends without opening any store. A socket left behind by
// a killed instance is replaced, because its lock was released with it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;

namespace OrvaneApp {

class SingleInstance {
 public:
  using Received = std::function<void(std::vector<std::string> arguments)>;

  explicit SingleInstance(std::filesystem::path folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The folder of the lock and the socket for this user's session.
  static std::filesystem::path defaultFolder();

  // True when this process now holds the lock (it is the first instance).
  bool acquire();
  // The first instance: listens, and calls `received` on the GUI thread with
  // each later process's arguments.
  bool listen(Received received);
  // A later process: hands the arguments over; false when the first
  // instance could not be reached.
  bool forward(const std::vector<std::string>& arguments) const;

  std::filesystem::path socketPath() const { return folder_ / "orvane.socket"; }

 private:
  std::filesystem::path folder_;
  int lockFile_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace OrvaneApp
