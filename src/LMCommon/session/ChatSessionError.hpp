// The errors a chat session raises itself: a realized cache that no longer
// fits the session's cache settings, saving before any cache exists, and a
// prompt that leaves nothing for the model to process.
#pragma once

#include <LMCommon/cache/KVCacheConfiguration.hpp>

#include <exception>
#include <optional>
#include <string>

namespace LMCommon {

class ChatSessionError : public std::exception {
 public:
  enum class Kind { kvCacheConfigurationChanged, noCacheAvailable, emptyPreparedInput };

  static ChatSessionError kvCacheConfigurationChanged(std::optional<KVCacheConfiguration> previous,
                                                      std::optional<KVCacheConfiguration> requested);
  static ChatSessionError noCacheAvailable() { return ChatSessionError(Kind::noCacheAvailable); }
  static ChatSessionError emptyPreparedInput() { return ChatSessionError(Kind::emptyPreparedInput); }

  Kind kind() const { return kind_; }
  // Only for kvCacheConfigurationChanged; not part of the description.
  const std::optional<KVCacheConfiguration>& previous() const { return previous_; }
  const std::optional<KVCacheConfiguration>& requested() const { return requested_; }

  // The localized description.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  explicit ChatSessionError(Kind kind);
  Kind kind_;
  std::optional<KVCacheConfiguration> previous_;
  std::optional<KVCacheConfiguration> requested_;
  std::string description_;
};

}  // namespace LMCommon
