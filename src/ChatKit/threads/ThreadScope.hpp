// Which threads a listing or a search covers, judged by the thread's project
// alone: every thread, the plain chats, the coding sessions, or the threads of
// one project. Archived and private threads are the using operation's concern.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

class ThreadScope {
 public:
  enum class Kind { all, chats, sessions, project };

  static ThreadScope all() { return ThreadScope(Kind::all, std::nullopt); }
  static ThreadScope chats() { return ThreadScope(Kind::chats, std::nullopt); }
  static ThreadScope sessions() { return ThreadScope(Kind::sessions, std::nullopt); }
  static ThreadScope project(UUID projectID) { return ThreadScope(Kind::project, projectID); }

  Kind kind() const { return kind_; }
  // The project of a `project` scope; nothing for the others.
  const std::optional<UUID>& projectID() const { return projectID_; }

  bool includes(const ChatThread& thread) const;

  bool operator==(const ThreadScope&) const = default;

 private:
  ThreadScope(Kind kind, std::optional<UUID> projectID) : kind_(kind), projectID_(projectID) {}

  Kind kind_;
  std::optional<UUID> projectID_;
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::ThreadScope> {
  std::size_t operator()(const ChatKit::ThreadScope& s) const {
    return ChatKit::RecordCoding::hashFields(s.kind(), s.projectID());
  }
};
