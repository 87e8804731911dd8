/*
 * Stores a session's plan versions as a JSON list and turns them into labels, diffs and Markdown.
 * Recording, approving and restoring each load the whole list, change it and save it again, so the
 * file is the only state they share. Saving encodes first, then checks that the file already there
 * still decodes, and only then replaces it. The static functions work on a list passed in and
 * expect it in the order `load` gives, with the latest version last.
 */
#include <AgentKit/plans/PlanHistory.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <jsontext/Parse.hpp>
#include <sys/FileUtil.hpp>
#include <sys/StoreFile.hpp>
#include <sys/Log.hpp>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace AgentKit {

namespace {

namespace TU = OrvaneCore::TextUnits;
using Json = nlohmann::json;

std::string authorText(PlanVersion::Author a) { return a == PlanVersion::Author::user ? "user" : "agent"; }

// Accepts a text such as 2024-05-01T09:30:00Z, exactly 20 characters; a fraction or an offset like
// +02:00 changes the length. The exception passes through `decode`, so one bad date rejects the
// whole list.
PlanVersion::Date strictDate(const Json& value) {
  if (!value.is_string()) throw std::runtime_error("date is not a string");
  const auto& text = value.get_ref<const std::string&>();
  auto date = OrvaneCore::parseISO8601(text);
  // Only the form this file is written in: whole seconds and "Z".
  if (!date || text.size() != 20 || text.back() != 'Z') throw std::runtime_error("date in another form");
  return *date;
}

// A value held as a float, such as 3.5, is refused, because `get` would silently truncate it to 3.
std::int64_t integer(const Json& value) {
  if (!value.is_number_integer()) throw std::runtime_error("not an integer");
  return value.get<std::int64_t>();
}

// An empty file gives an empty string, not nullopt: inserting no characters sets failbit on
// `bytes`, not badbit on `in`.
std::optional<std::string> readPlanFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

// Counts in the units `TU::characters` returns, not in bytes, so the result may hold more than
// `count` bytes.
std::string firstCharacters(std::string_view text, std::size_t count) {
  const auto characters = TU::characters(text);
  if (characters.size() <= count) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += characters[i];
  return out;
}

std::string formatted(PlanVersion::Date date, std::string_view timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd HH:mm"), icu::Locale("en_US_POSIX"), status);
  // The formatter takes ownership of the zone. `createTimeZone` does not return null for a name it
  // does not know but a zone that behaves as GMT, so a mistyped name shows UTC times.
  format.adoptTimeZone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())))));
  icu::UnicodeString out;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  format.format(static_cast<UDate>(millis), out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace

// A restore is named by its source even when the copied author is the user: it reads "version 2
// again", not "your edit".
std::string PlanVersion::label() const {
  std::string text = "Version " + std::to_string(number) + " · ";
  if (restoredFrom)
    text += "version " + std::to_string(*restoredFrom) + " again";
  else
    text += author == Author::user ? "your edit" : "from the agent";
  if (approvedAt) text += " · approved";
  return text;
}

PlanHistory::PlanHistory(const std::filesystem::path& folder, const sys::Logger* logger)
    : file_(folder / fileName), logger_(logger) {}

std::string PlanHistory::encode(const std::vector<PlanVersion>& versions) {
  Json list = Json::array();
  for (const auto& v : versions) {
    Json object = Json::object();  // nlohmann's map keeps keys sorted
    // Unset optionals are left out rather than written as null; `decode` takes both forms.
    if (v.approvedAt) object["approvedAt"] = OrvaneCore::iso8601Text(*v.approvedAt);
    object["author"] = authorText(v.author);
    // Whatever is written here must pass `strictDate`, or the next load comes back empty and the
    // next save moves the file aside.
    object["createdAt"] = OrvaneCore::iso8601Text(v.createdAt);
    object["number"] = v.number;
    if (v.restoredFrom) object["restoredFrom"] = *v.restoredFrom;
    object["text"] = v.text;
    list.push_back(std::move(object));
  }
  // The strict handler throws on text that is not valid UTF-8; `save` catches that before it
  // touches the file.
  return list.dump(2, ' ', false, Json::error_handler_t::strict);
}

// All or nothing: a missing required key makes `at` throw, and one bad entry discards the list.
// Unknown keys are ignored, so they vanish at the next save. Order and duplicate numbers are not
// checked here.
std::vector<PlanVersion> PlanHistory::decode(std::string_view bytes) {
  const Json list = jsontext::parse(bytes);
  if (!list.is_array()) throw std::runtime_error("not a list");
  std::vector<PlanVersion> versions;
  for (const auto& object : list) {
    if (!object.is_object()) throw std::runtime_error("not an object");
    PlanVersion v;
    v.number = integer(object.at("number"));
    const auto& text = object.at("text");
    if (!text.is_string()) throw std::runtime_error("text is not a string");
    v.text = text.get<std::string>();
    const auto& author = object.at("author");
    // A JSON value that is not a string compares unequal to both names and ends in the throw.
    if (author == "agent")
      v.author = PlanVersion::Author::agent;
    else if (author == "user")
      v.author = PlanVersion::Author::user;
    else
      throw std::runtime_error("unknown author");
    v.createdAt = strictDate(object.at("createdAt"));
    if (auto it = object.find("approvedAt"); it != object.end() && !it->is_null()) v.approvedAt = strictDate(*it);
    if (auto it = object.find("restoredFrom"); it != object.end() && !it->is_null()) v.restoredFrom = integer(*it);
    versions.push_back(std::move(v));
  }
  return versions;
}

std::vector<PlanVersion> PlanHistory::load() const {
  auto bytes = readPlanFile(file_);
  if (!bytes) return {};
  try {
    auto versions = decode(*bytes);
    // Callers take `back()` as the latest version and count on from its number, so the order must
    // hold whatever the file says. Equal numbers keep their file order.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const auto& a, const auto& b) { return a.number < b.number; });
    return versions;
  } catch (const std::exception&) {
    return {};
  }
}

void PlanHistory::save(const std::vector<PlanVersion>& versions) const {
  std::string bytes;
  // Encoding comes before any work on disk, so a failure here leaves the old file as it was.
  try {
    bytes = encode(versions);
  } catch (const std::exception& e) {
    if (logger_) logger_->error(std::string("Plan history not encoded: ") + e.what());
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  // A file that is there but does not decode is kept aside, not overwritten.
  if (std::filesystem::exists(file_, ec)) {
    // Stays false when the file cannot be read as well as when it does not decode; both lead to
    // setting it aside.
    bool readable = false;
    if (auto old = readPlanFile(file_)) {
      try {
        // Called only to see whether it throws; the versions are discarded.
        decode(*old);
        readable = true;
      } catch (const std::exception&) {}
    }
    if (!readable) {
      sys::StoreFileReporting reporting;
      if (logger_) reporting.log = *logger_;
      // Never overwrite plans that might still be recovered.
      if (!sys::setAsideDamagedFile(file_, "not a plan history", reporting)) return;
    }
  }
  try {
    sys::writeFileAtomically(file_, bytes);
  } catch (const std::exception& e) {
    if (logger_) logger_->error("Plan history not saved to " + file_.string() + ": " + e.what());
  }
}

std::optional<PlanVersion> PlanHistory::record(std::string_view text, PlanVersion::Author author,
                                               PlanVersion::Date at) const {
  const auto trimmed = TU::trimmed(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string kept = firstCharacters(trimmed, maxCharacters);
  auto versions = load();
  // Compared after trimming and cutting, and only with the latest version. On a match nothing is
  // saved, and `author` and `at` go unused.
  if (!versions.empty() && versions.back().text == kept) return versions.back();
  PlanVersion v;
  // Counts on from the last number, not from the list's size: with 40 versions kept and the last
  // numbered 57, the next is 58.
  v.number = versions.empty() ? 1 : versions.back().number + 1;
  v.text = kept;
  v.author = author;
  v.createdAt = at;
  versions.push_back(v);
  save(pruned(std::move(versions)));
  return v;
}

std::optional<PlanVersion> PlanHistory::approveLatest(const std::optional<std::string>& editedText,
                                                      PlanVersion::Date at) const {
  // The edit becomes a version of its own, saved before the list is loaded again below. A blank
  // edit or one equal to the latest text adds nothing, so the existing latest version is approved.
  if (editedText) record(*editedText, PlanVersion::Author::user, at);
  auto versions = load();
  if (versions.empty()) return std::nullopt;
  versions.back().approvedAt = at;
  save(versions);
  return versions.back();
}

std::optional<PlanVersion> PlanHistory::restore(std::int64_t number, PlanVersion::Date at) const {
  auto versions = load();
  auto target = std::find_if(versions.begin(), versions.end(), [&](const auto& v) { return v.number == number; });
  if (target == versions.end()) return std::nullopt;
  // An unapproved latest version is already the one awaiting a decision, so no copy is made. An
  // approved one does get a new, unapproved copy.
  if (&*target == &versions.back() && !target->approvedAt) return *target;
  PlanVersion v;
  v.number = versions.back().number + 1;
  v.text = target->text;
  v.author = target->author;
  v.createdAt = at;
  // Points to the first source: if version 5 was itself a return to 2, restoring 5 stores 2.
  v.restoredFrom = target->restoredFrom ? *target->restoredFrom : target->number;
  // `target` points into `versions`, and this call may reallocate, so everything needed from it is
  // copied first.
  versions.push_back(v);
  save(pruned(std::move(versions)));
  return v;
}

// Only the latest version counts: a newer plan or an approval ends the pending state.
std::optional<PlanVersion> PlanHistory::pendingRestore(const std::vector<PlanVersion>& versions) {
  if (versions.empty() || !versions.back().restoredFrom || versions.back().approvedAt) return std::nullopt;
  return versions.back();
}

// Compares with the neighbour in the list, not with `number - 1`: if pruning removed 4, version 5
// is compared with 3. The first version and one with unchanged text give none.
std::optional<UnifiedDiff> PlanHistory::diff(std::int64_t number, const std::vector<PlanVersion>& versions) {
  auto it = std::find_if(versions.begin(), versions.end(), [&](const auto& v) { return v.number == number; });
  if (it == versions.end() || it == versions.begin()) return std::nullopt;
  const std::string oldText = std::prev(it)->text + "\n";
  const std::string newText = it->text + "\n";
  const auto oldLines = UnifiedDiff::lines(oldText);
  const auto newLines = UnifiedDiff::lines(newText);
  auto hunks = UnifiedDiff::groupHunks(UnifiedDiff::lineEdits(oldLines, newLines), oldLines, newLines, 3);
  if (hunks.empty()) return std::nullopt;
  UnifiedDiff diff;
  diff.path = "plan";
  diff.hunks = std::move(hunks);
  return diff;
}

std::string PlanHistory::markdown(const std::vector<PlanVersion>& versions, std::string_view title,
                                  std::string_view timeZone) {
  std::string text = "# Plan: " + std::string(title) + "\n";
  if (versions.empty()) return text + "\nNo plan has been written in this session.\n";
  // Walks backwards so that the newest version comes first.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    text += "\n## " + it->label() + "\n\nWritten " + formatted(it->createdAt, timeZone);
    if (it->approvedAt) text += ", approved " + formatted(*it->approvedAt, timeZone);
    text += "\n\n" + it->text + "\n";
  }
  return text;
}

// Drops the oldest unapproved version first: of 41 with 1 and 2 approved and 3 not, 3 goes. The
// last one is left out of the search, so the latest plan survives; if all before it are approved,
// the oldest goes.
std::vector<PlanVersion> PlanHistory::pruned(std::vector<PlanVersion> versions) {
  while (versions.size() > maxVersions) {
    auto last = std::prev(versions.end());
    auto victim = std::find_if(versions.begin(), last, [](const auto& v) { return !v.approvedAt; });
    versions.erase(victim == last ? versions.begin() : victim);
  }
  return versions;
}

}  // namespace AgentKit
