/*
 * Words the message for each kind of refused path from the path and, for links, the link and its
 * target.
 */
#include <AgentKit/project/PathError.hpp>

namespace AgentKit {

// The constructor calls this before link_ and target_ are set, so linkOutside must call it again
// once they are.
std::string PathError::makeMessage() const {
  static constexpr const char* leaves =
      ", which is outside the project. Links that leave the project can't be read or changed. Don't retry this path.";
  switch (kind_) {
    case Kind::outsideRoot:
      return "Path '" + path_ + "' is outside the project folder. Use a path relative to the project root.";
    case Kind::linkOutside:
      // Here the path itself is the link, so it isn't named twice.
      if (path_ == link_) return "'" + path_ + "' is a symbolic link to " + target_ + leaves;
      return "'" + path_ + "' goes through '" + link_ + "', a symbolic link to " + target_ + leaves;
    case Kind::gitReadOnly: return "'" + path_ + "' is inside .git/, which is read-only.";
    case Kind::notFound: return "'" + path_ + "' does not exist.";
    case Kind::notAFile: return "'" + path_ + "' is not a regular file.";
    case Kind::notADirectory: return "'" + path_ + "' is not a directory.";
    case Kind::empty: return "Path is empty.";
  }
  return {};
}

}  // namespace AgentKit
