// Messages of the export tests: in thread A, with the given parts.
#pragma once

#include <string>
#include <vector>

#include "../ChatStoreFixtures.hpp"

namespace ChatKitTests {

inline ChatKit::StoredMessage partsMessage(EngineKit::ChatRole role, std::string content,
                                           const std::vector<ChatKit::MessagePart>& parts = {}) {
  ChatKit::StoredMessage m = makeMessage(threadA, std::move(content), 200, role);
  m.partsJSON = ChatKit::StoredMessage::encodeParts(parts);
  return m;
}

}  // namespace ChatKitTests
