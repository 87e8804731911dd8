// Observation of a state object's properties, property by property: a reader
// of a property is recorded while a tracking scope is open, and a change of a
// property is announced to the object's observers after it is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace Orvane {

class ObservationRegistrar {
 public:
  // Called after an announced change with the property's name.
  using Observer = std::function<void(std::string_view property)>;

  class Token {
   public:
    Token() = default;
    Token(Token&&) noexcept = default;
    Token& operator=(Token&&) noexcept = default;
    ~Token() { cancel(); }
    void cancel();

   private:
    friend class ObservationRegistrar;
    Token(std::weak_ptr<std::map<std::uint64_t, Observer>> observers, std::uint64_t id)
        : observers_(std::move(observers)), id_(id) {}
    std::weak_ptr<std::map<std::uint64_t, Observer>> observers_;
    std::uint64_t id_ = 0;
  };

  ObservationRegistrar() : observers_(std::make_shared<std::map<std::uint64_t, Observer>>()) {}
  ObservationRegistrar(const ObservationRegistrar&) = delete;
  ObservationRegistrar& operator=(const ObservationRegistrar&) = delete;

  [[nodiscard]] Token observe(Observer observer);

  // A read of the property: recorded in the innermost open tracking scope.
  void access(std::string_view property) const;
  // The two halves of an announced change, around the store of the value.
  void willSet(std::string_view property);
  void didSet(std::string_view property);

 private:
  std::shared_ptr<std::map<std::uint64_t, Observer>> observers_;
  std::uint64_t nextID_ = 1;
};

// The properties read while `body` ran, each as its registrar and name;
// scopes nest, and a read counts in the innermost one only.
struct ObservationTracking {
  using Access = std::pair<const ObservationRegistrar*, std::string>;
  static std::set<Access> track(const std::function<void()>& body);
};

}  // namespace Orvane
