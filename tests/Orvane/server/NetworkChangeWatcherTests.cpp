// The network warning's rule with scripted path readings, and the reading of
// interface kinds from a made-up sysfs tree.
#include <Orvane/server/NetworkChangeWatcher.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <utility>

#include <conc/MainExecutor.hpp>

#include <Orvane/state/AppNotifications.hpp>

#include "support/TempDirectory.hpp"

using namespace Orvane;
namespace fs = std::filesystem;

namespace {

// Remembers each watch's handler so the test can feed readings.
struct ScriptedPathWatches {
  // An empty watch: destroying it doesn't silence its handler, which stays in the list. That lets
  // a test deliver a reading from a watch that was already dropped.
  struct Watch : NetworkPathWatch {};
  std::vector<std::function<void(NetworkPathReading)>> handlers;
  NetworkPathWatchFactory factory() {
    // The closure keeps a pointer to this object, so it must stay in place as long as the watcher
    // may ask for another watch.
    return [this](std::function<void(NetworkPathReading)> handler) -> std::unique_ptr<NetworkPathWatch> {
      handlers.push_back(std::move(handler));
      return std::make_unique<Watch>();
    };
  }
};

// Replaces what it shows by identifier, as the desktop's service does.
struct ReplacingPoster : NotificationPoster {
  // Two records of the same posts: this one keeps each of them in order, while the map keeps the
  // latest per identifier, as a user would see it.
  std::vector<UserNotification> posted;
  std::map<std::string, UserNotification> shown;
  bool canPost() const override { return true; }
  void post(const UserNotification& n) override {
    posted.push_back(n);
    shown[n.identifier] = n;
  }
};

NetworkPathReading onlineWith(std::vector<NetworkInterfaceReading> interfaces) { return {true, std::move(interfaces)}; }
const NetworkInterfaceReading wifiEn0{NetworkInterfaceReading::Kind::wifi, "en0"};
const NetworkInterfaceReading wiredEth0{NetworkInterfaceReading::Kind::wiredEthernet, "eth0"};

// The order of members matters: the watcher is built from main and the watches, so it comes last
// and is destroyed first.
struct WatcherFixture {
  conc::MainExecutor main;
  ScriptedPathWatches watches;
  std::shared_ptr<ReplacingPoster> poster = std::make_shared<ReplacingPoster>();
  std::unique_ptr<NetworkChangeWatcher> watcher = std::make_unique<NetworkChangeWatcher>(main, watches.factory());
  WatcherFixture() { watcher->poster = poster; }
  // Needs an earlier setActive(true), which makes the watch whose handler is called. Draining main
  // afterwards lets whatever the reading caused happen before the test looks.
  void feed(const NetworkPathReading& reading) {
    watches.handlers.back()(reading);
    main.runUntilIdle();
  }
};

}  // namespace

TEST(NetworkChangeWatcher, SignaturesNameSortedInterfaces) {
  // Offline wins over the interfaces listed with it. Online with no interfaces gives an empty
  // signature, which is a different value.
  EXPECT_EQ(networkPathSignature({false, {wifiEn0}}), "offline");
  EXPECT_EQ(networkPathSignature(onlineWith({})), "");
  EXPECT_EQ(networkPathSignature(onlineWith({wifiEn0, wiredEth0})),
            networkPathSignature(onlineWith({wiredEth0, wifiEn0})));
  // The kind is part of the signature, so the same name with another kind counts as another
  // network.
  EXPECT_NE(networkPathSignature(onlineWith({wifiEn0})),
            networkPathSignature(onlineWith({{NetworkInterfaceReading::Kind::other, "en0"}})));
}

TEST(NetworkChangeWatcher, WarnsOnceForEachNewNetwork) {
  WatcherFixture f;
  f.watcher->setActive(true);
  f.watcher->setActive(true);
  ASSERT_EQ(f.watches.handlers.size(), 1u);  // one watch for two switches

  f.feed(onlineWith({wifiEn0}));  // the first reading only records
  EXPECT_TRUE(f.poster->posted.empty());
  EXPECT_EQ(f.watcher->lastSignature(), networkPathSignature(onlineWith({wifiEn0})));
  f.feed({false, {}});
  EXPECT_TRUE(f.poster->posted.empty());
  // The same Wi-Fi as at the start, but the last signature was "offline". The change back online
  // is therefore a join and warns, while the change to offline only got recorded.
  f.feed(onlineWith({wifiEn0}));
  EXPECT_EQ(f.poster->posted.size(), 1u);
  // An unchanged signature adds no warning. Adding eth0 in the next reading changes it, which
  // makes two, and the swapped order after that changes nothing.
  f.feed(onlineWith({wifiEn0}));
  f.feed(onlineWith({wifiEn0, wiredEth0}));
  EXPECT_EQ(f.poster->posted.size(), 2u);
  f.feed(onlineWith({wiredEth0, wifiEn0}));
  EXPECT_EQ(f.poster->posted.size(), 2u);
  f.feed(onlineWith({}));  // a satisfied path without interfaces is a network too
  ASSERT_EQ(f.poster->posted.size(), 3u);

  const auto& warning = f.poster->posted.back();
  EXPECT_EQ(warning.identifier, "orvane.network-change");
  EXPECT_EQ(warning.title, "Orvane's API server is reachable on this network");
  EXPECT_EQ(warning.body,
            "Your computer joined a different network. Devices on it can reach the server with an API key. Turn off "
            "\"Allow other devices\" in Settings \u2192 Developer if you don't want that.");
  EXPECT_EQ(f.poster->shown.size(), 1u);  // each warning replaced the one before
}

TEST(NetworkChangeWatcher, SwitchingOffForgetsAndLateReadingsDoNothing) {
  WatcherFixture f;
  f.watcher->setActive(true);
  f.feed(onlineWith({wifiEn0}));
  // A copy is kept because the next watch puts its own handler at the back of the list.
  auto firstHandler = f.watches.handlers.back();
  f.watcher->setActive(false);
  EXPECT_FALSE(f.watcher->lastSignature());
  f.watcher->setActive(true);
  ASSERT_EQ(f.watches.handlers.size(), 2u);
  f.feed(onlineWith({wiredEth0}));  // the first reading after switching on again
  EXPECT_TRUE(f.poster->posted.empty());
  // The watcher is active again with eth0 as its last signature. If this empty signature were
  // accepted, it would differ and warn, so a reading has to belong to the current watch.
  firstHandler(onlineWith({}));  // the earlier watch's reading
  f.main.runUntilIdle();
  EXPECT_TRUE(f.poster->posted.empty());

  auto handler = f.watches.handlers.back();
  f.watcher.reset();
  // The watcher is gone but its handler can still be called, so the handler mustn't reach into the
  // destroyed object.
  handler(onlineWith({wifiEn0}));
  f.main.runUntilIdle();
  EXPECT_TRUE(f.poster->posted.empty());
}

TEST(NetworkChangeWatcher, InterfaceKindsComeFromSysfs) {
  TestSupport::TempDirectory folder;
  // Builds one interface as a folder with a "type" file, the layout Linux uses under
  // /sys/class/net. Wi-Fi gets a "wireless" folder in addition, mobile broadband a "uevent" file
  // with its device type.
  const auto make = [&](const std::string& name, const std::string& type, const std::string& extra = {}) {
    const auto dir = folder.path() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "type") << type << "\n";
    if (extra == "wireless") fs::create_directories(dir / "wireless");
    if (extra == "wwan") std::ofstream(dir / "uevent") << "INTERFACE=" << name << "\nDEVTYPE=wwan\n";
  };
  make("lo", "772");
  make("wlan0", "1", "wireless");
  make("wwan0", "519", "wwan");
  make("eth0", "1");
  make("tun0", "65534");
  using Kind = NetworkInterfaceReading::Kind;
  // wlan0 and eth0 share type 1, so the "wireless" folder decides between them. The last name
  // would lead to the wlan0 folder if it were followed as a path. Getting "other" and not Wi-Fi
  // shows that a name with path parts is refused.
  const std::pair<const char*, Kind> cases[] = {
      {"lo", Kind::loopback}, {"wlan0", Kind::wifi},    {"wwan0", Kind::cellular}, {"eth0", Kind::wiredEthernet},
      {"tun0", Kind::other},  {"missing", Kind::other}, {"..", Kind::other},       {"eth0/../wlan0", Kind::other},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(networkInterfaceKind(folder.path(), name), kind) << name;
}
