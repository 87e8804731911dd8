/*
 * Turns a start's arguments into a command, runs it on the root state and carries the result as
 * one line of JSON. IntentCommand::parse picks between asking and remembering, and perform awaits
 * the matching action. A failure of that action becomes an outcome with a message instead of
 * leaving the coroutine. IntentOutcome's line and parse must agree on the keys ok and text.
 */
#include <Orvane/App/AppIntents.hpp>

#include <QJsonDocument>
#include <QJsonObject>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/state/UserFacingErrors.hpp>
#include <Orvane/quickask/QuickAskController.hpp>
#include <Orvane/quickask/QuickAskError.hpp>
#include <Orvane/memory/AddMemoryIntent.hpp>

namespace OrvaneApp {

namespace {

std::string joined(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
  std::string text;
  for (auto it = from; it != to; ++it) {
    if (!text.empty()) text += ' ';
    text += *it;
  }
  return text;
}

}  // namespace

std::optional<IntentCommand> IntentCommand::parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  if (arguments[0] == "remember")
    return IntentCommand{Kind::remember, joined(arguments.begin() + 1, arguments.end()), {}};
  if (arguments[0] != "ask") return std::nullopt;
  IntentCommand command;
  auto rest = arguments.begin() + 1;
  // --text counts only directly after ask; further on it is part of the question. With ask --text
  // note why so, the context is note and the text is why so.
  if (rest != arguments.end() && *rest == "--text") {
    ++rest;
    if (rest != arguments.end()) command.context = *rest++;
  }
  command.text = joined(rest, arguments.end());
  return command;
}

std::string IntentOutcome::line() const {
  // Compact JSON writes a line break inside the text as an escape, so a reply of several lines
  // still fits on one line.
  return QJsonDocument(QJsonObject{{"ok", succeeded}, {"text", QString::fromStdString(text)}})
      .toJson(QJsonDocument::Compact)
      .toStdString();
}

std::optional<IntentOutcome> IntentOutcome::parse(const std::string& line) {
  const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
  if (!document.isObject()) return std::nullopt;
  const auto object = document.object();
  if (!object.value("ok").isBool() || !object.value("text").isString()) return std::nullopt;
  return IntentOutcome{object.value("ok").toBool(), object.value("text").toString().toStdString()};
}

conc::Task<IntentOutcome> AppIntents::perform(IntentCommand command, std::weak_ptr<Orvane::AppState> weak) const {
  // The locked pointer lives in the coroutine's frame, so the state stays alive across the awaits
  // below.
  const auto state = weak.lock();
  if (!state) co_return IntentOutcome{false, Orvane::QuickAskError(Orvane::QuickAskError::Case::notReady).message()};
  // Each outcome is made outside the awaiting expression: the compiler's
  // temporaries of an awaited aggregate are not safe to rely on.
  std::exception_ptr failure;
  std::string reply;
  try {
    if (command.kind == IntentCommand::Kind::remember) {
      if (addMemory) {
        reply = co_await addMemory(state, command.text);
      } else {
        auto stored = Orvane::AddMemoryIntent::perform(command.text);
        reply = co_await stored;
      }
    } else {
      reply = co_await Orvane::QuickAskController::answerQuestion(command.text, command.context, state,
                                                                  {state->flows().loading, state->flows().chat});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return IntentOutcome{true, std::move(reply)};
  try {
    // Rethrown only to sort it by type. What neither handler turns into an outcome falls through
    // to the general message, which needs the stored exception.
    std::rethrow_exception(failure);
  } catch (const Orvane::QuickAskError& error) {
    co_return IntentOutcome{false, error.message()};
  } catch (const std::exception& error) {
    // The memory feature's failures are already written for the user.
    if (command.kind == IntentCommand::Kind::remember) co_return IntentOutcome{false, error.what()};
  } catch (...) {}
  co_return IntentOutcome{false, Orvane::userFacingError(failure).message()};
}

}  // namespace OrvaneApp
