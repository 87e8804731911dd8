/*
 * Watches the kernel's routing socket from a thread and reports the network state when it differs
 * from the last report. The announcements are never parsed: they only wake run, which throws them
 * away and has takeReading ask for all links and routes over a separate socket. networkPath boils
 * that reading down to a value that can be compared. An event descriptor ends the thread when the
 * monitor is destroyed. Handlers are called on that thread.
 */
#include <sys/NetworkPathMonitor.hpp>

#include <sys/FileDescriptor.hpp>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace sys {

// A route counts through any one of its interfaces. An index with no matching link in the list
// counts as unusable, so a route alone does not make the machine online.
bool isOnline(const std::vector<NetworkLink>& links, const std::vector<DefaultRoute>& routes) {
  const auto usable = [&](int index) {
    return std::any_of(links.begin(), links.end(),
                       [&](const NetworkLink& link) { return link.index == index && link.up && !link.loopback; });
  };
  return std::any_of(routes.begin(), routes.end(), [&](const DefaultRoute& route) {
    return std::any_of(route.interfaces.begin(), route.interfaces.end(), usable);
  });
}

NetworkPath networkPath(const std::vector<NetworkLink>& links, const std::vector<DefaultRoute>& routes) {
  NetworkPath path;
  path.online = isOnline(links, routes);
  for (const auto& link : links)
    if (link.up && !link.loopback && !link.name.empty()) path.links.push_back(link.name);
  // Sorting puts equal names side by side for std::unique, and keeps a mere change in the kernel's
  // order from looking like a new state to run.
  std::sort(path.links.begin(), path.links.end());
  path.links.erase(std::unique(path.links.begin(), path.links.end()), path.links.end());
  return path;
}

namespace {

struct Reading {
  std::vector<NetworkLink> links;
  std::vector<DefaultRoute> routes;
};

void readLink(const nlmsghdr* header, Reading& reading) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  const unsigned flags = info->ifi_flags;
  // IFF_UP alone only says the interface was switched on; IFF_RUNNING adds that it is operational,
  // so an unplugged cable counts as down.
  NetworkLink link{
      info->ifi_index, (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0, (flags & IFF_LOOPBACK) != 0, {}};
  int length = static_cast<int>(IFLA_PAYLOAD(header));
  for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type != IFLA_IFNAME) continue;
    const auto* text = static_cast<const char*>(RTA_DATA(attribute));
    // strnlen keeps to the attribute's payload even if no terminating zero is in it.
    link.name.assign(text, strnlen(text, RTA_PAYLOAD(attribute)));
  }
  reading.links.push_back(std::move(link));
}

void readRoute(const nlmsghdr* header, Reading& reading) {
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
  // A destination length of 0 bits matches every address, which makes this a default route. Other
  // types, such as unreachable or blackhole routes, carry no traffic out and are passed over.
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  std::uint32_t table = route->rtm_table;
  DefaultRoute found;
  int length = static_cast<int>(RTM_PAYLOAD(header));
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    const auto size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == RTA_TABLE && size >= sizeof(std::uint32_t)) {
      // rtm_table has only 8 bits, so a larger table number comes in this attribute, which
      // replaces the value taken from the header.
      std::memcpy(&table, RTA_DATA(attribute), sizeof table);
    } else if (attribute->rta_type == RTA_OIF && size >= sizeof(int)) {
      int index = 0;
      std::memcpy(&index, RTA_DATA(attribute), sizeof index);
      found.interfaces.push_back(index);
    } else if (attribute->rta_type == RTA_MULTIPATH) {
      const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
      auto left = static_cast<std::size_t>(size);
      // Each hop's length covers its own attributes and must be at least the bare structure, so a
      // length of 0 cannot loop forever. With two hops of 16 bytes in 32, the first step leaves 16
      // and the second, being no less than that, ends the walk.
      while (left >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left) {
        found.interfaces.push_back(hop->rtnh_ifindex);
        const auto step = static_cast<std::size_t>(RTNH_ALIGN(hop->rtnh_len));
        if (step >= left) break;
        left -= step;
        hop = reinterpret_cast<const rtnexthop*>(reinterpret_cast<const char*>(hop) + step);
      }
    }
  }
  if (table == RT_TABLE_MAIN && !found.interfaces.empty()) reading.routes.push_back(std::move(found));
}

// Asks the kernel for every link or every route and collects the answer.
// False when the socket fails or the dump was interrupted by a change.
bool dump(int fd, std::uint16_t type, std::uint32_t sequence, Reading& reading) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.body.rtgen_family = AF_UNSPEC;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return false;

  // Static and per thread, so that 64 KiB do not weigh on the stack. The records are parsed in
  // place, hence the alignment.
  alignas(nlmsghdr) static thread_local char buffer[64 * 1024];
  for (;;) {
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (received == 0) return false;
    int length = static_cast<int>(received);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      // Both dumps of a reading share one socket; the sequence number ties an answer to its
      // request.
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_flags & NLM_F_DUMP_INTR) return false;
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_type == RTM_NEWLINK) readLink(header, reading);
      if (header->nlmsg_type == RTM_NEWROUTE) readRoute(header, reading);
    }
  }
}

std::optional<NetworkPath> takeReading() {
  // A dump that a change interrupts is taken again; the change that
  // interrupted it will wake the monitor once more anyway.
  static thread_local std::uint32_t sequence = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt gets a new socket and an empty Reading, so neither late answers nor
    // half-collected lists of a failed attempt reach the next one. A socket that cannot be opened
    // ends the attempts at once.
    const FileDescriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return std::nullopt;
    Reading reading;
    if (dump(fd.get(), RTM_GETLINK, ++sequence, reading) && dump(fd.get(), RTM_GETROUTE, ++sequence, reading)) {
      return networkPath(reading.links, reading.routes);
    }
  }
  return std::nullopt;
}

}  // namespace

NetworkPathMonitor::NetworkPathMonitor(Handler handler) {
  // Reports only the changes of being online, from the full readings.
  handler_ = [handler = std::move(handler), last = std::optional<bool>()](const NetworkPath& path) mutable {
    if (last == path.online) return;
    last = path.online;
    if (handler) handler(path.online);
  };
  // Must come last, because it starts the thread that uses handler_.
  open();
}

NetworkPathMonitor::NetworkPathMonitor(PathHandler handler) : handler_(std::move(handler)) { open(); }

void NetworkPathMonitor::open() {
  events_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (events_ < 0) {
    error_ = std::string("cannot open the routing socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // The address groups are followed although no addresses are read: their changes merely prompt
  // another look at links and routes.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(events_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    error_ = std::string("cannot follow the routing socket: ") + std::strerror(errno);
    ::close(events_);
    events_ = -1;
    return;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    error_ = std::string("cannot make an event descriptor: ") + std::strerror(errno);
    ::close(events_);
    events_ = -1;
    return;
  }
  // Started only after the bind, so a change made during the first reading is already queued and
  // leads to another one. When a step above fails there is no thread, and error_ keeps the reason.
  thread_ = std::thread([this] { run(); });
}

NetworkPathMonitor::~NetworkPathMonitor() {
  // The write makes wake_ readable and so ends the poll. join waits for a handler that is still
  // running, so a handler must not destroy its own monitor: a thread cannot join itself. The
  // descriptors are closed only after the thread has stopped using them.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (events_ >= 0) ::close(events_);
}

void NetworkPathMonitor::run() {
  std::optional<NetworkPath> last;
  const auto report = [&] {
    auto path = takeReading();
    // A failed reading leaves last as it was and reports nothing; the next announcement brings
    // another try.
    if (!path || path == last) return;
    last = std::move(path);
    if (handler_) handler_(*last);
  };
  report();
  char discard[8192];
  for (;;) {
    pollfd watched[2] = {{events_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the announcements, so that a steady stream of them cannot delay the end.
    if (watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;
    // Drains the burst; an overflow (ENOBUFS) only means changes were missed,
    // which the fresh reading below covers.
    for (;;) {
      const ssize_t received = ::recv(events_, discard, sizeof discard, MSG_DONTWAIT);
      if (received > 0 || (received < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      break;
    }
    report();
  }
}

NetworkPathMonitor::Factory NetworkPathMonitor::factory() {
  return [](Handler handler) { return std::make_unique<NetworkPathMonitor>(std::move(handler)); };
}

}  // namespace sys
