// One running instance per user. The first process takes an exclusive lock
// on a file in $XDG_RUNTIME_DIR/orvane (the state folder when there is no
// runtime folder; folder mode 0700) and listens on a local socket beside it.
// A later process that cannot take the lock hands its request to the first
// as one JSON line and ends without opening any store. A socket left behind by
// a killed instance is replaced, because its lock was released with it.
//
// The channel trusts nobody but the user: a connection whose peer runs as
// another user is closed unread, and a line longer than 64 KiB or not of the
// expected shape is dropped and its connection closed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLocalServer;

namespace OrvaneApp {

// What a later process hands over: its arguments and the desktop's
// activation token (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID) that lets the
// running instance take the focus.
struct InstanceRequest {
  std::vector<std::string> arguments;
  std::optional<std::string> activationToken;

  bool operator==(const InstanceRequest&) const = default;

  // The request as one JSON line (with its newline).
  std::string line() const;
  // The request of a line; nothing unless it is a JSON object whose
  // "arguments" is a list of texts and whose "activation", when present, is
  // a text.
  static std::optional<InstanceRequest> parse(std::string_view line);
  // This process's arguments with the token found in its environment.
  static InstanceRequest fromEnvironment(std::vector<std::string> arguments);
};

class SingleInstance {
 public:
  // Sends one line back to the later process and closes the connection; a
  // request left unanswered is closed when the receiver returns without
  // keeping the function.
  using Answer = std::function<void(const std::string& line)>;
  using Received = std::function<void(InstanceRequest request, Answer answer)>;

  static constexpr std::size_t maxLineBytes = 64 * 1024;

  explicit SingleInstance(std::filesystem::path folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The folder of the lock and the socket for this user's session.
  static std::filesystem::path defaultFolder();

  // True when this process now holds the lock (it is the first instance).
  bool acquire();
  // The first instance: listens, and calls `received` on the GUI thread with
  // each later process's request.
  bool listen(Received received);
  // A later process: hands the request over; false when the first instance
  // could not be reached.
  bool forward(const InstanceRequest& request) const;
  // The same, then waits for the first instance's answer line (without its
  // newline); nothing when it could not be reached or closed without one.
  std::optional<std::string> ask(const InstanceRequest& request) const;

  std::filesystem::path socketPath() const { return folder_ / "orvane.socket"; }

 private:
  std::filesystem::path folder_;
  int lockFile_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace OrvaneApp
