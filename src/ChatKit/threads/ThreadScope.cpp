/*
 * Switches on the scope's kind and tests whether the thread's project is absent, present or equal
 * to the scope's own.
 */
#include <ChatKit/threads/ThreadScope.hpp>

namespace ChatKit {

bool ThreadScope::includes(const ChatThread& thread) const {
  switch (kind_) {
    case Kind::all: return true;
    case Kind::chats: return !thread.projectID;
    case Kind::sessions: return thread.projectID.has_value();
    case Kind::project: return thread.projectID == projectID_;
  }
  return false;
}

}  // namespace ChatKit
