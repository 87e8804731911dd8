// Saving one memory in the running application without opening a chat: the
// text is stored as a global fact. The application shell exposes it (a link,
// a command of the running instance); it runs on the main executor.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <conc/Task.hpp>

namespace Orvane {

class AppState;

// A refusal shown to the person who asked; `what()` is the message.
struct AskOrvaneIntentError : std::runtime_error {
  explicit AskOrvaneIntentError(const std::string& message) : std::runtime_error(message), message(message) {}
  std::string message;
};

// The root state of the running application: set when it is made, none
// before that and after it is gone.
namespace RunningAppState {
void set(const std::shared_ptr<AppState>& state);
std::shared_ptr<AppState> get();
}  // namespace RunningAppState

struct AddMemoryIntent {
  static constexpr std::string_view title = "Add Orvane Memory";
  static constexpr std::string_view textTitle = "Text";
  static constexpr std::string_view summaryPrefix = "Remember ";

  // Stores the trimmed text as a global fact and gives the trimmed text back;
  // throws AskOrvaneIntentError. Runs on the main executor.
  static conc::Task<std::string> perform(std::string text);
};

}  // namespace Orvane
