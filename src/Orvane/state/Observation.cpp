#include <Orvane/state/Observation.hpp>

#include <vector>

namespace Orvane {

namespace {
// The innermost open tracking scope of this thread; state objects live on the
// main thread, so each thread tracks only its own reads.
thread_local std::set<ObservationTracking::Access>* currentScope = nullptr;
}  // namespace

void ObservationRegistrar::Token::cancel() {
  if (auto observers = observers_.lock()) observers->erase(id_);
  observers_.reset();
}

ObservationRegistrar::Token ObservationRegistrar::observe(Observer observer) {
  auto id = nextID_++;
  observers_->emplace(id, std::move(observer));
  return Token(observers_, id);
}

void ObservationRegistrar::access(std::string_view property) const {
  if (currentScope) currentScope->emplace(this, std::string(property));
}

void ObservationRegistrar::willSet(std::string_view) {}

void ObservationRegistrar::didSet(std::string_view property) {
  // A copy, so that an observer may cancel itself or add another.
  std::vector<Observer> observers;
  for (const auto& [id, o] : *observers_) observers.push_back(o);
  for (const auto& o : observers) o(property);
}

std::set<ObservationTracking::Access> ObservationTracking::track(const std::function<void()>& body) {
  std::set<Access> reads;
  auto* outer = std::exchange(currentScope, &reads);
  try {
    body();
  } catch (...) {
    currentScope = outer;
    throw;
  }
  currentScope = outer;
  return reads;
}

}  // namespace Orvane
