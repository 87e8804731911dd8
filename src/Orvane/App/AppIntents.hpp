// The actions other programs run in the application from the command line,
// in place of the desktop's intents: `orvane ask [--text TEXT] QUESTION…`
// answers one question with the chat model the way Quick Ask does, and
// `orvane remember TEXT…` stores one memory. A later start carries the
// command to the running instance over the instance channel and prints its
// outcome: the reply on standard output (exit 0), or the message on standard
// error (exit 1).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <conc/Task.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneApp {

struct IntentCommand {
  enum class Kind { ask, remember };
  Kind kind = Kind::ask;
  std::string text;                    // the question, or what to remember
  std::optional<std::string> context;  // ask's --text

  bool operator==(const IntentCommand&) const = default;

  // The command of a start's arguments; nothing when they name none.
  static std::optional<IntentCommand> parse(const std::vector<std::string>& arguments);
};

struct IntentOutcome {
  bool succeeded = false;
  std::string text;  // the reply, or the message of the failure

  bool operator==(const IntentOutcome&) const = default;

  // As one line for the instance channel, and back.
  std::string line() const;
  static std::optional<IntentOutcome> parse(const std::string& line);
};

class AppIntents {
 public:
  // Stores one memory and gives back the stored text; a failure's message
  // is the exception's. The application's add-memory action unless a test
  // sets another.
  std::function<conc::Task<std::string>(std::shared_ptr<Orvane::AppState>, std::string)> addMemory;

  // Runs the command on the root state; the state may be gone (or not built
  // yet), which fails the way an unfinished setup does.
  conc::Task<IntentOutcome> perform(IntentCommand command, std::weak_ptr<Orvane::AppState> state) const;
};

}  // namespace OrvaneApp
