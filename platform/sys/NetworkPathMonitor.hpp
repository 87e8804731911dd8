// Follows the machine's network: online when a default route leaves through
// an interface that is up, has a carrier and is not the loopback, and which
// interfaces are up. The kernel's routing socket (rtnetlink) announces every
// change of links, addresses and routes; after each burst of announcements
// the monitor reads the links and routes afresh and reports the reading when
// it changed, on a thread of its own. Whoever receives the reading hands it
// over to its own executor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sys {

struct NetworkLink {
  int index = 0;
  bool up = false;  // administratively up and with a carrier
  bool loopback = false;
  std::string name;  // the system's name, e.g. "wlan0"
};

// One default route (IPv4 or IPv6, main table) and the interfaces it leaves
// through (several for a multipath route).
struct DefaultRoute {
  std::vector<int> interfaces;
};

bool isOnline(const std::vector<NetworkLink>& links, const std::vector<DefaultRoute>& routes);

// One reading: whether the machine is online and the names of the links
// that are up, loopback left out, sorted.
struct NetworkPath {
  bool online = false;
  std::vector<std::string> links;
  bool operator==(const NetworkPath&) const = default;
};

NetworkPath networkPath(const std::vector<NetworkLink>& links, const std::vector<DefaultRoute>& routes);

class NetworkPathMonitor {
 public:
  using Handler = std::function<void(bool online)>;
  using PathHandler = std::function<void(const NetworkPath& path)>;
  using Factory = std::function<std::unique_ptr<NetworkPathMonitor>(Handler)>;

  // Starts watching at once; the first reading is reported as soon as it is
  // taken. When the routing socket cannot be opened the monitor reports
  // nothing and `error()` says why. A `Handler` hears only of going on and
  // off line; a `PathHandler` also of a link that comes up or goes down.
  explicit NetworkPathMonitor(Handler handler);
  explicit NetworkPathMonitor(PathHandler handler);
  ~NetworkPathMonitor();
  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  const std::string& error() const { return error_; }

  // Makes real monitors.
  static Factory factory();

 private:
  void run();

  void open();

  PathHandler handler_;
  std::string error_;
  int events_ = -1;  // subscribed routing socket
  int wake_ = -1;    // eventfd that ends the thread
  std::thread thread_;
};

}  // namespace sys
