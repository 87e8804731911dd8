/*
 * Replaces an agent file's text while keeping the old text as a dated file in a folder beside it.
 * save names each version with stamp, then has versions read the names back through parseStamp to
 * find those past the limit. The file name is the sole record of a version's date, so stamp and
 * parseStamp must stay exact inverses. The old text is written before the agent file is replaced,
 * so an exception on the way leaves the agent file untouched.
 */
#include <AgentKit/agents/AgentHistory.hpp>

#include <AgentKit/agents/DefinitionText.hpp>
#include <sys/FileUtil.hpp>

#include <algorithm>
#include <cstdio>

namespace AgentKit::AgentHistory {

namespace fs = std::filesystem;
using namespace std::chrono;

// For example, agents/coder.md keeps its versions in agents/.history/coder.
fs::path folder(const fs::path& agentFile) { return agentFile.parent_path() / ".history" / agentFile.stem(); }

std::string stamp(Date date) {
  auto ms = time_point_cast<milliseconds>(date);
  // Floor towards the past so that dates before 1970 keep a valid time of day.
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  // One millisecond before 1970 falls on day 1969-12-31, and ms - day is 86,399,999 ms, so the
  // name reads 19691231T235959.999Z.
  hh_mm_ss<milliseconds> time{ms - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02uT%02d%02d%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return buffer;
}

std::optional<Date> parseStamp(std::string_view text) {
  // yyyyMMddTHHmmss.SSSZ: 20 characters, digits where digits belong.
  if (text.size() != 20 || text[8] != 'T' || text[15] != '.' || text[19] != 'Z') return std::nullopt;
  // Checks each character itself, so signs and spaces, which library number parsers may accept,
  // make the whole stamp invalid.
  auto number = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto y = number(0, 4), mo = number(4, 2), d = number(6, 2);
  auto h = number(9, 2), mi = number(11, 2), s = number(13, 2), ms = number(16, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() rejects days the calendar lacks, such as 20230229.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return Date{duration_cast<Date::duration>(sys_days{ymd}.time_since_epoch() + hours{*h} + minutes{*mi} + seconds{*s} +
                                            milliseconds{*ms})};
}

std::vector<Version> versions(const fs::path& agentFile) {
  std::vector<Version> out;
  auto dir = folder(agentFile);
  for (const auto& name : DefinitionText::sortedEntryNames(dir)) {
    // The length test comes first because size() - 3 would wrap around for a shorter name.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    auto date = parseStamp(std::string_view(name).substr(0, name.size() - 3));
    if (!date) continue;
    out.push_back({dir / name, *date});
  }
  std::stable_sort(out.begin(), out.end(), [](const Version& a, const Version& b) { return a.date > b.date; });
  return out;
}

void save(std::string_view text, const fs::path& agentFile, Date date) {
  if (agentFile.has_parent_path()) fs::create_directories(agentFile.parent_path());
  std::optional<std::string> current;
  try {
    current = DefinitionText::readTextFile(agentFile);
  } catch (...) {
    current.reset();
  }
  if (current) {
    // Saving unchanged text adds no version and does not rewrite the file.
    if (*current == text) return;
    auto dir = folder(agentFile);
    fs::create_directories(dir);
    // Two saves within one millisecond would share a name and the second
    // version would overwrite the first: take the next free millisecond.
    auto when = time_point_cast<milliseconds>(date);
    fs::path target;
    for (;;) {
      target = dir / (stamp(when) + ".md");
      // symlink_status does not follow links, so a link with a missing target still counts as
      // taken. A failed status query counts as free, which keeps the loop from running on forever.
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(target, ec))) break;
      when += milliseconds{1};
    }
    sys::writeFileAtomically(target, *current);
    // Listed after the write so that the new version counts: with 51 versions, index 50, the
    // oldest, goes. A failed removal is ignored, and the next save that keeps a version tries
    // again.
    auto kept = versions(agentFile);
    for (std::size_t i = limit; i < kept.size(); ++i) {
      std::error_code ignored;
      fs::remove(kept[i].url, ignored);
    }
  }
  sys::writeFileAtomically(agentFile, text);
}

}  // namespace AgentKit::AgentHistory
