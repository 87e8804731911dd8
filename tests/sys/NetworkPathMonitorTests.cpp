/*
 * Checks how links and default routes are turned into an online answer, first on made-up readings
 * and then on live interfaces. The live tests run in a network namespace of their own, where `ip`
 * commands change the network and the monitor's callback reports the result. The callback puts
 * each report in a queue guarded by a mutex, and the test takes them out with a time limit. Where
 * the machine lacks the command or the rights, the live tests are skipped and do not fail.
 */
#include <sys/NetworkPathMonitor.hpp>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using sys::DefaultRoute;
using sys::NetworkLink;

TEST(NetworkReadings, OnlineNeedsADefaultRouteThroughAnUsableInterface) {
  // The fields are the index, whether the link is up, whether it is the loopback, and the name.
  // Routes below refer to links by index: {{{3, 2}}} is one route with two paths, {{{3}}, {{2}}}
  // is two routes with one path each.
  const NetworkLink loopback{1, true, true, "lo"};
  const NetworkLink wired{2, true, false, "eth0"};
  const NetworkLink unplugged{3, false, false, "eth1"};
  struct Case {
    const char* name;
    std::vector<NetworkLink> links;
    std::vector<DefaultRoute> routes;
    bool online;
  };
  const Case cases[] = {
      {"nothing", {}, {}, false},
      {"an interface without a route", {loopback, wired}, {}, false},
      {"a route through the interface", {loopback, wired}, {{{2}}}, true},
      {"a route through an unplugged interface", {unplugged}, {{{3}}}, false},
      {"a route through the loopback", {loopback}, {{{1}}}, false},
      {"a route through an unknown interface", {wired}, {{{9}}}, false},
      {"one usable path of a multipath route", {unplugged, wired}, {{{3, 2}}}, true},
      {"a second route usable", {unplugged, wired}, {{{3}}, {{2}}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::isOnline(c.links, c.routes), c.online) << c.name;
}

TEST(NetworkReadings, APathNamesTheLinksThatAreUpWithoutTheLoopback) {
  const std::vector<NetworkLink> links{{1, true, true, "lo"},
                                       {3, true, false, "wlan0"},
                                       {2, true, false, "eth0"},
                                       {4, false, false, "eth1"},
                                       {5, true, false, ""}};
  // Names come back sorted and not in the order of the links: wlan0 stands before eth0 in the
  // input. The loopback, eth1, which is down, and the link without a name are left out.
  EXPECT_EQ(sys::networkPath(links, {{{3}}}), (sys::NetworkPath{true, {"eth0", "wlan0"}}));
  EXPECT_EQ(sys::networkPath(links, {}), (sys::NetworkPath{false, {"eth0", "wlan0"}}))
      << "links are named offline too, so the reading changes when one comes or goes";
  EXPECT_EQ(sys::networkPath({}, {}), sys::NetworkPath{});
}

class RecordedReadings {
 public:
  void add(bool online) {
    std::lock_guard lock(mutex_);
    readings_.push_back(online);
    changed_.notify_all();
  }
  // Takes the oldest reading, waiting for one if the queue is empty; nullopt means that none came
  // in time. A reading is handed out once, so successive calls check the exact sequence of
  // reports.
  std::optional<bool> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return !readings_.empty(); })) return std::nullopt;
    const bool online = readings_.front();
    readings_.pop_front();
    return online;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<bool> readings_;
};

// True when the command exits with 0. The shell is started from the calling thread and so works in
// that thread's network namespace.
bool runIp(const std::string& arguments) { return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0; }

// Runs `body` on a thread that entered a network namespace of its own (the
// monitor's thread and the `ip` commands it starts inherit it), so the
// machine's own network is never touched. Returns why it was skipped.
std::string inPrivateNetworkNamespace(const std::function<void(std::string& skipped)>& body) {
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) return "no ip command";
  std::string skipped;
  // unshare moves only the calling thread to the new namespace, so a separate thread leaves the
  // rest of the process where it was. It is joined at once, so `skipped` and `body` outlive it.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = "cannot make a network namespace here";
      return;
    }
    body(skipped);
  }).join();
  return skipped;
}

TEST(NetworkPathMonitor, FollowsAVethPairInAPrivateNamespace) {
  const auto skipped = inPrivateNetworkNamespace([](std::string& skip) {
    // Declared before the monitor, so that it is destroyed after the monitor whose callback adds
    // to it.
    RecordedReadings readings;
    sys::NetworkPathMonitor monitor([&](bool online) { readings.add(online); });
    ASSERT_EQ(monitor.error(), "");
    EXPECT_EQ(readings.next(), false) << "a fresh namespace has only a loopback that is down";

    if (!runIp("link add npm0 type veth peer name npm1")) {
      skip = "cannot make a veth pair here";
      return;
    }
    ASSERT_TRUE(runIp("link set npm1 up") && runIp("link set npm0 up"));
    ASSERT_TRUE(runIp("addr add 10.77.0.2/24 dev npm0"));
    ASSERT_TRUE(runIp("route add default via 10.77.0.1 dev npm0"));
    EXPECT_EQ(readings.next(), true);

    // Lowering the peer takes npm0's carrier but leaves the default route in place, so raising
    // npm1 again is enough to be online.
    ASSERT_TRUE(runIp("link set npm1 down"));
    EXPECT_EQ(readings.next(), false) << "the carrier went away";
    ASSERT_TRUE(runIp("link set npm1 up"));
    EXPECT_EQ(readings.next(), true);

    ASSERT_TRUE(runIp("route del default"));
    EXPECT_EQ(readings.next(), false) << "no default route";
    ASSERT_TRUE(runIp("link set lo up") && runIp("route add default dev lo"));
    ASSERT_TRUE(runIp("addr add 10.78.0.2/24 dev npm0"));
    // Passes only after the full 300 ms without a reading: the new route and address change the
    // network, but not the answer.
    EXPECT_EQ(readings.next(std::chrono::milliseconds(300)), std::nullopt)
        << "a route through the loopback is no network, and no change is reported twice";
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

class RecordedPaths {
 public:
  void add(const sys::NetworkPath& path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
    changed_.notify_all();
  }
  // The first reading that passes `wanted`, dropping those before it: links
  // come up one after another, each a reading of its own.
  std::optional<sys::NetworkPath> until(const std::function<bool(const sys::NetworkPath&)>& wanted) {
    std::unique_lock lock(mutex_);
    // One deadline covers the whole search, so a run of unwanted readings does not extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      while (!paths_.empty()) {
        auto path = paths_.front();
        paths_.pop_front();
        if (wanted(path)) return path;
      }
      // A reading that arrives just as the wait times out is still looked at: the search gives up
      // only with the queue empty.
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && paths_.empty()) return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<sys::NetworkPath> paths_;
};

// While online, a link that comes up or goes away is reported with the
// links' names, so that a change of network on a second interface is seen.
TEST(NetworkPathMonitor, ReportsLinksComingAndGoingWhileOnline) {
  const auto skipped = inPrivateNetworkNamespace([](std::string& skip) {
    RecordedPaths paths;
    sys::NetworkPathMonitor monitor([&](const sys::NetworkPath& path) { paths.add(path); });
    ASSERT_EQ(monitor.error(), "");
    // Takes the first reading whatever it says; it must equal the default value, offline and with
    // no links.
    EXPECT_EQ(paths.until([](auto&) { return true; }), sys::NetworkPath{});
    if (!runIp("link add npl0 type veth peer name npl1")) {
      skip = "cannot make a veth pair here";
      return;
    }
    ASSERT_TRUE(runIp("link set npl1 up") && runIp("link set npl0 up"));
    ASSERT_TRUE(runIp("addr add 10.79.0.2/24 dev npl0") && runIp("route add default via 10.79.0.1 dev npl0"));
    const std::vector<std::string> first{"npl0", "npl1"};
    // Both ends of the pair are in this namespace, so both are named. Readings from the steps
    // before, with one link or without the route, are dropped by until().
    EXPECT_TRUE(paths.until([&](auto& p) { return p.online && p.links == first; }));

    ASSERT_TRUE(runIp("link add npl2 type veth peer name npl3"));
    ASSERT_TRUE(runIp("link set npl3 up") && runIp("link set npl2 up"));
    const std::vector<std::string> both{"npl0", "npl1", "npl2", "npl3"};
    EXPECT_TRUE(paths.until([&](auto& p) { return p.online && p.links == both; })) << "a link added while online";

    // Deleting one end of a veth pair removes the other as well, so npl3 goes too and the names
    // are those of the first pair again.
    ASSERT_TRUE(runIp("link del npl2"));
    EXPECT_TRUE(paths.until([&](auto& p) { return p.links == first; })) << "a link removed while online";
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
