/*
 * Turns the system monitor's network path into readings, and readings into comparable text.
 * SystemNetworkPathWatch wraps the monitor: for an online report it has networkInterfaceKind look
 * up each link in sysfs, then hands the finished reading to the handler. networkPathSignature uses
 * nothing but the reading it is given, so a caller can run it on whichever thread gets the
 * reading.
 */
#include <Orvane/server/NetworkPathReading.hpp>

#include <algorithm>
#include <fstream>
#include <system_error>

#include <sys/NetworkPathMonitor.hpp>

namespace Orvane {

namespace fs = std::filesystem;

namespace {

std::string interfaceKindName(NetworkInterfaceReading::Kind kind) {
  switch (kind) {
    case NetworkInterfaceReading::Kind::other: return "other";
    case NetworkInterfaceReading::Kind::wifi: return "wifi";
    case NetworkInterfaceReading::Kind::cellular: return "cellular";
    case NetworkInterfaceReading::Kind::wiredEthernet: return "wiredEthernet";
    case NetworkInterfaceReading::Kind::loopback: return "loopback";
  }
  return "other";
}

// The first line of a small sysfs file; empty when it cannot be read.
std::string sysfsLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Looks for a whole uevent line such as "DEVTYPE=wwan"; a file that cannot be opened yields no
// lines and so false.
bool sysfsDeviceTypeIs(const fs::path& interface, const std::string& type) {
  std::ifstream in(interface / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line == "DEVTYPE=" + type) return true;
  }
  return false;
}

class SystemNetworkPathWatch final : public NetworkPathWatch {
 public:
  explicit SystemNetworkPathWatch(std::function<void(NetworkPathReading)> handler)
      : monitor_([handler = std::move(handler)](const sys::NetworkPath& path) {
          NetworkPathReading reading;
          reading.satisfied = path.online;
          if (path.online) {
            for (const auto& name : path.links)
              reading.interfaces.push_back({networkInterfaceKind("/sys/class/net", name), name});
          }
          handler(std::move(reading));
        }) {}

 private:
  sys::NetworkPathMonitor monitor_;
};

}  // namespace

std::string networkPathSignature(const NetworkPathReading& reading) {
  if (!reading.satisfied) return "offline";
  std::vector<std::string> parts;
  for (const auto& interface : reading.interfaces)
    parts.push_back(interfaceKindName(interface.kind) + "-" + interface.name);
  // Links may be listed in any order: eth0 then wlan0 and wlan0 then eth0 both give
  // "wifi-wlan0,wiredEthernet-eth0", as "wif" sorts before "wir".
  std::ranges::sort(parts);
  std::string signature;
  for (const auto& part : parts) {
    if (!signature.empty()) signature += ',';
    signature += part;
  }
  return signature;
}

NetworkInterfaceReading::Kind networkInterfaceKind(const fs::path& sysClassNet, const std::string& name) {
  using Kind = NetworkInterfaceReading::Kind;
  constexpr const char* arphrdEther = "1";
  constexpr const char* arphrdLoopback = "772";
  // A name is one path component; anything else names no interface.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return Kind::other;
  const fs::path folder = sysClassNet / name;
  const std::string type = sysfsLine(folder / "type");
  // Passed to exists so that a failed check counts as no entry instead of throwing.
  std::error_code error;
  if (type == arphrdLoopback) return Kind::loopback;
  // Wi-Fi interfaces commonly report the Ethernet link type too, so this test has to come before
  // that one or they would be taken for wired.
  if (fs::exists(folder / "wireless", error) || fs::exists(folder / "phy80211", error)) return Kind::wifi;
  if (sysfsDeviceTypeIs(folder, "wwan")) return Kind::cellular;
  if (type == arphrdEther) return Kind::wiredEthernet;
  return Kind::other;
}

NetworkPathWatchFactory systemNetworkPathWatches() {
  return [](std::function<void(NetworkPathReading)> handler) -> std::unique_ptr<NetworkPathWatch> {
    return std::make_unique<SystemNetworkPathWatch>(std::move(handler));
  };
}

}  // namespace Orvane
