// The one way an action that may need the user's consent goes, for every
// tool that asks (commands, commits, file changes and patches, the tools the
// application lends, any call a tool rule makes ask), in this order:
//  1. judge: the tool's verdict on the action: refused (reported at once;
//     nothing is asked or run), cleared without asking, or to be asked, with
//     the warnings to show. An action of several parts (the files of a
//     patch) is judged and asked part by part, each verdict seeing the
//     answers before it.
//  2. ask and wait: the pending action goes out as an event and to the
//     approver; the session serves other requests meanwhile, and the wait
//     counts as paused turn time. "Always allow" allows the tool for the
//     rest of the session. "Skip", a failing or missing approver and a turn
//     stopped before asking all mean no: the tool's answer for a skip goes
//     to the model and nothing runs.
//  3. sandbox: nothing starts on a stopped turn. The tool then readies what
//     confines its run and keeps it undoable: a command runs in the runner's
//     sandbox, after a snapshot of the project its changes are compared
//     with; file changes go through the project-confined file tools, after
//     the turn's checkpoint is open.
//  4. run.
//  5. report: the result event, and the text for the model.
// Sub-agents ask through the same flow in their own session; relay hands
// their questions to the parent's approver, naming who asks.
#pragma once

#include <AgentKit/handlers/ToolContext.hpp>
#include <AgentKit/session/PendingAction.hpp>

#include <conc/Task.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace AgentKit {

class GatedAction {
 public:
  struct Verdict {
    enum class Kind { refuse, clear, ask };
    Kind kind = Kind::ask;
    std::string reason;                           // refuse: shown with the refused result
    std::string text;                             // refuse: the text for the model
    std::optional<PendingAction::Kind> question;  // ask: what the user is shown
    std::vector<std::string> warnings;            // ask

    // The text for the model is {"error": "Refused: <reason>"} unless given.
    static Verdict refused(std::string reason);
    static Verdict refused(std::string reason, std::string text);
    static Verdict cleared();
    static Verdict asking(PendingAction::Kind question, std::vector<std::string> warnings = {});
  };

  // How the run went: done with the text for the model, failed with the
  // error shown and the text for the model, or reported by the run itself
  // (a call that goes on to its tool's own run).
  struct Report {
    enum class Kind { done, failed, reported };
    Kind kind = Kind::done;
    std::string text;
    std::string shown;

    static Report done(std::string text) { return {Kind::done, std::move(text), {}}; }
    static Report failed(std::string shown, std::string text) {
      return {Kind::failed, std::move(text), std::move(shown)};
    }
    static Report reported(std::string text) { return {Kind::reported, std::move(text), {}}; }
  };

  virtual ~GatedAction() = default;

  // 1. The parts judged and asked one after another; one for most actions.
  virtual std::size_t parts() const { return 1; }
  virtual conc::Task<Verdict> judge(std::size_t part) = 0;
  // 2. A part cleared without asking, approved, or skipped (then the text
  // for the model).
  virtual void cleared(std::size_t) {}
  virtual void approved(std::size_t, ApprovalAnswer) {}
  virtual std::string skipped(std::size_t part) = 0;
  // 3. The answer when the turn was stopped before the run, and what
  // confines and records the run.
  virtual std::string stopped() const { return std::string(ToolContext::stoppedText); }
  virtual void prepare() {}
  // 4. May throw ToolCallError, which the caller reports as the call's failure.
  virtual conc::Task<Report> run() = 0;
};

namespace ApprovalFlow {

// Every step, in order; gives the text for the model.
conc::Task<std::string> run(ToolContext& context, GatedAction& action);

// The approver of a sub-agent's session: its questions go out as this
// session's events and to this session's approver, naming `origin` as the
// one who asks.
AgentSession::Approver relay(const ToolContext& context, std::string origin);

}  // namespace ApprovalFlow

}  // namespace AgentKit
