/*
 * Adds answered requests to tallies per day and model, sums them over spans of days, and reads and
 * writes them as JSON. Days are matched by the text that dayKey makes from a date, so record, day
 * and totals must be given the same calendar to agree on where a day begins. sortAndTrim runs
 * after record adds a day and after load has read the list, which keeps the days ascending and at
 * most keptDays long. load decodes the layout that encoded builds, and save writes that text.
 */
#include <APIServerKit/core/UsageHistory.hpp>

#include <APIServerKit/core/WireJSON.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <sys/FileUtil.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

namespace APIServerKit {

namespace {

// The _r variants fill the caller's own tm, so concurrent calls don't share the C library's static
// buffer.
std::tm brokenDown(Date date, UsageCalendar::Zone zone) {
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm tm{};
  if (zone == UsageCalendar::Zone::utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  return tm;
}

// Ids compare as text, which is date order for four-digit years because dayKey pads with zeros.
// The surplus is cut from the front, so the oldest days go: of 92 days the first two are erased.
void sortAndTrim(std::vector<UsageHistory::Day>& days) {
  std::stable_sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (days.size() > UsageHistory::keptDays)
    days.erase(days.begin(), days.begin() + static_cast<std::ptrdiff_t>(days.size() - UsageHistory::keptDays));
}

std::int64_t requiredInteger(const OrvaneCore::JSON& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) throw std::runtime_error("invalid usage file");
  // is_number_integer also holds for unsigned numbers, and one above the signed maximum would turn
  // negative in the conversion below.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    throw std::runtime_error("invalid usage file");
  return it->get<std::int64_t>();
}

}  // namespace

UsageCalendar::Components UsageCalendar::components(Date date) const {
  std::tm tm = brokenDown(date, zone);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::optional<Date> UsageCalendar::addingDays(Date date, int days) const {
  std::tm tm = brokenDown(date, zone);
  // The day may leave its month here; timegm and mktime normalise it. Day 1 with days = -6 becomes
  // -5, which lands in the month before.
  tm.tm_mday += days;
  // Makes mktime work out daylight saving for the new date; the old date's flag could shift the
  // hour across a clock change.
  tm.tm_isdst = -1;
  std::time_t t = zone == Zone::utc ? timegm(&tm) : mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  // tm holds whole seconds, so the fraction lost on the way is taken from the original date and
  // added back.
  auto whole = std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(date));
  return std::chrono::system_clock::from_time_t(t) + (date - whole);
}

UsageHistory::Totals& UsageHistory::Totals::operator+=(const Totals& o) {
  requests += o.requests;
  errors += o.errors;
  tokens += o.tokens;
  return *this;
}

UsageHistory::Totals UsageHistory::Day::total() const {
  Totals sum;
  for (const auto& [key, totals] : models) sum += totals;
  return sum;
}

std::string UsageHistory::dayKey(Date date, const UsageCalendar& calendar) {
  auto c = calendar.components(date);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", c.year, c.month, c.day);
  return text;
}

void UsageHistory::record(const RequestLogEntry& entry, const UsageCalendar& calendar) {
  std::string key = dayKey(entry.date, calendar);
  auto find = [&] { return std::find_if(days.begin(), days.end(), [&](const Day& d) { return d.id == key; }); };
  if (find() == days.end()) {
    days.push_back(Day{key, {}});
    sortAndTrim(days);
  }
  // Searched again because adding and sorting invalidate iterators, and because the trim may just
  // have erased the new day: with 90 newer days kept, it sorts first and is cut.
  auto day = find();
  if (day == days.end()) return;  // older than every kept day

  std::string model = entry.modelID.value_or("");
  // A model already listed keeps its own tally. Once 50 are listed, the 51st name and later new
  // ones share otherModelsKey, so a day holds at most 51 entries.
  if (!day->models.contains(model) && day->models.size() >= modelsPerDay) model = otherModelsKey;
  Totals& tally = day->models[model];
  tally.requests += 1;
  if (entry.status >= 400) tally.errors += 1;
  if (entry.tokens && *entry.tokens > 0) tally.tokens += *entry.tokens;
}

std::optional<UsageHistory::Day> UsageHistory::day(Date date, const UsageCalendar& calendar) const {
  std::string key = dayKey(date, calendar);
  for (const auto& d : days)
    if (d.id == key) return d;
  return std::nullopt;
}

UsageHistory::Totals UsageHistory::totals(int count, Date now, const UsageCalendar& calendar) const {
  // Today counts as one of the days: count 7 steps back 6. Count 0 steps forward 1, so the start
  // key lies after the end key and no day matches.
  auto start = calendar.addingDays(now, 1 - count);
  if (!start) return {};
  std::string startKey = dayKey(*start, calendar);
  std::string endKey = dayKey(now, calendar);
  Totals sum;
  for (const auto& d : days)
    if (d.id >= startKey && d.id <= endKey) sum += d.total();
  return sum;
}

std::string UsageHistory::encoded() const {
  using OrvaneCore::JSON;
  JSON list = JSON::array();
  for (const auto& d : days) {
    JSON models = JSON::object();
    for (const auto& [key, t] : d.models)
      models[key] = JSON{{"errors", t.errors}, {"requests", t.requests}, {"tokens", t.tokens}};
    list.push_back(JSON{{"id", d.id}, {"models", std::move(models)}});
  }
  return wireText(JSON{{"days", std::move(list)}});
}

UsageHistory UsageHistory::load(const std::filesystem::path& file, const sys::StoreFileReporting& reporting) {
  const auto decode = [](const std::string& bytes) {
    // One malformed day or tally rejects the whole file, so a partly read history is never
    // returned.
    const auto fail = [] { throw std::runtime_error("not a usage file"); };
    auto root = OrvaneCore::JSONDecoder::parse(bytes);
    auto list = root.is_object() ? root.find("days") : root.end();
    if (!root.is_object() || list == root.end() || !list->is_array()) fail();
    UsageHistory history;
    for (const auto& d : *list) {
      if (!d.is_object()) fail();
      auto id = d.find("id");
      auto models = d.find("models");
      if (id == d.end() || !id->is_string() || models == d.end() || !models->is_object()) fail();
      Day day{id->get<std::string>(), {}};
      for (auto it = models->begin(); it != models->end(); ++it) {
        if (!it->is_object()) fail();
        day.models[it.key()] =
            Totals{requiredInteger(*it, "requests"), requiredInteger(*it, "errors"), requiredInteger(*it, "tokens")};
      }
      history.days.push_back(std::move(day));
    }
    sortAndTrim(history.days);
    return history;
  };
  try {
    return sys::readStoreFile(file, decode, reporting).value_or(UsageHistory{});
  } catch (const std::exception&) {
    return {};  // unreadable: left where it is
  }
}

void UsageHistory::save(const std::filesystem::path& file) const {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  sys::writeFileAtomically(file, encoded());
}

}  // namespace APIServerKit
