// The errors of the chat stores for a record that is not there (a thread, a
// message, a project) and for a project root already used by another project.
// Each carries the id concerned; the text of what() is for logs only.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

class ChatStoreError : public std::exception {
 public:
  enum class Kind { threadNotFound, messageNotFound, projectNotFound, projectRootInUse };

  static ChatStoreError threadNotFound(const UUID& id) { return {Kind::threadNotFound, id}; }
  static ChatStoreError messageNotFound(const UUID& id) { return {Kind::messageNotFound, id}; }
  static ChatStoreError projectNotFound(const UUID& id) { return {Kind::projectNotFound, id}; }
  // `id` is the project that already uses the root.
  static ChatStoreError projectRootInUse(const UUID& id) { return {Kind::projectRootInUse, id}; }

  Kind kind() const noexcept { return kind_; }
  const UUID& id() const noexcept { return id_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const ChatStoreError& other) const noexcept { return kind_ == other.kind_ && id_ == other.id_; }

 private:
  ChatStoreError(Kind kind, const UUID& id);

  Kind kind_;
  UUID id_;
  std::string description_;
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::ChatStoreError> {
  std::size_t operator()(const ChatKit::ChatStoreError& e) const noexcept;
};
