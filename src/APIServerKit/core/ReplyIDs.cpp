/*
 * Builds reply IDs by appending 24 random hexadecimal digits to the prefix the caller passes in.
 */
#include <APIServerKit/core/ReplyIDs.hpp>

#include <OrvaneCore/ids/UUID.hpp>

#include <algorithm>

namespace APIServerKit {

std::string newReplyID(std::string_view prefix) {
  std::string text = OrvaneCore::UUID::random().lowercaseString();
  std::erase(text, '-');
  return std::string(prefix) + text.substr(0, 24);
}

}  // namespace APIServerKit
