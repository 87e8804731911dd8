// One observed property of a state object: reading registers the read with
// the object's registrar; a whole-value write announces only a real change
// (types without equality announce every write); a change in place always
// announces; the property's observer runs after every write with the value
// held before it.
#pragma once

#include <concepts>
#include <functional>
#include <string_view>
#include <utility>

#include <Orvane/state/Observation.hpp>

namespace Orvane {

enum class Announce { whenChanged, always };

template <class T, Announce A = Announce::whenChanged>
class Observed {
 public:
  static_assert(A == Announce::always || std::equality_comparable<T>,
                "a property whose type has no equality announces every write");
  using Observer = std::function<void(const T& old)>;

  Observed(ObservationRegistrar& registrar, std::string_view name, T initial = T{})
      : registrar_(registrar), name_(name), value_(std::move(initial)) {}
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;

  std::string_view name() const { return name_; }

  const T& operator()() const {
    registrar_.access(name_);
    return value_;
  }
  const T& get() const { return (*this)(); }

  void set(T value) {
    bool announce = true;
    if constexpr (A == Announce::whenChanged) announce = !(value == value_);
    if (announce) registrar_.willSet(name_);
    T old = std::exchange(value_, std::move(value));
    if (announce) registrar_.didSet(name_);
    if (observer_) observer_(old);
  }

  // A change in place: always announced, whether or not it changed anything.
  template <class F>
  void modify(F&& change) {
    registrar_.willSet(name_);
    if (observer_) {
      T old = value_;
      std::forward<F>(change)(value_);
      registrar_.didSet(name_);
      observer_(old);
    } else {
      std::forward<F>(change)(value_);
      registrar_.didSet(name_);
    }
  }

  // The owner's observer; runs after every write.
  void onWrite(Observer observer) { observer_ = std::move(observer); }

 private:
  ObservationRegistrar& registrar_;
  std::string_view name_;
  T value_;
  Observer observer_;
};

}  // namespace Orvane
