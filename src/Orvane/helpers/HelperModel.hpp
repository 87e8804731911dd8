// A model lent to a background job (a title, memories, a compaction summary):
// the engine to ask and the name to send it, the name shown to the person,
// whether it is the chat model itself, and the loaded model whose use it
// counts while it is out.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <EngineKit/ChatEngine.hpp>
#include <OrvaneCore/ids/OrvaneModelID.hpp>

namespace Orvane {

struct HelperModel {
  std::shared_ptr<const EngineKit::ChatEngine> client;
  std::string requestModel;
  std::string name;
  bool isChatModel = false;
  // None for the operating system's on-device model.
  std::optional<OrvaneCore::OrvaneModelID> localID;
};

// Why a library model could not serve as a helper; the text is the sentence
// shown to the person.
struct HelperUnavailable : std::runtime_error {
  explicit HelperUnavailable(const std::string& text) : std::runtime_error(text), text(text) {}
  std::string text;
};

}  // namespace Orvane
