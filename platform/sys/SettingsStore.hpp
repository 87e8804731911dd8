// The application's settings: typed values under the "orvane." keys, kept in
// one JSON file (settings.json in the config folder) that is rewritten
// atomically on every change, with registered defaults that apply to keys
// holding no value of their own, an argument domain (values given on the
// command line, looked at first and never written), and change notifications.
#pragma once

#include <sys/Log.hpp>
#include <sys/SettingValue.hpp>
#include <sys/StoreFile.hpp>

#include <conc/Executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sys {

// A value that the store refuses to keep (a number that is not finite, which
// the file cannot hold).
class SettingsStoreError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class SettingsStore {
 public:
  // Called after a key's effective value (its own, else its registered
  // default) has changed; `value` is the new effective value, nothing when
  // the key has none any more.
  using Observer = std::function<void(const std::string& key, const std::optional<SettingValue>& value)>;

  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription();
    void cancel();

   private:
    friend class SettingsStore;
    struct Shared;
    Subscription(std::weak_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::weak_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
  };

  // Reads the file. A value of no known kind costs only its own key, which
  // is dropped and logged. A file that is not JSON is set aside under a
  // numbered name (see StoreFile.hpp) and rebuilt from every member that
  // still reads, wherever the damage is. Throws std::system_error when the
  // folder cannot be used.
  explicit SettingsStore(std::filesystem::path file, StoreFileReporting reporting = {});
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Defaults live in memory only; a later registration of a key replaces
  // the earlier one.
  void registerDefaults(const Dictionary& defaults);

  // The argument domain: "-key value" pairs of a command line, each value a
  // string. It is read before the key's own value and never written; a word
  // that does not begin with "-", or a "-key" with no value after it, is
  // skipped.
  static Dictionary argumentDomain(const std::vector<std::string>& arguments);
  void setArgumentDomain(Dictionary arguments);
  // The key's value in the argument domain, if it has one.
  std::optional<SettingValue> argument(const std::string& key) const;

  // The key's value in the argument domain, else its own value, else its
  // registered default.
  std::optional<SettingValue> object(const std::string& key) const;
  bool contains(const std::string& key) const;  // a value of its own
  // Every key with its effective value, all domains merged as `object` reads
  // them (the command line over stored values over defaults).
  Dictionary dictionaryRepresentation() const;

  // Readings by kind; a missing value gives false, 0, 0.0 or nothing.
  // Booleans and numbers convert as a settings reader expects: a number read
  // as a Boolean is true when it is not zero; a string read as a Boolean is
  // true for "true" or "yes" and false for "false" or "no" (any letter case,
  // surrounding blanks ignored), else true when it reads as a number that is
  // not zero; a string read as a number takes the number at its start
  // ("12abc" reads as 12). Anything else reads as false, 0 or 0.0. The other
  // readings take only a value of their own kind: another kind gives nothing.
  bool boolean(const std::string& key) const;
  std::int64_t integer(const std::string& key) const;
  double real(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<StringList> stringList(const std::string& key) const;
  std::optional<Array> array(const std::string& key) const;
  std::optional<Dictionary> dictionary(const std::string& key) const;
  std::optional<Data> data(const std::string& key) const;
  std::optional<Date> date(const std::string& key) const;

  // Stores and writes the file before returning. Writers in other threads,
  // or other stores on the same file (in this or another process), never
  // lose each other's keys: each write re-reads the file under a file lock
  // and changes only its own key. Throws SettingsStoreError for a value the
  // file cannot hold (a number that is not finite, anywhere inside it) and
  // std::system_error when the file cannot be written; the value in memory
  // is then unchanged.
  void set(const std::string& key, SettingValue value);
  void remove(const std::string& key);

  // The observer runs on `executor` when one is given, else on the thread
  // that made the change, after the file is written.
  [[nodiscard]] Subscription observe(Observer observer, conc::Executor* executor = nullptr);

  const std::filesystem::path& file() const { return file_; }
  // Whether the file was found damaged when the store opened it.
  bool openedDamagedFile() const { return openedDamaged_; }

 private:
  void change(const std::string& key, std::optional<SettingValue> value);
  std::optional<SettingValue> effectiveLocked(const std::string& key) const;
  Dictionary readFileLocked();
  void notify(const std::string& key, const std::optional<SettingValue>& value);

  std::filesystem::path file_;
  std::filesystem::path lockFile_;
  std::optional<Logger> log_;
  StoreFileReporting reporting_;
  bool openedDamaged_ = false;
  bool damagedSeen_ = false;
  mutable std::mutex mutex_;
  Dictionary values_;
  Dictionary defaults_;
  Dictionary arguments_;
  std::shared_ptr<Subscription::Shared> observers_;
};

}  // namespace sys
