// A load waiting in the load sheet for the user's options, and the check the
// sheet applies to a vision projector file picked by hand.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <Orvane/state/InspectedModel.hpp>
#include <Orvane/state/LoadOptions.hpp>

namespace Orvane {

struct PendingModelLoad {
  InspectedModel model;
  std::string name;           // the display name the sheet shows
  LoadOptions options;        // what the sheet starts from and edits
  bool isRemembered = false;  // the remembered-options store has this model's key
  bool showsChat = false;     // confirming also returns the window to the chat

  bool operator==(const PendingModelLoad&) const = default;

  // The model key: two pending loads of one model share it whatever their
  // options.
  std::string id() const { return model.modelKey(); }
};

// Nothing when `file` is a GGUF vision projector (architecture "clip", type
// "projector" or "mmproj", or "mmproj" in its name), else the message to show.
std::optional<std::string> projectorFileProblem(const std::filesystem::path& file);

}  // namespace Orvane

template <>
struct std::hash<Orvane::PendingModelLoad> {
  std::size_t operator()(const Orvane::PendingModelLoad& load) const noexcept;
};
