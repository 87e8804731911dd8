// The runtime's policies for wired (kept-resident) memory: each answers how
// high the wired limit should be for the tickets that share it and whether a
// further ticket may start. All sizes are bytes. The policies are immutable
// values, safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

// The value a wired-memory manager tells policies apart by: equal policies
// have equal identities.
struct WiredMemoryPolicyIdentity {
  std::string kind;
  std::string value;
  friend bool operator==(const WiredMemoryPolicyIdentity&, const WiredMemoryPolicyIdentity&) = default;
};

// The most memory the device recommends keeping wired; 0 when it reports
// none. The CPU array layer reports no recommended working set, so 0.
std::int64_t wiredMemoryDeviceMaximum();

class WiredMemoryPolicy {
 public:
  virtual ~WiredMemoryPolicy() = default;
  // The wired limit wanted for the manager's baseline and the active
  // tickets' sizes, against the device's recommended maximum.
  std::int64_t limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes) const {
    return limit(baseline, activeSizes, wiredMemoryDeviceMaximum());
  }
  // Whether a ticket of `newSize` may start now.
  bool canAdmit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes, std::int64_t newSize) const {
    return canAdmit(baseline, activeSizes, newSize, wiredMemoryDeviceMaximum());
  }
  // The same with the device maximum given (0 or less: none reported).
  virtual std::int64_t limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes,
                             std::int64_t deviceMaximum) const = 0;
  virtual bool canAdmit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes, std::int64_t newSize,
                        std::int64_t deviceMaximum) const = 0;
  virtual WiredMemoryPolicyIdentity identity() const = 0;
};

// The baseline plus every active ticket, up to the cap or else the device
// maximum.
struct WiredSumPolicy : WiredMemoryPolicy {
  std::optional<std::int64_t> cap;

  explicit WiredSumPolicy(std::optional<std::int64_t> cap = std::nullopt) : cap(cap) {}

  using WiredMemoryPolicy::canAdmit;
  using WiredMemoryPolicy::limit;
  std::int64_t limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes,
                     std::int64_t deviceMaximum) const override;
  bool canAdmit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes, std::int64_t newSize,
                std::int64_t deviceMaximum) const override;
  WiredMemoryPolicyIdentity identity() const override;

  friend bool operator==(const WiredSumPolicy& a, const WiredSumPolicy& b) { return a.cap == b.cap; }
};

// The larger of the baseline and the largest active ticket; admits all.
struct WiredMaxPolicy : WiredMemoryPolicy {
  using WiredMemoryPolicy::canAdmit;
  using WiredMemoryPolicy::limit;
  std::int64_t limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes,
                     std::int64_t deviceMaximum) const override;
  bool canAdmit(std::int64_t, const std::vector<std::int64_t>&, std::int64_t, std::int64_t) const override {
    return true;
  }
  WiredMemoryPolicyIdentity identity() const override { return {"WiredMaxPolicy", ""}; }

  friend bool operator==(const WiredMaxPolicy&, const WiredMaxPolicy&) { return true; }
};

// A fixed limit whatever is active; admits all.
struct WiredFixedPolicy : WiredMemoryPolicy {
  std::int64_t bytes;

  explicit WiredFixedPolicy(std::int64_t limit) : bytes(limit) {}

  using WiredMemoryPolicy::canAdmit;
  using WiredMemoryPolicy::limit;
  std::int64_t limit(std::int64_t, const std::vector<std::int64_t>&, std::int64_t) const override { return bytes; }
  bool canAdmit(std::int64_t, const std::vector<std::int64_t>&, std::int64_t, std::int64_t) const override {
    return true;
  }
  WiredMemoryPolicyIdentity identity() const override { return {"WiredFixedPolicy", std::to_string(bytes)}; }

  friend bool operator==(const WiredFixedPolicy& a, const WiredFixedPolicy& b) { return a.bytes == b.bytes; }
};

// The sum rule over a named budget that reserves `baseBytes` beside the
// active tickets. Budgets with the same identifier are the same budget,
// whatever their sizes.
struct WiredBudgetPolicy : WiredMemoryPolicy {
  using Identifier = std::array<std::uint8_t, 16>;

  Identifier identifier;
  std::int64_t baseBytes;
  std::optional<std::int64_t> cap;

  // A negative base size is stored as 0.
  explicit WiredBudgetPolicy(std::int64_t baseBytes, std::optional<std::int64_t> cap = std::nullopt,
                             Identifier id = randomIdentifier());

  // A fresh random (version 4) identifier.
  static Identifier randomIdentifier();

  using WiredMemoryPolicy::canAdmit;
  using WiredMemoryPolicy::limit;
  std::int64_t limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes,
                     std::int64_t deviceMaximum) const override;
  bool canAdmit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes, std::int64_t newSize,
                std::int64_t deviceMaximum) const override;
  WiredMemoryPolicyIdentity identity() const override;

  friend bool operator==(const WiredBudgetPolicy& a, const WiredBudgetPolicy& b) {
    return a.identifier == b.identifier;
  }
};

}  // namespace LMCommon

template <>
struct std::hash<LMCommon::WiredMemoryPolicyIdentity> {
  std::size_t operator()(const LMCommon::WiredMemoryPolicyIdentity& id) const noexcept {
    const std::size_t a = std::hash<std::string>{}(id.kind);
    return a ^ (std::hash<std::string>{}(id.value) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
template <>
struct std::hash<LMCommon::WiredSumPolicy> {
  std::size_t operator()(const LMCommon::WiredSumPolicy& p) const noexcept {
    return std::hash<LMCommon::WiredMemoryPolicyIdentity>{}(p.identity());
  }
};
template <>
struct std::hash<LMCommon::WiredMaxPolicy> {
  std::size_t operator()(const LMCommon::WiredMaxPolicy& p) const noexcept {
    return std::hash<LMCommon::WiredMemoryPolicyIdentity>{}(p.identity());
  }
};
template <>
struct std::hash<LMCommon::WiredFixedPolicy> {
  std::size_t operator()(const LMCommon::WiredFixedPolicy& p) const noexcept {
    return std::hash<LMCommon::WiredMemoryPolicyIdentity>{}(p.identity());
  }
};
template <>
struct std::hash<LMCommon::WiredBudgetPolicy> {
  std::size_t operator()(const LMCommon::WiredBudgetPolicy& p) const noexcept {
    return std::hash<LMCommon::WiredMemoryPolicyIdentity>{}(p.identity());
  }
};
