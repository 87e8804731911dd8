// One entry of a model's cache list that holds several child caches, for
// layers that combine mechanisms (attention beside a state-space path). The
// list stores nothing per position: operations forward to the children or
// combine their answers. Lists may nest.
#pragma once

#include <LMCommon/cache/KVCache.hpp>

#include <functional>
#include <string>
#include <vector>

namespace LMCommon {

class CacheList : public BaseKVCache {
 public:
  explicit CacheList(KVCacheList caches) : caches_(std::move(caches)) {}

  const std::shared_ptr<KVCache>& operator[](std::size_t i) const { return caches_.at(i); }
  std::size_t size() const { return caches_.size(); }
  const KVCacheList& caches() const { return caches_; }

  // Replaces every non-list child (recursing into nested lists) by the
  // function's result for it.
  void transformLeaves(const std::function<std::shared_ptr<KVCache>(const std::shared_ptr<KVCache>&)>& transform);
  // The same, handing each leaf its path: `prefix` followed by the child
  // indices down to it.
  void transformLeaves(const std::vector<std::size_t>& prefix,
                       const std::function<std::shared_ptr<KVCache>(const std::vector<std::size_t>&,
                                                                    const std::shared_ptr<KVCache>&)>& transform);

  std::vector<arrays::Array> innerState() const override;
  // Stops the process: layers update the children.
  std::pair<arrays::Array, arrays::Array> update(const arrays::Array& keys, const arrays::Array& values) override;
  // The children's states joined in order.
  std::vector<arrays::Array> state() const override;
  // Hands each child the next slice of as many arrays as it holds now.
  void setState(std::vector<arrays::Array> state) override;
  // Child count, then per child: class name, state count, metaState count
  // and the child's metaState.
  std::vector<std::string> metaState() const override;
  // Ignored: a list is configured only by its children.
  void setMetaState(std::vector<std::string>) override {}
  bool isTrimmable() const override { return canTrim(0); }
  bool canTrim(std::int64_t afterAppending) const override;
  // Trims every child; returns what the last one removed.
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;
  void prepare(const std::optional<std::vector<std::int64_t>>& lengths) override;
  void prepareLengthsArray(const std::optional<arrays::Array>& lengths) override;
  void finalize() override;

 private:
  KVCacheList caches_;
};

// The class name a prompt-cache file records for a cache: "KVCache" for the
// simple cache and any kind without a name of its own.
std::string cacheClassName(const KVCache& cache);

}  // namespace LMCommon
