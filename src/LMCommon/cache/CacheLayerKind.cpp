/*
 * Classifies a cache by its runtime type into a small value that can be compared, hashed and
 * queried without the cache. layerKind builds that value, descending into cache lists, and the
 * property methods answer by visiting the variant, with composites asking their children in turn.
 * The result is a snapshot holding sizes and no reference to the cache.
 */
#include <LMCommon/cache/CacheLayerKind.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <algorithm>
#include <functional>

namespace LMCommon {
namespace {

// Merges several lambdas into one visitor whose overload is picked by the variant's active type. A
// new alternative in CacheLayerKind stops each visit below from compiling until it is handled
// there.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Passing the property as a member pointer lets the three boolean queries share one recursion,
// since a nested composite calls back in here. A composite without children gives false.
bool anyChild(const CacheLayerKind::Composite& c, bool (CacheLayerKind::*property)() const) {
  return std::any_of(c.children.begin(), c.children.end(), [&](const CacheLayerKind& k) { return (k.*property)(); });
}

}  // namespace

bool CacheLayerKind::containsAttention() const {
  return std::visit(Overloaded{[](const Attention&) { return true; }, [](const RotatingAttention&) { return true; },
                               [](const StateSpace&) { return false; },
                               [](const Composite& c) { return anyChild(c, &CacheLayerKind::containsAttention); }},
                    value);
}

bool CacheLayerKind::containsStateSpace() const {
  return std::visit(Overloaded{[](const Attention&) { return false; }, [](const RotatingAttention&) { return false; },
                               [](const StateSpace&) { return true; },
                               [](const Composite& c) { return anyChild(c, &CacheLayerKind::containsStateSpace); }},
                    value);
}

// One bounded child is enough to make a composite bounded, even beside unbounded ones. This
// matches tokenCapacity, which has a value exactly when this is true, and the two must change
// together.
bool CacheLayerKind::isBounded() const {
  return std::visit(Overloaded{[](const Attention& a) { return a.maxSize.has_value(); },
                               [](const RotatingAttention&) { return true; }, [](const StateSpace&) { return false; },
                               [](const Composite& c) { return anyChild(c, &CacheLayerKind::isBounded); }},
                    value);
}

std::optional<std::int64_t> CacheLayerKind::tokenCapacity() const {
  return std::visit(Overloaded{[](const Attention& a) { return a.maxSize; },
                               [](const RotatingAttention& r) { return std::optional<std::int64_t>(r.maxSize); },
                               [](const StateSpace&) { return std::optional<std::int64_t>(); },
                               [](const Composite& c) {
                                 // Children with capacities 512, none and 2048 give 2048. It stays
                                 // empty when no child has a capacity.
                                 std::optional<std::int64_t> largest;
                                 for (const auto& child : c.children)
                                   if (auto capacity = child.tokenCapacity())
                                     if (!largest || *capacity > *largest) largest = capacity;
                                 return largest;
                               }},
                    value);
}

std::size_t CacheLayerKind::hash() const {
  // Starting from the variant index separates kinds that carry the same numbers. The fields that
  // equality compares are mixed in below, so equal kinds hash alike, and a field added to a kind
  // belongs in both.
  std::size_t seed = value.index();
  auto combine = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  std::hash<std::int64_t> h;
  // A fixed number stands for an absent maxSize. A collision with a real size does no harm,
  // because equality still tells the two apart.
  std::visit(Overloaded{[&](const Attention& a) { combine(a.maxSize ? h(*a.maxSize) : 0x51u); },
                        [&](const RotatingAttention& r) {
                          combine(h(r.maxSize));
                          combine(h(r.keep));
                        },
                        [](const StateSpace&) {},
                        [&](const Composite& c) {
                          // The mixing depends on order, as does comparing the child vectors, so
                          // the same children in another order normally hash differently.
                          for (const auto& child : c.children) combine(child.hash());
                        }},
             value);
  return seed;
}

CacheLayerKind layerKind(const KVCache& cache) {
  // Relies on a rotating cache always reporting a maxSize, since the optional is dereferenced
  // here.
  if (const auto* rotating = dynamic_cast<const RotatingKVCache*>(&cache))
    return CacheLayerKind::rotatingAttention(*rotating->maxSize(), rotating->keep());
  if (dynamic_cast<const MambaCache*>(&cache)) return CacheLayerKind::stateSpace();
  if (const auto* list = dynamic_cast<const CacheList*>(&cache)) {
    std::vector<CacheLayerKind> children;
    // Recursion keeps nested lists as nested composites in child order, so the kind mirrors the
    // tree. The children must not be null.
    for (const auto& child : list->caches()) children.push_back(layerKind(*child));
    return CacheLayerKind::composite(std::move(children));
  }
  if (dynamic_cast<const ArraysCache*>(&cache)) return CacheLayerKind::stateSpace();
  return CacheLayerKind::attention(cache.maxSize());
}

}  // namespace LMCommon
