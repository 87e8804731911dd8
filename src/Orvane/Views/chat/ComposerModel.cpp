/*
 * Drives the message field: it holds the typed text, works out what is drawn around it, and turns
 * keys, buttons, drops and pastes into calls on the chat flow, the agent flow or the loader. Text
 * changes pass through setText(), which runs refresh(). That computes a whole new View while
 * recording which observed properties were read, and a later change of one of them runs it again.
 * Suggestion rows are not stored but rebuilt from the text when needed, so their order must stay
 * the same for drawing and for applying.
 */
#include <Orvane/Views/chat/ComposerModel.hpp>

#include <algorithm>
#include <variant>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QVariantMap>

#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/shell/ShellMode.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/models/ReasoningLevel.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/DroppedFiles.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/chat/StarterAgents.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace OrvaneViews {

namespace fs = std::filesystem;
using AgentKit::ShellMode;
using Key = OrvaneCore::SuggestionSelection::Key;
using Outcome = OrvaneCore::SuggestionSelection::Outcome;

namespace {

constexpr std::size_t maxCommandRows = 8;

bool hasWhiteSpace(std::string_view text) {
  // Tested by code point, so a character of several bytes is judged whole and not byte by byte.
  const auto points = OrvaneCore::TextUnits::codePoints(text);
  return std::any_of(points.begin(), points.end(), [](char32_t c) { return OrvaneCore::TextUnits::isWhiteSpace(c); });
}

QString reasoningLevelLabel(const std::optional<std::string>& raw) {
  // No stored level and an unknown raw value both end as "Default".
  const auto level = raw ? OrvaneCore::fromRawValue<OrvaneCore::ReasoningLevel>(*raw) : std::nullopt;
  return level ? qtText(OrvaneCore::displayTitle(*level)) : QString("Default");
}

// One chip of the attachment row: its texts, widths and the icon to draw.
QVariantMap chip(const ChatKit::StoredAttachment& attachment, const QUrl& url, const std::optional<std::string>& note) {
  using Kind = ChatKit::StoredAttachment::Kind;
  QVariantMap m;
  m["id"] = qtText(attachment.id.uuidString());
  m["filename"] = qtText(attachment.filename);
  m["url"] = url;
  m["note"] = note ? qtText(*note) : QString();
  // A note takes the place of the size here and of the file name in the help, and gets a wider
  // text. A negative byte count is raised to 0 first, because the cast to unsigned would turn -1
  // into a huge size.
  m["detail"] = note ? qtText(*note)
                     : qtText(OrvaneCore::ByteSize::format(
                           static_cast<std::uint64_t>(std::max<std::int64_t>(0, attachment.bytes))));
  m["help"] = note ? qtText(*note) : qtText(attachment.filename);
  m["maxTextWidth"] = note ? 220 : 140;
  // An attachment of another kind still counts as a picture if its type starts with "image/"; the
  // symbol and the fill below go by the kind alone.
  m["isPicture"] = attachment.kind == Kind::image || attachment.mime.starts_with("image/");
  m["symbol"] = attachment.kind == Kind::image ? "photo" : attachment.isFolder() ? "folder" : "doc.text";
  m["fill"] = attachment.kind == Kind::image ? "pink" : "lime";
  m["removeHelp"] = "Remove " + qtText(attachment.filename);
  return m;
}

}  // namespace

ComposerModel::ComposerModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agent,
                             Orvane::LoadRoad& loading, Actions actions, QObject* parent)
    : QObject(parent), state_(state), chat_(chat), agentFlow_(agent), loading_(loading), actions_(std::move(actions)) {
  // Until the first refresh has filled watched_, a notification matches nothing and is passed
  // over.
  observe(state_.registrar(), stateToken_);
  observe(state_.settings().registrar(), settingsToken_);
  // The composer comes on screen with the focus.
  focused_ = true;
  refresh();
}

ComposerModel::~ComposerModel() = default;

// Watches one registrar. A property is known by the registrar's address together with its name, so
// equal names on the state, the settings and an agent stay apart. A change during a refresh only
// asks for another round; otherwise it counts only if the last refresh read that property.
void ComposerModel::observe(Orvane::ObservationRegistrar& registrar, Orvane::ObservationRegistrar::Token& token) {
  const auto* key = &registrar;
  token = registrar.observe([this, key](std::string_view property) {
    if (refreshing_) {
      refreshAgain_ = true;
    } else if (watched_.contains({key, std::string(property)})) {
      refresh();
    }
  });
}

void ComposerModel::setText(const QString& text) {
  // Also stops the echo if the field writes back a text it was just given.
  if (text == text_) return;
  text_ = text;
  // Another text means another list of suggestions, so the old highlight would point at the wrong
  // row.
  selection_.reset();
  const std::string now = text_.toStdString();
  // A dismissal holds for the exact text it was made on: Escape at "/mo" hides the list, and
  // typing on to "/mod" brings it back.
  if (dismissedText_ && *dismissedText_ != now) dismissedText_.reset();
  if (text_.isEmpty()) fromLink_ = false;
  Q_EMIT textChanged();
  // Up only for the refresh that the new text causes, so that compute() reuses the agents it has;
  // a refresh from a state change reads them again.
  typing_ = true;
  refresh();
  typing_ = false;
}

void ComposerModel::setFocused(bool focused) {
  if (focused == focused_) return;
  focused_ = focused;
  Q_EMIT focusedChanged();
}

// The signal goes out even if the field already counts as focused, since the caret may still have
// to move to the end.
void ComposerModel::requestFocus(bool caretToEnd) {
  setFocused(true);
  Q_EMIT focusRequested(caretToEnd);
}

// ---- State and refresh

bool ComposerModel::canStart() const { return actions_.canStartTurn ? actions_.canStartTurn() : chat_.canStartTurn(); }

bool ComposerModel::canQueue() const { return chat_.sendWillWait(); }

bool ComposerModel::isBusy() const {
  if (state_.tasks.generationTask().has_value()) return true;
  const auto agent = state_.activeAgent();
  return agent && agent->isRunning();
}

// Blank text is no content, but an attachment alone is: three spaces give false, three spaces with
// one file give true.
bool ComposerModel::hasContentNow() const {
  return !OrvaneCore::TextUnits::trimmed(text_.toStdString()).empty() || !state_.composer.composerAttachments().empty();
}

// Recomputes the view and then handles a changed thread, a focus request and a link's draft. It
// never runs inside itself: a nested call only sets refreshAgain_, and the loop goes round once
// more, so a change made halfway through is not lost.
void ComposerModel::refresh() {
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  refreshing_ = true;
  do {
    refreshAgain_ = false;
    View next;
    std::optional<OrvaneCore::UUID> thread;
    std::int64_t focusRequest = 0;
    std::optional<OrvaneCore::DeepLinkTarget> target;
    std::shared_ptr<Orvane::AgentController> agent;
    // track() reports the properties read inside the lambda. The four reads after compute() supply
    // the values used below and make sure those properties are watched whichever branches
    // compute() took.
    const auto reads = Orvane::ObservationTracking::track([&] {
      next = compute();
      thread = state_.activeThreadID();
      focusRequest = state_.chats.composerFocusRequest();
      target = state_.links.deepLinkTarget();
      agent = state_.activeAgent();
    });
    // Replaces the old set, so a property that the latest pass no longer read stops causing
    // refreshes.
    watched_ = {reads.begin(), reads.end()};
    // Each agent has a registrar of its own. When the active agent changes, the old token is let
    // go before the new agent is observed; with no agent the token stays empty.
    if (agent != observedAgent_) {
      observedAgent_ = agent;
      agentToken_ = {};
      if (agent) observe(agent->registrar(), agentToken_);
    }
    // The new view is in place before the signal, so a handler reads current values. An equal view
    // sends nothing.
    const bool changed = !(next == view_);
    view_ = std::move(next);
    if (changed) Q_EMIT viewChanged();

    // The lifecycle: a new thread or a focus request focuses the field, and a
    // chat draft from a link is taken over whenever one arrives.
    if (firstRefresh_) {
      // The first round only notes where things stand; the constructor has already set the focus,
      // and nothing has changed yet.
      firstRefresh_ = false;
      shownThread_ = thread;
      focusRequest_ = focusRequest;
    } else {
      if (shownThread_ != thread) {
        shownThread_ = thread;
        requestFocus(false);
      }
      // Any difference from the last number seen counts as a new request, and this one puts the
      // caret at the end.
      if (focusRequest_ != focusRequest) {
        focusRequest_ = focusRequest;
        requestFocus(true);
      }
    }
    if (target && std::holds_alternative<OrvaneCore::DeepLinkTarget::ChatDraft>(target->kind)) {
      const std::string draft = std::get<OrvaneCore::DeepLinkTarget::ChatDraft>(target->kind).text;
      // Cleared before the draft is used, so that the next round does not take the same draft
      // again.
      state_.links.deepLinkTarget.set(std::nullopt);
      // Lowered so that the refresh() within setText() runs in full with the draft in place
      // instead of being put off; raised again for the rest of this round.
      refreshing_ = false;
      setText(qtText(draft));
      refreshing_ = true;
      // setText() clears the mark for an empty text but never sets it, so it is set here. Its
      // signal has gone out by then, hence the second textChanged. An empty draft leaves the mark
      // off.
      if (fromLink_ != !draft.empty()) {
        fromLink_ = !draft.empty();
        Q_EMIT textChanged();
      }
      // The inner refresh() lowers this flag when it starts, so it is raised again to get a round
      // that sees everything changed above.
      refreshAgain_ = true;
    }
  } while (refreshAgain_);
  refreshing_ = false;
}

// Builds the view from nothing and sends no signals. As refresh() runs it under track(), each
// observed read is also a subscription: a property read on one branch only is watched only while
// that branch is taken.
ComposerModel::View ComposerModel::compute() {
  View v;
  const auto workMode = state_.chats.workMode();
  const bool code = workMode == Orvane::WorkMode::code;
  const bool power = state_.settings().mode() == Orvane::AppMode::power;
  const auto agent = state_.activeAgent();
  const auto chatModel = state_.loadedChatModel();
  const auto thread = state_.selectedThread();
  const auto project = state_.activeProject();
  const auto& attachments = state_.composer.composerAttachments();
  const bool generating = state_.tasks.generationTask().has_value();
  const bool agentRunning = agent && agent->isRunning();

  v.hasContent = hasContentNow();

  // The placeholder.
  if (!chatModel) {
    // The missing model comes first because the field is disabled then. The project's text needs
    // code mode and a project, so a private thread in code mode without a project reads "Message
    // (private)".
    v.placeholder =
        state_.nonChatModelNotice() ? "Pick a chat model to start chatting" : "Load a model to start chatting";
  } else if (code && project) {
    v.placeholder = "Ask for a change in " + qtText(project->name);
  } else if (thread && thread->isPrivate) {
    v.placeholder = "Message (private)";
  } else {
    v.placeholder = "Message";
  }

  // Rows 1 and 2.
  if (agent) {
    v.showsAgentBar = true;
  } else if (code && project && chat_.projectFolderMissing()) {
    // Only without an active agent; with one, the agent bar takes this place.
    v.folderMissingName = qtText(project->name);
    v.folderMissingPath = qtText(project->rootPath);
  }
  if (code && state_.activeThreadID()) {
    if (const auto reason = agentFlow_.codingUnavailableReason()) {
      v.codingUnavailableText = qtText(*reason);
      // The reason shows for any model, but the button only for the on-device one. It offers the
      // latest coding model if there is one, else a download.
      if (chatModel && chatModel->isAppleFoundation) {
        const auto latest = agentFlow_.latestCodingModel();
        v.codingButtonTitle = latest ? "Use " + qtText(latest->displayName) : QString("Download a Model");
      }
    }
  }

  // Rows 3 to 7.
  if (const auto& notice = state_.agents.agentNotice()) v.agentNotice = qtText(*notice);
  if (const auto& upgrade = state_.models.readyUpgrade()) {
    const bool onDevice = chatModel && chatModel->isAppleFoundation;
    v.upgradeText = qtText(upgrade->displayName) +
                    (onDevice ? " finished downloading. It can code and has more room than the on-device model."
                              : " finished downloading. It is the best model for this computer.");
    const auto& status = state_.status.status();
    const bool loading = status && std::holds_alternative<Orvane::StatusItem::Loading>(status->value);
    // Switching must wait for a running reply, agent or load. switchToUpgrade() tests this same
    // flag, so the button and the action agree.
    v.canSwitchUpgrade = !generating && !agentRunning && !loading;
  }
  if (const auto& progress = state_.composer.documentIndexProgress()) {
    std::int64_t percent = 0;
    // A total below 1 stays at 0 percent and is never divided by. 3 of 8 gives 300 / 8 = 37, and a
    // count past the total is held at 100.
    if (progress->total >= 1) percent = std::clamp<std::int64_t>(progress->done * 100 / progress->total, 0, 100);
    v.documentPercent = static_cast<int>(percent);
    v.documentText = "Preparing " + qtText(progress->filename) + " for search… " + QString::number(percent) + "%";
  }
  if (const auto reading = state_.composer.attachmentsBeingRead(); reading >= 1) {
    const auto& progress = state_.composer.attachmentProgress();
    // Reading can be stopped only while there is a progress text. Without one the number decides:
    // 1 gives "Reading the file…", 3 gives "Reading 3 files…".
    v.readingStoppable = progress.has_value();
    v.readingText = progress       ? qtText(*progress)
                    : reading == 1 ? QString("Reading the file…")
                                   : "Reading " + QString::number(reading) + " files…";
  }

  // Row 8: the chips, with the stored file of each.
  const auto& notes = state_.composer.attachmentNotes();
  for (const auto& attachment : attachments) {
    QUrl url;
    // The thread's privacy picks the root folder that the attachment's relative path is joined to.
    // Without a store the chip keeps an empty URL.
    if (const auto& store = state_.store()) {
      const bool isPrivate = thread && thread->isPrivate;
      url = QUrl::fromLocalFile(qtText((store->files().root(isPrivate) / attachment.path).string()));
    }
    const auto note = notes.find(attachment.id);
    v.attachments.push_back(chip(attachment, url, note == notes.end() ? std::nullopt : std::optional(note->second)));
  }

  // Rows 9 and 10.
  const auto rows = suggestions();
  // The highlight is asked for against the number of rows just built; -1 tells QML that no row has
  // it.
  const auto highlight = selection_.current(static_cast<std::int64_t>(rows.size()));
  v.highlightedIndex = highlight ? static_cast<int>(*highlight) : -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    QVariantMap m;
    // The index counts through both lists together, as applySuggestion() expects: after two
    // command rows the first built-in row has index 2, though it is the first in listRows.
    m["index"] = static_cast<int>(i);
    m["highlighted"] = highlight && *highlight == static_cast<std::int64_t>(i);
    switch (row.kind) {
      case Suggestion::Kind::command: {
        const auto& c = *row.command;
        m["title"] = "/" + qtText(c.name) + (c.argumentHint ? " " + qtText(*c.argumentHint) : QString());
        const auto summary = c.toolSummary();
        m["detail"] = qtText(c.description) + (summary ? " · " + qtText(*summary) : QString());
        using Source = AgentKit::CustomCommand::Source;
        // Project and user commands count as the user's own; all other sources share the second
        // label.
        m["badge"] = c.source == Source::project || c.source == Source::user ? "Yours" : "Claude Code";
        v.commandRows.push_back(m);
        break;
      }
      case Suggestion::Kind::builtIn:
        m["title"] = qtText(OrvaneCore::trigger(row.builtIn));
        m["detail"] = qtText(OrvaneCore::summary(row.builtIn));
        v.listRows.push_back(m);
        break;
      case Suggestion::Kind::mention:
        m["title"] = qtText(row.mention->label);
        m["detail"] = qtText(row.mention->detail);
        m["symbol"] = qtText(row.mention->symbol);
        v.listRows.push_back(m);
        break;
    }
  }

  // Row 11: the agent controls.
  v.showsCodeControls = code && agent;
  // The level belongs to the thread, so the menu needs a selected one. This test is also what lets
  // the label further down read the thread without asking again.
  v.showsReasoningMenu = power && thread.has_value();
  v.showsAgentControls = v.showsCodeControls || v.showsReasoningMenu;
  if (v.showsCodeControls) {
    const auto mode = agent->shellMode();
    v.shellLabel = "Shell: " + qtText(AgentKit::ShellModes::title(mode));
    v.shellHelp = qtText(AgentKit::ShellModes::detail(mode));
    // Outside power mode the list is the restricted one; chooseShellMode() hands the same
    // condition to the agent.
    for (const auto m : AgentKit::ShellModes::choices(!power)) {
      v.shellChoices.push_back(
          QVariantMap{{"label", qtText(AgentKit::ShellModes::title(m))}, {"raw", qtText(OrvaneCore::rawValue(m))}});
    }
    v.planOn = agent->planMode();
    // setPlanMode() refuses during a run as well, so the toggle is locked for that time.
    v.planEnabled = !agentRunning;
    const auto& persona = agent->persona();
    // The agent files are read again when the state changes, not on every
    // keystroke.
    if (!typing_) agents_ = Orvane::composerAgentLibrary(state_).agents();
    const auto& agents = agents_;
    // An agent in use keeps the menu up even when no agent files are found, so that it can still
    // be switched off.
    v.showsAgentMenu = !agents.empty() || persona.has_value();
    v.agentLabel = persona ? "Agent: " + qtText(persona->name) : QString("Agent");
    for (const auto& a : agents) {
      v.agentChoices.push_back(QVariantMap{{"label", qtText(Orvane::agentMenuLabel(a))}, {"name", qtText(a.name())}});
    }
  }
  if (v.showsReasoningMenu) v.reasoningLabel = "Reasoning: " + reasoningLevelLabel(thread->reasoningLevel);

  // Row 12: the input row.
  const bool queue = canQueue();
  const bool start = canStart();
  if (!code) {
    v.leadingButton = "attach";
    const auto reason = chat_.attachBlocker();
    // A blocker disables the button and gives its reason as the help. Without one the button may
    // still be off for the moment, and the help then lists what could be attached.
    v.attachEnabled = !reason && chat_.canAttachNow();
    if (reason) {
      v.attachHelp = qtText(*reason);
    } else {
      // With documents and images both allowed this reads "Attach documents or up to 4 images".
      // Reading pictures as text takes the place of the image entry.
      QStringList kinds;
      if (!chat_.documentBlocker()) kinds << "documents";
      if (chat_.readsPicturesAsText()) {
        kinds << "pictures of text (read on this computer; this model can't see pictures)";
      } else if (!chat_.imageBlocker()) {
        kinds << "up to 4 images";
      }
      v.attachHelp = "Attach " + kinds.join(" or ");
    }
  } else if (agent) {
    // In code mode files are named in the text instead of attached, which needs an agent; without
    // one the leading button stays unset.
    v.leadingButton = "nameFiles";
  }
  // Whether a message may start now and whether it may wait are two separate answers of the chat
  // flow. Both flags also ask for content, as submit() does.
  v.showsQueue = queue && v.hasContent;
  v.queueHelp = code ? "Send to the agent while it works (Return). It reads the message at its next step."
                     : "Send when this reply is done (Return). The message waits above until then.";
  v.queueLabel = code ? "Send while working" : "Send after this reply";
  v.busy = generating || agentRunning;
  v.canSend = start && v.hasContent;
  v.fieldEnabled = chatModel.has_value();
  return v;
}

// ---- Suggestions

std::vector<AgentKit::CustomCommand> ComposerModel::commandSuggestions() const {
  const std::string text = text_.toStdString();
  // Commands are offered only while the name itself is being typed: "/rev" lists matches, while
  // "/rev " and "/rev x" contain white space and list none.
  if (dismissedText_ == text || !text.starts_with('/') || hasWhiteSpace(text)) return {};
  auto found = Orvane::composerCommandLibrary(state_).suggestions(text);
  if (found.size() > maxCommandRows) found.resize(maxCommandRows);
  return found;
}

std::vector<OrvaneCore::SlashCommandKind> ComposerModel::builtInSuggestions() const {
  const std::string text = text_.toStdString();
  // The dismissed text silences built-ins, commands and mentions alike, each at its own start.
  if (dismissedText_ == text) return {};
  return OrvaneCore::SlashCommandRegistry::suggestions(text, state_.chats.workMode() == Orvane::WorkMode::code);
}

std::optional<std::string> ComposerModel::mentionQuery() const {
  const std::string text = text_.toStdString();
  if (dismissedText_ == text) return std::nullopt;
  // Qualified, because the member of the same name would otherwise hide the function in Orvane.
  return Orvane::mentionQuery(text);
}

std::vector<Orvane::MentionCandidate> ComposerModel::mentionCandidates() const {
  const auto query = mentionQuery();
  if (!query) return {};
  return chat_.mentionItems(*query);
}

// Puts the rows in one fixed order: commands, then built-ins, and mentions only when neither gave
// a row. compute() numbers the rows by this order and applySuggestion() picks by it, so a change
// here changes both.
std::vector<ComposerModel::Suggestion> ComposerModel::suggestions() const {
  std::vector<Suggestion> out;
  for (auto& c : commandSuggestions()) out.push_back({Suggestion::Kind::command, std::move(c), {}, {}});
  for (const auto k : builtInSuggestions()) out.push_back({Suggestion::Kind::builtIn, std::nullopt, k, {}});
  if (!out.empty()) return out;
  for (auto& m : mentionCandidates()) out.push_back({Suggestion::Kind::mention, std::nullopt, {}, std::move(m)});
  return out;
}

void ComposerModel::applyCommand(const AgentKit::CustomCommand& command) {
  // The trailing space ends the command suggestions, which stop at white space, and leaves the
  // caret ready for arguments.
  setText("/" + qtText(command.name) + " ");
  requestFocus(false);
}

void ComposerModel::applyBuiltIn(OrvaneCore::SlashCommandKind kind) {
  using K = OrvaneCore::SlashCommandKind;
  const std::string word = OrvaneCore::trigger(kind);
  // The first five stay in the field with a space after them, to be completed or sent. Clear just
  // empties the field, and the remaining kinds run at once and leave it empty.
  switch (kind) {
    case K::model:
    case K::reasoning:
    case K::plan:
    case K::agent:
    case K::checkpoint: setText(qtText(word) + " "); break;
    case K::clear: setText({}); break;
    default:
      runSlashCommand(word);
      setText({});
      break;
  }
  requestFocus(false);
}

void ComposerModel::applyMention(const Orvane::MentionCandidate& candidate) {
  const qsizetype at = text_.lastIndexOf('@');
  // Everything from the last @ on is replaced, the sign included, so the token must bring its own:
  // "see @ma" keeps "see " and gets the token's text after it.
  if (at >= 0) setText(text_.left(at) + qtText(candidate.token));
  requestFocus(false);
}

void ComposerModel::applySuggestion(int index) {
  // Built anew, so the index is checked against the present rows and not those last drawn. The
  // local list also keeps the chosen row alive while setText() refreshes the view.
  const auto rows = suggestions();
  if (index < 0 || static_cast<std::size_t>(index) >= rows.size()) return;
  selection_.reset();
  const auto& row = rows[static_cast<std::size_t>(index)];
  switch (row.kind) {
    case Suggestion::Kind::command: applyCommand(*row.command); break;
    case Suggestion::Kind::builtIn: applyBuiltIn(row.builtIn); break;
    case Suggestion::Kind::mention: applyMention(*row.mention); break;
  }
  // setText() returns early on an unchanged text, and then only this call draws the cleared
  // highlight.
  refresh();
}

// ---- Keys, sending and stopping

bool ComposerModel::runSlashCommand(const std::string& text) { return chat_.handleSlashCommand(text); }

void ComposerModel::submit() {
  const std::string raw = text_.toStdString();
  // Only the test for a command uses the trimmed text: "  /plan " still runs as one, while a
  // message is sent with its spacing as typed.
  const std::string trimmed(OrvaneCore::TextUnits::trimmed(raw));
  bool taken = false;
  // Commands are tried before the checks below, so they do not depend on whether a turn can start.
  // A slash text the chat flow does not take goes on as an ordinary message.
  if (trimmed.starts_with('/') && runSlashCommand(trimmed)) {
    taken = true;
  } else {
    if (!canStart() && !canQueue()) return;
    if (!hasContentNow()) return;
    // A text that went nowhere (a full queue, no model) stays in the field;
    // the chat flow says why in its notice.
    taken = actions_.send ? actions_.send(raw) : chat_.sendMessage(raw);
  }
  if (!taken) return;
  fromLink_ = false;
  setText({});
  // Sent in any case, since setText() is silent when the field was empty already, as after sending
  // attachments alone.
  Q_EMIT textChanged();
}

void ComposerModel::stop() { chat_.stopTurns(); }

void ComposerModel::stopFromKeyboard() {
  // The keyboard stops less than stop() does: nothing when idle, and not while the agent has
  // something pending, so that Escape does not end a turn that is waiting.
  if (!isBusy()) return;
  if (const auto agent = state_.activeAgent(); agent && agent->pending()) return;
  chat_.stopTurns();
}

bool ComposerModel::returnPressed(bool shift, bool composing) {
  // While an input method is composing, Return belongs to it and neither sends nor breaks the
  // line.
  if (composing) return true;
  if (shift) {
    appendLineBreak();
    return true;
  }
  // The suggestion list is asked first. Only when it has no row to apply does Return send the
  // text.
  const auto outcome = selection_.handle(Key::enter, suggestionCount(), false);
  if (outcome.kind == Outcome::Kind::apply) {
    applySuggestion(static_cast<int>(outcome.row));
  } else {
    submit();
  }
  return true;
}

bool ComposerModel::keyPressed(const QString& name) {
  std::optional<Key> key;
  if (name == "up") key = Key::up;
  if (name == "down") key = Key::down;
  if (name == "tab") key = Key::tab;
  if (name == "escape") key = Key::escape;
  // Any other key is reported as not handled.
  if (!key) return false;
  const auto outcome = selection_.handle(*key, suggestionCount(), false);
  switch (outcome.kind) {
    case Outcome::Kind::apply: applySuggestion(static_cast<int>(outcome.row)); return true;
    case Outcome::Kind::moved: refresh(); return true;
    case Outcome::Kind::dismiss:
      // The text is remembered whole, so the list stays hidden until the text differs.
      dismissedText_ = text_.toStdString();
      refresh();
      return true;
    case Outcome::Kind::ignored: break;
  }
  // An Escape the list had no use for stops the turn instead. It counts as handled even when
  // nothing was running.
  if (*key == Key::escape) {
    stopFromKeyboard();
    return true;
  }
  return false;
}

void ComposerModel::appendLineBreak() { setText(text_ + "\n"); }

// ---- Banners and chips

void ComposerModel::dismissNotice() { state_.agents.agentNotice.set(std::nullopt); }

void ComposerModel::switchToUpgrade() {
  // A copy, because the state's value is cleared below before the model is handed to the loader.
  const auto upgrade = state_.models.readyUpgrade();
  // Uses the flag of the last computed view, so a click during a reply, an agent's run or a load
  // does nothing.
  if (!upgrade || !view_.canSwitchUpgrade) return;
  state_.models.readyUpgrade.set(std::nullopt);
  loading_.loadModel(*upgrade);
}

void ComposerModel::keepCurrentModel() { state_.models.readyUpgrade.set(std::nullopt); }

void ComposerModel::locateFolder() {
  if (const auto project = state_.activeProject()) agentFlow_.changeProjectFolder(*project);
}

void ComposerModel::useCodingModel() { agentFlow_.loadLatestCodingModel(); }

void ComposerModel::cancelReading() { chat_.cancelAttachmentReading(); }

void ComposerModel::removeAttachment(const QString& id) {
  if (const auto uuid = OrvaneCore::UUID::parse(id.toStdString())) chat_.removeAttachment(*uuid);
}

// ---- Agent controls

void ComposerModel::chooseShellMode(const QString& raw) {
  const auto agent = state_.activeAgent();
  // An unknown raw value gives no mode, and the agent keeps the one it has.
  const auto mode = OrvaneCore::fromRawValue<ShellMode>(raw.toStdString());
  if (!agent || !mode) return;
  agent->setShellMode(*mode, state_.settings().mode() != Orvane::AppMode::power);
}

void ComposerModel::setPlanMode(bool on) {
  // Read again: the turn may have started since the toggle was drawn.
  const auto agent = state_.activeAgent();
  if (!agent || agent->isRunning()) return;
  agent->setPlanMode(on);
  // Turning plan mode off clears the notice line, whatever it says at that moment.
  state_.agents.agentNotice.set(on ? std::optional<std::string>(Orvane::planModeNotice) : std::nullopt);
}

void ComposerModel::chooseAgent(const QString& name) {
  // Takes the road of the typed command, so the menu and the field obey the same rules: "helper"
  // becomes "/agent helper", and an empty name means none.
  runSlashCommand(name.isEmpty() ? std::string("/agent off") : "/agent " + name.toStdString());
}

void ComposerModel::chooseReasoning(const QString& raw) {
  // An empty text and an unknown raw value both pass no level, which the label shows as "Default".
  chat_.setReasoningLevel(raw.isEmpty() ? std::nullopt
                                        : OrvaneCore::fromRawValue<OrvaneCore::ReasoningLevel>(raw.toStdString()));
}

// ---- Files: the leading button, drops and pastes

void ComposerModel::leadingButtonClicked() {
  if (state_.chats.workMode() == Orvane::WorkMode::chat) {
    if (view_.attachEnabled) chat_.chooseAttachments();
    return;
  }
  if (!state_.activeAgent()) return;
  // The chooser may answer after this model is gone, and the guarded pointer is null then. The
  // text is read only in the callback, so words typed while the chooser was open are kept.
  QPointer<ComposerModel> self(this);
  chat_.chooseAgentFiles([self](std::vector<fs::path> files) {
    if (!self) return;
    self->setText(qtText(self->chat_.expandMessageReferences(files, self->text_.toStdString())));
    self->requestFocus(false);
  });
}

namespace {

std::vector<fs::path> paths(const QList<QUrl>& urls) {
  std::vector<fs::path> out;
  // toLocalFile() is empty for a URL that is no local file, so such URLs have to be sorted out
  // before this call.
  for (const auto& url : urls) out.emplace_back(url.toLocalFile().toStdString());
  return out;
}

bool hasLocalFile(const QList<QUrl>& urls) {
  return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

}  // namespace

void ComposerModel::dragEntered(const QList<QUrl>& urls) {
  // One local file among the URLs is enough to mark the field as a target.
  const bool targeted = hasLocalFile(urls);
  if (targeted == dropTargeted_) return;
  dropTargeted_ = targeted;
  Q_EMIT dropTargetedChanged();
}

void ComposerModel::dragEnded() {
  if (!dropTargeted_) return;
  dropTargeted_ = false;
  Q_EMIT dropTargetedChanged();
}

bool ComposerModel::dropURLs(const QList<QUrl>& urls) {
  // Wrapped as mime data so that a plain list of URLs goes through the same rules as any other
  // drop.
  QMimeData data;
  data.setUrls(urls);
  return drop(data);
}

bool ComposerModel::drop(const QMimeData& data) {
  // The drag is over whether or not the drop is taken, so the mark goes before any of the early
  // returns.
  dragEnded();
  const auto files = paths(fileURLs(data, false, state_.pastedPictures()));
  if (files.empty()) return false;
  const auto agent = state_.activeAgent();
  if (state_.chats.workMode() == Orvane::WorkMode::code) {
    // In code mode the files become references in the text for the agent to read; without an agent
    // the drop is refused.
    if (!agent) return false;
    setText(qtText(chat_.expandMessageReferences(files, text_.toStdString())));
    requestFocus(false);
    return true;
  }
  // Chat mode takes files only with a chat model loaded and neither a reply nor an agent running,
  // the same conditions that handleAttachedURLs() sets for pastes.
  if (!state_.loadedChatModel() || state_.tasks.generationTask() || (agent && agent->isRunning())) return false;
  chat_.attach(files);
  return true;
}

bool ComposerModel::pasteFromClipboard() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  // The clipboard can return null instead of data, which counts as nothing pasted.
  return data && paste(*data);
}

bool ComposerModel::paste(const QMimeData& data) {
  // Plain text is the field's own paste.
  const bool files = data.hasUrls() && hasLocalFile(data.urls());
  const QStringList formats = data.formats();
  // Either sign is enough: image data that Qt can hand over, or a format name such as "image/png".
  const bool picture = data.hasImage() || std::any_of(formats.begin(), formats.end(),
                                                      [](const QString& f) { return f.startsWith("image/"); });
  // False leaves the paste to the field. Past this point the paste counts as taken, even if the
  // files are refused further on.
  if (!files && !picture) return false;
  handleAttachedURLs(paths(fileURLs(data, true, state_.pastedPictures())));
  return true;
}

void ComposerModel::handleAttachedURLs(const std::vector<fs::path>& files) {
  const auto agent = state_.activeAgent();
  const bool chat = state_.chats.workMode() == Orvane::WorkMode::chat;
  // Three outcomes: references in the text in code mode with an agent, attachments in an idle chat
  // with a model, and refusal for the rest, which includes code mode without an agent.
  if (!chat && agent) {
    setText(qtText(chat_.expandMessageReferences(files, text_.toStdString())));
  } else if (chat && state_.loadedChatModel() && !state_.tasks.generationTask() && !(agent && agent->isRunning())) {
    chat_.attach(files);
  } else {
    // Refused: the pasted pictures among them go at once.
    state_.pastedPictures().remove(files);
  }
}

}  // namespace OrvaneViews

#include "moc_ComposerModel.cpp"
