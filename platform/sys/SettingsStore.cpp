#include <sys/SettingsStore.hpp>

#include <sys/FileUtil.hpp>

#include <jsontext/Parse.hpp>
#include <textcoding/AsciiText.hpp>

#include <cctype>
#include <cmath>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

namespace sys {
namespace fs = std::filesystem;

struct SettingsStore::Subscription::Shared {
  struct Entry {
    Observer observer;
    conc::Executor* executor;
  };
  std::mutex mutex;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
};

SettingsStore::Subscription::~Subscription() { cancel(); }

void SettingsStore::Subscription::cancel() {
  if (auto shared = shared_.lock()) {
    std::lock_guard lock(shared->mutex);
    shared->entries.erase(id_);
  }
  shared_.reset();
}

namespace {

struct Parsed {
  bool damaged = false;              // not a JSON object: kept aside
  Dictionary values;                 // every key whose value could be read
  std::vector<std::string> dropped;  // keys whose value could not
};

// The members of `json` (an object) that are settings; the others are named
// in `out.dropped`.
void readMembers(const nlohmann::json& json, Parsed& out) {
  for (const auto& [key, v] : json.items()) {
    if (auto value = SettingValue::fromJSON(v)) {
      out.values.insert_or_assign(key, std::move(*value));
    } else {
      out.dropped.push_back(key);
    }
  }
}

// Where a damaged object can be closed so that what stands before the damage
// reads: after the last complete top-level member before `errorAt`.
std::optional<std::size_t> lastCompleteMember(std::string_view text, std::size_t errorAt) {
  std::optional<std::size_t> cut;
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size() && i < errorAt; ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;  // the object closed: only trailing bytes are damaged
    } else if (c == ',' && depth == 1) {
      cut = i;
    }
  }
  return cut;
}

// The members of a damaged file as this store writes it (two-space indent):
// each top-level member starts a line with exactly two spaces and a quote,
// so each is read on its own, and damage anywhere costs only the members it
// touches.
void readMembersLineByLine(std::string_view text, Parsed& out) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool lineStart = at == 0 || text[at - 1] == '\n';
    if (lineStart && text.substr(at).starts_with("  \"")) starts.push_back(at);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::string_view member = text.substr(starts[i], (i + 1 < starts.size() ? starts[i + 1] : text.size()) - starts[i]);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!member.empty() && blank(member.back())) member.remove_suffix(1);
    if (member.ends_with(',')) member.remove_suffix(1);
    if (i + 1 == starts.size() && member.ends_with('}')) member.remove_suffix(1);  // the object's own brace
    auto json = jsontext::parseOrDiscarded("{" + std::string(member) + "}");
    if (json.is_object() && json.size() == 1) readMembers(json, out);
  }
}

Parsed parse(const std::string& text) {
  Parsed out;
  try {
    auto json = jsontext::parse(text);
    if (json.is_object()) {
      readMembers(json, out);
      return out;
    }
  } catch (const nlohmann::json::parse_error& e) {
    // Keep the settings written before the damage (a file cut short by a
    // full disk, say, or written by hand on one line): close the object
    // after the last complete member.
    if (auto cut = lastCompleteMember(text, e.byte)) {
      std::string head = text.substr(0, *cut);
      if (head.back() != '}') head += '}';
      auto json = jsontext::parseOrDiscarded(head);
      if (json.is_object()) readMembers(json, out);
    }
    // And every member the damage left whole, before it or after it.
    readMembersLineByLine(text, out);
  }
  out.damaged = true;
  return out;
}

std::string serialise(const Dictionary& values) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [k, v] : values) json[k] = v.toJSON();
  return json.dump(2) + "\n";
}

}  // namespace

SettingsStore::SettingsStore(fs::path file, StoreFileReporting reporting)
    : file_(std::move(file)),
      lockFile_(file_.string() + ".lock"),
      log_(reporting.log),
      reporting_(std::move(reporting)),
      observers_(std::make_shared<Subscription::Shared>()) {
  fs::create_directories(file_.parent_path());
  FileLock lock(lockFile_);
  removeStaleTemporaries(file_);
  values_ = readFileLocked();
  openedDamaged_ = damagedSeen_;
}

SettingsStore::~SettingsStore() = default;

// Call with the file lock held. A value of no known kind costs only its key
// (dropped and logged; the next write leaves it out). A damaged file is set
// aside for the user (or support) to recover by hand, and what could be read
// from it is written back at once, so that no write that follows loses it.
Dictionary SettingsStore::readFileLocked() {
  auto text = readFileIfExists(file_);
  if (!text) return Dictionary{};
  auto parsed = parse(*text);
  for (const auto& key : parsed.dropped)
    if (log_) log_->error("Setting \"" + key + "\" in " + file_.string() + " holds no readable value and is dropped");
  if (parsed.damaged) {
    damagedSeen_ = true;
    const auto keptAs = setAsideDamagedFile(
        file_, "not a settings file; " + std::to_string(parsed.values.size()) + " settings read from it", reporting_);
    // What could be read is written back at once in place of the damage,
    // once that is safely aside.
    if (keptAs && !parsed.values.empty()) writeFileAtomically(file_, serialise(parsed.values));
  }
  return std::move(parsed.values);
}

void SettingsStore::registerDefaults(const Dictionary& defaults) {
  std::lock_guard lock(mutex_);
  for (const auto& [k, v] : defaults) defaults_.insert_or_assign(k, v);
}

Dictionary SettingsStore::argumentDomain(const std::vector<std::string>& arguments) {
  Dictionary out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word.size() < 2 || word[0] != '-' || i + 1 >= arguments.size()) continue;
    out.insert_or_assign(word.substr(1), SettingValue(arguments[i + 1]));
    ++i;
  }
  return out;
}

void SettingsStore::setArgumentDomain(Dictionary arguments) {
  std::lock_guard lock(mutex_);
  arguments_ = std::move(arguments);
}

std::optional<SettingValue> SettingsStore::argument(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (auto it = arguments_.find(key); it != arguments_.end()) return it->second;
  return std::nullopt;
}

std::optional<SettingValue> SettingsStore::effectiveLocked(const std::string& key) const {
  if (auto it = arguments_.find(key); it != arguments_.end()) return it->second;
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::optional<SettingValue> SettingsStore::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return effectiveLocked(key);
}

Dictionary SettingsStore::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  Dictionary merged = defaults_;
  for (const auto& [key, value] : values_) merged.insert_or_assign(key, value);
  for (const auto& [key, value] : arguments_) merged.insert_or_assign(key, value);
  return merged;
}

bool SettingsStore::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return values_.count(key) != 0;
}

namespace {

using textcoding::equalsIgnoringASCIICase;
using textcoding::trimmedASCIIWhitespace;

// The number at the start of a string (after blanks), read in the C locale
// whatever the process locale is; nothing when it does not start with one.
std::optional<double> leadingNumber(std::string_view text) {
  std::string s(trimmedASCIIWhitespace(text));
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  double value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> leadingInteger(std::string_view text) {
  std::string s(trimmedASCIIWhitespace(text));
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  // Saturates at the ends of the range, as an out-of-range reading does.
  std::int64_t value = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    int digit = s[i] - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

bool SettingsStore::boolean(const std::string& key) const {
  auto v = object(key);
  if (!v) return false;
  if (const std::string* s = v->asString()) {
    auto t = trimmedASCIIWhitespace(*s);
    if (equalsIgnoringASCIICase(t, "true") || equalsIgnoringASCIICase(t, "yes")) return true;
    if (equalsIgnoringASCIICase(t, "false") || equalsIgnoringASCIICase(t, "no")) return false;
    auto number = leadingNumber(t);
    return number && *number != 0;
  }
  return v->asBool().value_or(false);
}

std::int64_t SettingsStore::integer(const std::string& key) const {
  auto v = object(key);
  if (!v) return 0;
  if (const std::string* s = v->asString()) return leadingInteger(*s).value_or(0);
  return v->asInteger().value_or(0);
}

double SettingsStore::real(const std::string& key) const {
  auto v = object(key);
  if (!v) return 0.0;
  if (const std::string* s = v->asString()) {
    auto number = leadingNumber(*s);
    return number && std::isfinite(*number) ? *number : 0.0;
  }
  return v->asDouble().value_or(0.0);
}

template <class T, class Get>
static std::optional<T> pick(const std::optional<SettingValue>& v, Get get) {
  if (!v) return std::nullopt;
  if (const T* p = ((*v).*get)()) return *p;
  return std::nullopt;
}

std::optional<std::string> SettingsStore::string(const std::string& key) const {
  return pick<std::string>(object(key), &SettingValue::asString);
}
std::optional<StringList> SettingsStore::stringList(const std::string& key) const {
  auto v = object(key);
  return v ? v->asStringList() : std::nullopt;
}
std::optional<Array> SettingsStore::array(const std::string& key) const {
  return pick<Array>(object(key), &SettingValue::asArray);
}
std::optional<Dictionary> SettingsStore::dictionary(const std::string& key) const {
  return pick<Dictionary>(object(key), &SettingValue::asDictionary);
}
std::optional<Data> SettingsStore::data(const std::string& key) const {
  return pick<Data>(object(key), &SettingValue::asData);
}
std::optional<Date> SettingsStore::date(const std::string& key) const {
  return pick<Date>(object(key), &SettingValue::asDate);
}

void SettingsStore::set(const std::string& key, SettingValue value) { change(key, std::move(value)); }

void SettingsStore::remove(const std::string& key) { change(key, std::nullopt); }

void SettingsStore::change(const std::string& key, std::optional<SettingValue> value) {
  if (value && !value->isStorable())
    throw SettingsStoreError("the setting \"" + key + "\" holds a number that is not finite");
  std::optional<SettingValue> before, after;
  {
    std::lock_guard lock(mutex_);
    FileLock fileLock(lockFile_);
    // Other stores on this file may have written since: start from the
    // file so that their keys survive, and change only this key.
    Dictionary merged = readFileLocked();
    before = effectiveLocked(key);
    if (value) {
      merged.insert_or_assign(key, *value);
    } else {
      merged.erase(key);
    }
    writeFileAtomically(file_, serialise(merged));
    values_ = std::move(merged);
    after = effectiveLocked(key);
  }
  if (before != after) notify(key, after);
}

SettingsStore::Subscription SettingsStore::observe(Observer observer, conc::Executor* executor) {
  std::lock_guard lock(observers_->mutex);
  auto id = observers_->nextId++;
  observers_->entries.emplace(
      id, std::make_shared<Subscription::Shared::Entry>(Subscription::Shared::Entry{std::move(observer), executor}));
  return Subscription(observers_, id);
}

void SettingsStore::notify(const std::string& key, const std::optional<SettingValue>& value) {
  std::vector<std::shared_ptr<Subscription::Shared::Entry>> entries;
  {
    std::lock_guard lock(observers_->mutex);
    for (const auto& [id, e] : observers_->entries) entries.push_back(e);
  }
  for (const auto& e : entries) {
    if (e->executor) {
      e->executor->post([e, key, value] { e->observer(key, value); });
    } else {
      e->observer(key, value);
    }
  }
}

}  // namespace sys
