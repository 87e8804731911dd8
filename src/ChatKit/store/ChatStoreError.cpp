/*
 * Builds the log text of a chat store error once, from its kind and id, and hashes those same two
 * fields, which are also the ones operator== compares, so equal errors hash alike.
 */
#include <ChatKit/store/ChatStoreError.hpp>

#include <ChatKit/records/OrvaneRecord.hpp>

namespace ChatKit {
namespace {

const char* kindName(ChatStoreError::Kind kind) {
  switch (kind) {
    case ChatStoreError::Kind::threadNotFound: return "threadNotFound";
    case ChatStoreError::Kind::messageNotFound: return "messageNotFound";
    case ChatStoreError::Kind::projectNotFound: return "projectNotFound";
    case ChatStoreError::Kind::projectRootInUse: return "projectRootInUse";
  }
  // Reached when the value matches none of the enumerators.
  return "unknown";
}

}  // namespace

ChatStoreError::ChatStoreError(Kind kind, const UUID& id)
    : kind_(kind), id_(id), description_(std::string(kindName(kind)) + " " + id.uuidString()) {}

}  // namespace ChatKit

std::size_t std::hash<ChatKit::ChatStoreError>::operator()(const ChatKit::ChatStoreError& e) const noexcept {
  return ChatKit::RecordCoding::hashFields(static_cast<int>(e.kind()), e.id());
}
