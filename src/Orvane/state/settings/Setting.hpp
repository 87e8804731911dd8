// One setting of AppSettings: its value in memory, the key it is written
// under and its stored form. Reading registers the read with the settings'
// observation; assigning writes through at once and announces only a real
// change.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <sys/Log.hpp>
#include <sys/SettingValue.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/Observation.hpp>

namespace Orvane {

// What every setting of one settings object shares: the store it writes to,
// its observation and the log for writes that fail.
struct SettingsContext {
  sys::SettingsStore& store;
  ObservationRegistrar& registrar;
  std::optional<sys::Logger> log;

  // Writes the stored form under the key, or removes the key for nothing. A
  // write that fails (the file cannot be written, a number that is not
  // finite) is logged; the value in memory stays.
  void write(std::string_view key, const std::optional<sys::SettingValue>& stored) const;
};

class SettingBase {
 public:
  SettingBase(const SettingBase&) = delete;
  SettingBase& operator=(const SettingBase&) = delete;
  virtual ~SettingBase() = default;

  std::string_view name() const { return name_; }
  std::string_view key() const { return key_; }
  // What a write puts under the key; nothing when it removes the key.
  virtual std::optional<sys::SettingValue> storedForm() const = 0;
  // Writes the value held now, as an assignment's write step does, without
  // its side effects.
  void writeBack() const { context_.write(key_, storedForm()); }

 protected:
  SettingBase(SettingsContext& context, std::string_view name, std::string_view key)
      : context_(context), name_(name), key_(key) {}
  SettingsContext& context_;
  std::string_view name_;
  std::string_view key_;
};

template <class T>
class Setting final : public SettingBase {
 public:
  using Encode = std::function<std::optional<sys::SettingValue>(const T&)>;
  // Runs after the write with the value held before the assignment.
  using SideEffect = std::function<void(const T& before)>;
  enum class Write { always, onlyWhenChanged };

  Setting(SettingsContext& context, std::string_view name, std::string_view key, Encode encode,
          SideEffect sideEffect = {}, Write write = Write::always)
      : SettingBase(context, name, key),
        encode_(std::move(encode)),
        sideEffect_(std::move(sideEffect)),
        writeRule_(write) {}

  const T& operator()() const {
    context_.registrar.access(name_);
    return value_;
  }
  const T& get() const { return (*this)(); }

  // Stores the value and writes it under the key, announcing the change to
  // observers only when it differs from the value held; then the setting's
  // side effects run.
  void set(T value) {
    const bool changed = !(value == value_);
    if (changed) context_.registrar.willSet(name_);
    T before = std::exchange(value_, std::move(value));
    if (writeRule_ == Write::always || changed) writeBack();
    if (sideEffect_) sideEffect_(before);
    if (changed) context_.registrar.didSet(name_);
  }

  std::optional<sys::SettingValue> storedForm() const override { return encode_(value_); }

 private:
  friend class AppSettings;
  // The value read at construction: no write, no announcement.
  void initialise(T value) { value_ = std::move(value); }

  T value_{};
  Encode encode_;
  SideEffect sideEffect_;
  Write writeRule_;
};

}  // namespace Orvane
