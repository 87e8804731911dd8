// One reading of the machine's network path: whether it has a usable network
// and the interfaces that are up (loopback left out), with their kinds.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Orvane {

struct NetworkInterfaceReading {
  enum class Kind { other, wifi, cellular, wiredEthernet, loopback };
  Kind kind = Kind::other;
  std::string name;  // the system's name, e.g. "wlan0"
  bool operator==(const NetworkInterfaceReading&) const = default;
};

struct NetworkPathReading {
  bool satisfied = false;
  std::vector<NetworkInterfaceReading> interfaces;
  bool operator==(const NetworkPathReading&) const = default;
};

// "offline" when the path is not satisfied; otherwise "<kind>-<name>" per
// interface, sorted and joined with ",", so the report's order never matters.
std::string networkPathSignature(const NetworkPathReading& reading);

// The interfaces under `sysClassNet` (normally /sys/class/net) that are up,
// without the loopback: a "wireless" entry is Wi-Fi, a "wwan" device type is
// cellular, the Ethernet link type is wired Ethernet, anything else other.
std::vector<NetworkInterfaceReading> upNetworkInterfaces(const std::filesystem::path& sysClassNet);

// Something that reports readings on a thread of its own until destroyed.
class NetworkPathWatch {
 public:
  virtual ~NetworkPathWatch() = default;
};
using NetworkPathWatchFactory =
    std::function<std::unique_ptr<NetworkPathWatch>(std::function<void(NetworkPathReading)> handler)>;

// The system's path: the routing-socket monitor says when the machine goes
// on or off line, and each report lists the interfaces that are up then.
NetworkPathWatchFactory systemNetworkPathWatches();

}  // namespace Orvane
