/*
 * Tells processes apart by pid and start time, because the system reuses pids. ProcessFacts::read
 * takes the raw facts from /proc, from() converts the start ticks, and isRunning() reads them
 * afresh and compares. Start times count from boot, so identities are comparable only within one
 * boot.
 */
#include "EngineKit/ProcessIdentity.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace EngineKit {

namespace {

// Reads to the end of the stream, since files in /proc usually report a size of 0.
std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be a number; "12x" is refused.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<ProcessFacts> ProcessFacts::read(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  auto stat = readSmallFile(dir + "/stat");
  if (!stat) return std::nullopt;
  // The program name in parentheses may hold spaces and parentheses itself;
  // the fields after the last ')' are plain.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // These views point into *stat, which must outlive them.
  std::vector<std::string_view> fields;
  std::string_view rest(*stat);
  // From "42 (my (app)) S 1 42 ..." this leaves " S 1 42 ...", so the fields begin with S, 1 and
  // 42.
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    auto end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // fields[0] is field 3 of stat (state); the start time is field 22.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessFacts facts;
  facts.pid = pid;
  facts.state = fields[0][0];
  // fields[n] is field n + 3 of stat: the parent is 4, the group 5 and the start time 22.
  if (!parseNumber(fields[1], facts.parentPID) || !parseNumber(fields[2], facts.processGroup) ||
      !parseNumber(fields[19], facts.startTicks))
    return std::nullopt;

  auto status = readSmallFile(dir + "/status");
  if (!status) return std::nullopt;
  // The leading newline ties the match to the start of a line; the 5 added below skips "\nUid:".
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream uids(status->substr(at + 5, status->find('\n', at + 1) - at - 5));
  std::uint32_t real = 0, effective = 0;
  if (!(uids >> real >> effective)) return std::nullopt;
  // The line lists the real id first and the effective id second; the latter is kept.
  facts.userID = effective;
  return facts;
}

ProcessIdentity ProcessIdentity::from(const ProcessFacts& facts) {
  static const std::uint64_t ticksPerSecond = [] {
    long hz = ::sysconf(_SC_CLK_TCK);
    // The fall-back keeps the divisor above 0 when sysconf fails.
    return hz > 0 ? static_cast<std::uint64_t>(hz) : 100u;
  }();
  ProcessIdentity id;
  id.pid = facts.pid;
  id.startSec = facts.startTicks / ticksPerSecond;
  // At 100 ticks per second, 12345 ticks give 123 s and 45 * 1,000,000 / 100 = 450,000 µs.
  id.startUsec = (facts.startTicks % ticksPerSecond) * 1'000'000 / ticksPerSecond;
  return id;
}

std::optional<ProcessIdentity> ProcessIdentity::of(std::int32_t pid) {
  auto facts = ProcessFacts::read(pid);
  if (!facts) return std::nullopt;
  return from(*facts);
}

// The state is not looked at, so a zombie still counts as running here, unlike in
// ProcessControl::hasEnded.
bool ProcessIdentity::isRunning() const {
  if (pid <= 0) return false;
  auto now = of(pid);
  return now && now->startSec == startSec && now->startUsec == startUsec;
}

}  // namespace EngineKit
