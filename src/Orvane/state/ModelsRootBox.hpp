// A copy of the models folder behind a lock, for code off the main thread.
#pragma once

#include <mutex>
#include <utility>

#include <StorageKit/ModelsRoot.hpp>

namespace Orvane {

class ModelsRootBox {
 public:
  explicit ModelsRootBox(StorageKit::ModelsRoot root) : root_(std::move(root)) {}
  StorageKit::ModelsRoot get() const {
    std::lock_guard lock(mutex_);
    return root_;
  }
  void set(StorageKit::ModelsRoot root) {
    std::lock_guard lock(mutex_);
    root_ = std::move(root);
  }

 private:
  mutable std::mutex mutex_;
  StorageKit::ModelsRoot root_;
};

}  // namespace Orvane
