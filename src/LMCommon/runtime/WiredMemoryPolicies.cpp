/*
 * Computes wired limits and admission answers from a baseline, the active sizes and an optional
 * cap. The sum and budget policies share the same helpers; the budget merely adds its base bytes
 * to the baseline first. A set cap replaces the device maximum instead of combining with it. The
 * max policy ignores both.
 */
#include <LMCommon/runtime/WiredMemoryPolicies.hpp>

#include <algorithm>
#include <limits>
#include <random>

namespace LMCommon {

namespace {

// Sums saturate: sizes come from callers and must not overflow.
std::int64_t saturatingByteSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Addition overflows only when both operands have the same sign, so the sign of `b` tells which
  // end to stop at.
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

std::int64_t total(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes) {
  std::int64_t sum = baseline;
  for (std::int64_t size : activeSizes) sum = saturatingByteSum(sum, size);
  return sum;
}

std::int64_t sumLimit(std::int64_t total, const std::optional<std::int64_t>& cap, std::int64_t deviceMaximum) {
  // A negative cap counts as 0. For a total of 120 and a device maximum of 80, a cap of 100 gives
  // 100, and no cap gives 80.
  if (cap) return std::min(std::max<std::int64_t>(*cap, 0), total);
  return deviceMaximum > 0 ? std::min(total, deviceMaximum) : total;
}

bool sumAdmits(std::int64_t total, std::int64_t newSize, const std::optional<std::int64_t>& cap,
               std::int64_t deviceMaximum) {
  // A negative new size counts as 0, so it can't make room. Reaching the bound exactly is allowed:
  // 70 plus 30 passes a cap of 100.
  const std::int64_t wanted = saturatingByteSum(total, std::max<std::int64_t>(newSize, 0));
  if (cap) return wanted <= std::max<std::int64_t>(*cap, 0);
  return deviceMaximum <= 0 || wanted <= deviceMaximum;
}

// The word keeps a missing cap distinct from a cap of 0 in the identity.
std::string capText(const std::optional<std::int64_t>& cap) { return cap ? std::to_string(*cap) : "none"; }

}  // namespace

std::int64_t wiredMemoryDeviceMaximum() { return 0; }

std::int64_t WiredSumPolicy::limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes,
                                   std::int64_t deviceMaximum) const {
  return sumLimit(total(baseline, activeSizes), cap, deviceMaximum);
}

bool WiredSumPolicy::canAdmit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes, std::int64_t newSize,
                              std::int64_t deviceMaximum) const {
  return sumAdmits(total(baseline, activeSizes), newSize, cap, deviceMaximum);
}

WiredMemoryPolicyIdentity WiredSumPolicy::identity() const { return {"WiredSumPolicy", capText(cap)}; }

std::int64_t WiredMaxPolicy::limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes,
                                   std::int64_t) const {
  // Starting from 0 keeps the limit from going negative, even with a negative baseline.
  std::int64_t largest = 0;
  for (std::int64_t size : activeSizes) largest = std::max(largest, size);
  return std::max(baseline, largest);
}

WiredBudgetPolicy::WiredBudgetPolicy(std::int64_t baseBytes, std::optional<std::int64_t> cap, Identifier id)
    : identifier(id), baseBytes(std::max<std::int64_t>(baseBytes, 0)), cap(cap) {}

WiredBudgetPolicy::Identifier WiredBudgetPolicy::randomIdentifier() {
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  Identifier id{};
  for (std::size_t i = 0; i < id.size(); i += 8) {
    const std::uint64_t word = generator();
    for (std::size_t j = 0; j < 8; ++j) id[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // Sets the version and variant bits and keeps the rest random: 0xAB in byte 6 becomes 0x4B, and
  // 0xFF in byte 8 becomes 0xBF.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::int64_t WiredBudgetPolicy::limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes,
                                      std::int64_t deviceMaximum) const {
  return sumLimit(total(saturatingByteSum(baseline, baseBytes), activeSizes), cap, deviceMaximum);
}

bool WiredBudgetPolicy::canAdmit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes,
                                 std::int64_t newSize, std::int64_t deviceMaximum) const {
  return sumAdmits(total(saturatingByteSum(baseline, baseBytes), activeSizes), newSize, cap, deviceMaximum);
}

WiredMemoryPolicyIdentity WiredBudgetPolicy::identity() const {
  // Only the identifier is written, as 32 hex digits. Base size and cap stay out, in step with
  // operator==.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t byte : identifier) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return {"WiredBudgetPolicy", text};
}

}  // namespace LMCommon
