// A one-shot box that carries a value into another task, where it is taken
// out exactly once.
#pragma once

#include <optional>
#include <utility>

namespace LMCommon {

namespace detail {
[[noreturn]] void stopOnConsumedBox();
}

template <class T>
class SendableBox {
 public:
  explicit SendableBox(T value) : value_(std::move(value)) {}

  // Taking the value a second time is a programming error: the process stops
  // with "value already consumed".
  T consume() {
    if (!value_) detail::stopOnConsumedBox();
    T out = std::move(*value_);
    value_.reset();
    return out;
  }

 private:
  std::optional<T> value_;
};

}  // namespace LMCommon
