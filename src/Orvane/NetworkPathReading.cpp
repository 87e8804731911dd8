/*
 * Reads the state of the machine's network interfaces from sysfs and turns it into readings and a
 * text that can be compared. The watch object owns the path monitor; on each report its callback
 * builds a fresh reading, scans /sys/class/net only when online, and moves the result into the
 * handler. The signature is worked out separately from a finished reading, so it touches neither
 * the disk nor the monitor.
 */
#include <Orvane/NetworkPathReading.hpp>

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
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "other";
}

// The first line of a small sysfs file; empty when it cannot be read.
std::string sysfsLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

bool sysfsDeviceTypeIs(const fs::path& interface, const std::string& type) {
  std::ifstream in(interface / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    // The whole line must match, so "wwan" is found only as "DEVTYPE=wwan". A file that cannot be
    // opened yields no lines and gives false.
    if (line == "DEVTYPE=" + type) return true;
  }
  return false;
}

class SystemNetworkPathWatch final : public NetworkPathWatch {
 public:
  explicit SystemNetworkPathWatch(std::function<void(NetworkPathReading)> handler)
      : monitor_([handler = std::move(handler)](bool online) {
          NetworkPathReading reading;
          reading.satisfied = online;
          // An offline reading keeps an empty list, whatever the folder would show.
          if (online) reading.interfaces = upNetworkInterfaces("/sys/class/net");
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
  // With wlan0 and eth0 up the result is "wifi-wlan0,wiredEthernet-eth0" in either order of
  // listing. An online reading without interfaces gives an empty text, which stays distinct from
  // "offline".
  std::ranges::sort(parts);
  std::string signature;
  for (const auto& part : parts) {
    if (!signature.empty()) signature += ',';
    signature += part;
  }
  return signature;
}

std::vector<NetworkInterfaceReading> upNetworkInterfaces(const fs::path& sysClassNet) {
  constexpr const char* arphrdEther = "1";
  constexpr const char* arphrdLoopback = "772";
  std::vector<NetworkInterfaceReading> result;
  std::error_code error;
  // With the error code passed in, a folder that cannot be opened gives an empty result instead of
  // an exception.
  for (const auto& entry : fs::directory_iterator(sysClassNet, error)) {
    const fs::path folder = entry.path();
    const std::string type = sysfsLine(folder / "type");
    // Loopback is recognised by its link type, not its name. The state must be exactly "up": an
    // unreadable file or a state such as "unknown" leaves the interface out.
    if (type == arphrdLoopback || sysfsLine(folder / "operstate") != "up") continue;
    NetworkInterfaceReading interface;
    interface.name = folder.filename().string();
    // Tested before the link type because Wi-Fi devices on Linux commonly report the Ethernet type
    // as well; in the reverse order they would be listed as wired.
    if (fs::exists(folder / "wireless", error) || fs::exists(folder / "phy80211", error)) {
      interface.kind = NetworkInterfaceReading::Kind::wifi;
    } else if (sysfsDeviceTypeIs(folder, "wwan")) {
      interface.kind = NetworkInterfaceReading::Kind::cellular;
    } else if (type == arphrdEther) {
      interface.kind = NetworkInterfaceReading::Kind::wiredEthernet;
    }
    result.push_back(std::move(interface));
  }
  return result;
}

NetworkPathWatchFactory systemNetworkPathWatches() {
  return [](std::function<void(NetworkPathReading)> handler) -> std::unique_ptr<NetworkPathWatch> {
    return std::make_unique<SystemNetworkPathWatch>(std::move(handler));
  };
}

}  // namespace Orvane
