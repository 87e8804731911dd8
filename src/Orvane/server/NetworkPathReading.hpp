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

// The kind of the interface `name` from its entry under `sysClassNet`
// (normally /sys/class/net): a "wireless" entry is Wi-Fi, a "wwan" device
// type is cellular, the Ethernet link type is wired Ethernet, the loopback
// type is the loopback, anything else (a missing entry too) other.
NetworkInterfaceReading::Kind networkInterfaceKind(const std::filesystem::path& sysClassNet, const std::string& name);

// Something that reports readings on a thread of its own until destroyed.
class NetworkPathWatch {
 public:
  virtual ~NetworkPathWatch() = default;
};
using NetworkPathWatchFactory =
    std::function<std::unique_ptr<NetworkPathWatch>(std::function<void(NetworkPathReading)> handler)>;

// The system's path: the routing-socket monitor reports going on or off line
// and links coming up or going down; each report lists the interfaces that
// are up then (loopback left out), with their kinds from sysfs.
NetworkPathWatchFactory systemNetworkPathWatches();

}  // namespace Orvane
