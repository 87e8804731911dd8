// The state and logic of the Quick Ask panel: the question, the selected text
// it is about, the streamed answer and where the question stands. At most one
// answer runs at a time, as a task on the main executor that holds the
// controller weakly; a finished exchange can become an ordinary chat. The
// panel itself (showing, placing, the global shortcut) is the desktop
// integration's, which installs `present` and `showMainWindow`.
//
// Every ask has its own number: a task that Stop cancelled may still be
// unwinding when the next question starts, and its late writes (a chunk
// already delivered, its last phase) are dropped because its number is no
// longer the current one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <OrvaneCore/ids/UUID.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/Observed.hpp>
#include <Orvane/state/QuickAskActivity.hpp>
#include <Orvane/quickask/QuickAskReadiness.hpp>

namespace Orvane {

class AppState;

class QuickAskController final : public QuickAskActivity, public std::enable_shared_from_this<QuickAskController> {
 public:
  struct Phase {
    enum class Kind { idle, loadingModel, answering, done, failed };
    Kind kind = Kind::idle;
    std::string text;  // the loading model's name, or the failure's message

    static Phase idle() { return {Kind::idle, {}}; }
    static Phase loadingModel(std::string name) { return {Kind::loadingModel, std::move(name)}; }
    static Phase answering() { return {Kind::answering, {}}; }
    static Phase done() { return {Kind::done, {}}; }
    static Phase failed(std::string message) { return {Kind::failed, std::move(message)}; }
    bool operator==(const Phase&) const = default;
  };

  QuickAskController() = default;
  QuickAskController(const QuickAskController&) = delete;
  QuickAskController& operator=(const QuickAskController&) = delete;
  ~QuickAskController();

  ObservationRegistrar& registrar() { return registrar_; }

 private:
  ObservationRegistrar registrar_;

 public:
  Observed<std::string> question{registrar_, "question"};
  Observed<std::optional<std::string>> selection{registrar_, "selection"};
  Observed<std::string> answer{registrar_, "answer"};
  Observed<Phase> phase{registrar_, "phase", Phase::idle()};
  // Why the global shortcut is not registered; none when it is or is off.
  // Written by the desktop integration, shown by the general settings.
  Observed<std::optional<std::string>> hotKeyProblem{registrar_, "hotKeyProblem"};
  // Grows with every request to show the panel; the view refocuses on it.
  Observed<std::int64_t> showCount{registrar_, "showCount", 0};

  std::weak_ptr<AppState> state;
  // The flows of that state, set with it; a question waits for both.
  std::optional<QuickAskFlows> flows;
  // Set by the desktop integration: true shows the panel, false hides it.
  std::function<void(bool)> present;
  std::function<void()> showMainWindow;
  // How a question's model load starts; the root state's own when unset.
  QuickAskReadiness::StartLoad startLoad;

  // Shows the panel. A non-blank selection (trimmed, clipped) replaces the
  // whole exchange and stops a running answer; none keeps everything.
  void show(const std::optional<std::string>& selected);
  // Return in the question field: nothing while busy or with nothing to ask.
  void ask();
  void stop();
  bool isBusy() const override;
  bool canOpenInChat() const;
  void openInChat();

  // The question pipeline without a panel (`orvane ask`): the cleaned answer,
  // or QuickAskError, a cancellation or an engine's error.
  static conc::Task<std::string> answerQuestion(std::string question, std::optional<std::string> selection,
                                                std::shared_ptr<AppState> state, QuickAskFlows flows,
                                                QuickAskReadiness::StartLoad startLoad = {});
  // Stores the exchange as a new chat of two messages; none when the chat or
  // a message could not be stored (a half-stored chat is deleted again).
  static conc::Task<std::optional<OrvaneCore::UUID>> saveAsChat(std::string sent, std::string answer,
                                                                std::shared_ptr<AppState> state, ChatFlow& chat);

 private:
  struct Asking;
  static conc::Task<std::string> streamAnswer(std::string question, std::optional<std::string> selection,
                                              std::shared_ptr<AppState> state, QuickAskFlows flows,
                                              QuickAskReadiness::StartLoad startLoad, std::shared_ptr<Asking> asking);
  static conc::Task<void> runAsk(std::shared_ptr<Asking> asking, std::string question,
                                 std::optional<std::string> selection, std::shared_ptr<AppState> state,
                                 QuickAskFlows flows, QuickAskReadiness::StartLoad startLoad);
  static conc::Task<void> runOpenInChat(std::weak_ptr<QuickAskController> weak, std::string sent, std::string answer,
                                        std::shared_ptr<AppState> state, ChatFlow& chat);

  std::optional<conc::TaskHandle<void>> task_;
  std::optional<conc::TaskHandle<void>> saving_;
  std::optional<std::string> sentMessage_;
  std::uint64_t currentAsk_ = 0;
};

// Points the root state's controller (when it has one) back at the state and
// lets the engine events see whether a question is under way.
void attachQuickAsk(const std::shared_ptr<AppState>& state, QuickAskFlows flows);

}  // namespace Orvane
