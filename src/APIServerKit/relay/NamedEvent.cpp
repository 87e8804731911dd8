#include <APIServerKit/relay/NamedEvent.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

namespace APIServerKit {

std::string NamedEvent::encodedFrame() const {
  std::string json = "{}";
  if (data.objectValue()) {
    try {
      // Throws for a number that is not finite.
      json = toJSON(data, OrvaneCore::JSONEncoder()).dump();
    } catch (...) {
      json = "{}";
    }
  }
  return "event: " + name + "\ndata: " + json + "\n\n";
}

}  // namespace APIServerKit
