/*
 * Turns application state into the data behind an inspector panel, with one map per card, and
 * carries the user's actions on those cards back to the app. parts() pairs a key with a read
 * function for the layout, the cards and the open sheets; the layout's read fills cards_, which
 * the card reads then consult through shows(). Which sheets are open is held in member fields, and
 * refresh() with a part's key has that part read again. Git diffs and file listings run as
 * coroutines on the main executor, and a diff that arrives after its sheet or this model has gone
 * is dropped.
 */
#include <Orvane/Views/inspector/InspectorModel.hpp>

#include <Orvane/Views/models/LoadAvailability.hpp>

#include <filesystem>

#include <QPointer>
#include <QVariantList>

#include <AgentKit/files/FileIndex.hpp>
#include <ChatKit/settings/ChatPreset.hpp>
#include <ChatKit/settings/ProjectSettings.hpp>
#include <FitKit/SpeedHint.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/text/ByteSize.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/inspector/InspectorTexts.hpp>
#include <Orvane/Views/models/ShownNumbers.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/GitBranch.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace OrvaneViews {

namespace {

namespace In = Inspector;
using Alive = std::weak_ptr<bool>;

// A list of small maps keeps the lines in the order given; one map keyed by label would not, since
// QVariantMap sorts its keys.
QVariantList lineList(const std::vector<In::Line>& lines) {
  QVariantList list;
  for (const auto& [label, value] : lines)
    list.append(QVariantMap{{QStringLiteral("label"), qtText(label)}, {QStringLiteral("value"), qtText(value)}});
  return list;
}

// The project card and the live card both build their gauge here, so the two carry the same keys.
QVariantMap gaugeMap(const In::ContextGauge& gauge) {
  return {{QStringLiteral("text"), qtText(gauge.text)},
          {QStringLiteral("value"), gauge.value},
          {QStringLiteral("orange"), gauge.orange}};
}

QString rowKind(AgentKit::GitDiffRow::Kind kind) {
  using K = AgentKit::GitDiffRow::Kind;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind. A value outside the cases falls through to the empty string below.
  switch (kind) {
    case K::file: return QStringLiteral("file");
    case K::meta: return QStringLiteral("meta");
    case K::hunk: return QStringLiteral("hunk");
    case K::added: return QStringLiteral("added");
    case K::removed: return QStringLiteral("removed");
    case K::context: return QStringLiteral("context");
  }
  return {};
}

// Adds rows to a sheet that already holds its own keys, for both the file diff and the review.
// Only the review gets a summary, and that is worked out from the rows put in the sheet, not from
// the raw text.
void insertRows(QVariantMap& sheet, std::string_view diffText, bool review) {
  const auto shown = In::sheetRows(diffText);
  QVariantList rows;
  for (const auto& row : shown.rows)
    rows.append(QVariantMap{{QStringLiteral("kind"), rowKind(row.kind)}, {QStringLiteral("text"), qtText(row.text)}});
  sheet.insert(QStringLiteral("rows"), rows);
  // The key is present even when no rows were left out; the text is then empty.
  sheet.insert(QStringLiteral("more"), shown.more > 0 ? qtText(In::moreRowsText(shown.more, review)) : QString());
  if (review) sheet.insert(QStringLiteral("summary"), qtText(In::reviewSummary(shown.rows)));
}

// The values are matched by position, so their order must stay that of the fields in
// ThreadSampling. The setters below start from this copy because setSampling takes all three
// values at once.
ChatKit::ThreadSampling samplingOfThread(const ChatKit::ChatThread& thread) {
  return {thread.temperature, thread.topP, thread.maxTokens};
}

// No status at all counts as not loading, and it has to be tested first because the variant is
// read through it.
bool isLoadingModel(const Orvane::AppState& state) {
  const auto& status = state.status.status();
  return status && std::holds_alternative<Orvane::StatusItem::Loading>(status->value);
}

// The fit badge's names of the labels.
QString fitLabelName(FitKit::FitLabel label) {
  switch (label) {
    case FitKit::FitLabel::runsGreat: return QStringLiteral("runsGreat");
    case FitKit::FitLabel::runsOK: return QStringLiteral("runsOK");
    case FitKit::FitLabel::tight: return QStringLiteral("tight");
    case FitKit::FitLabel::tooBig: return QStringLiteral("tooBig");
  }
  return {};
}

// The inspected model's id: its library id, else the id of its file.
std::string inspectedID(const Orvane::InspectedModel& model) {
  if (model.libraryID) return *model.libraryID;
  return OrvaneCore::OrvaneModelID::fromFileURL(model.info.url).rawValue();
}

// The parameters are taken by value because the coroutine outlives the call that spawned it;
// references could dangle after the first suspension. Holding the session by shared pointer keeps
// it alive until its diff is back.
conc::Task<void> loadFileDiff(std::shared_ptr<Orvane::AgentController> agent, std::string path, Alive alive,
                              QPointer<InspectorModel> self, std::function<void(std::string)> done) {
  auto diffing = agent->changedFileDiff(path);
  const auto diff = co_await std::move(diffing);
  // The model may have been destroyed during the wait, so this check must stand between the
  // co_await and the callback.
  if (alive.expired() || !self) co_return;
  // A missing diff is passed on as empty text instead of being skipped, so the sheet still leaves
  // its loading state.
  done(diff ? diff->text() : std::string());
}

// Works from a copy of the project root, not from the session, so the diff can finish even if the
// session is let go meanwhile.
conc::Task<void> loadReview(AgentKit::ProjectRoot root, Alive alive, QPointer<InspectorModel> self,
                            std::function<void(std::string)> done) {
  // The GitInfo lives in the coroutine's frame, so it is still there while the diff is awaited.
  const AgentKit::GitInfo git(std::move(root), std::chrono::seconds(2));
  auto diffing = git.diff(std::nullopt, false);
  auto text = co_await std::move(diffing);
  if (alive.expired() || !self) co_return;
  done(std::move(text));
}

// The task holds the session, which may be let go before the task starts.
conc::Task<void> listFilesOf(std::shared_ptr<Orvane::AgentController> agent) {
  auto listing = agent->refreshProjectFiles();
  co_await std::move(listing);
}

// Publishes the git summary before the file listing starts, so the branch and the count of changes
// need not wait for the files.
conc::Task<void> refreshSummaryThenFiles(std::shared_ptr<Orvane::AgentController> agent) {
  const AgentKit::GitInfo git(agent->root, std::chrono::seconds(2));
  auto summarising = git.summary();
  agent->gitSummary.set(co_await std::move(summarising));
  auto listing = agent->refreshProjectFiles();
  co_await std::move(listing);
}

}  // namespace

InspectorModel::InspectorModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agent,
                               Orvane::LoadRoad& loading, Orvane::LibraryFlow& library, Services services,
                               QObject* parent)
    : AgentFaceModel(state, agent, parent),
      chat_(chat),
      loading_(loading),
      library_(library),
      services_(std::move(services)) {
  // Comes last in the constructor because the reads built in parts() use chat_, loading_ and
  // services_, which are not yet set while the base class is being constructed.
  start();
}

InspectorModel::~InspectorModel() = default;

// Only gathers the facts; In::panelCards decides from them which cards show and in what order.
std::vector<In::CardKind> InspectorModel::shownCards() const {
  const bool code = state_.chats.workMode() == Orvane::WorkMode::code;
  // The callback is optional and is not asked in code mode. In both cases the result is nullopt,
  // which counts below just like an empty list: no memories used.
  const auto memories = !code && services_.memoriesUsedByLastReply ? services_.memoriesUsedByLastReply()
                                                                   : std::optional<std::vector<ChatKit::MemoryItem>>();
  In::PanelInputs inputs;
  inputs.codeMode = code;
  inputs.hasProject = state_.activeProject().has_value();
  inputs.hasSession = agent_ != nullptr;
  inputs.sessionHasChanges = agent_ && !agent_->changedFiles().empty();
  inputs.lastReplyUsedMemories = memories && !memories->empty();
  inputs.powerMode = state_.settings().isPowerMode();
  return In::panelCards(inputs);
}

// Answers from cards_ as the layout's read last left it, not from the current state, so the layout
// has to be read before the cards for a change of cards to take effect.
bool InspectorModel::shows(In::CardKind card) const {
  return std::find(cards_.begin(), cards_.end(), card) != cards_.end();
}

// The layout (which cards show, in order), each card and the sheets are
// parts of their own, so that a change read by one card (the token rate
// while a reply streams) re-reads that card alone.
std::vector<AgentFaceModel::Part> InspectorModel::parts() const {
  std::vector<Part> parts;
  // The layout has the empty key and stands first in the list, ahead of the card reads that depend
  // on the cards_ it fills.
  parts.push_back(Part{{},
                       [this] {
                         // Stored as well as returned, so that shows() need not work out the
                         // layout again for each card. This happens in a const method, so cards_
                         // must be mutable.
                         cards_ = shownCards();
                         QStringList names;
                         for (const auto card : cards_) names.append(qtText(In::cardName(card)));
                         return QVariant(QVariantMap{
                             {QStringLiteral("cards"), names},
                             {QStringLiteral("codeMode"), state_.chats.workMode() == Orvane::WorkMode::code},
                             {QStringLiteral("powerMode"), state_.settings().isPowerMode()}});
                       },
                       true});
  // Wraps a card's read so that a hidden card gives an invalid QVariant and its read is not
  // called. That lets a read rely on the conditions its card is shown under. The key is the same
  // cardName text that the layout lists under "cards", so the two can be matched.
  const auto card = [&](In::CardKind kind, std::function<QVariantMap()> read) {
    // The inner function outlives parts(), so it holds the kind and the read by value; only the
    // helper itself may capture locals by reference.
    parts.push_back(Part{qtText(In::cardName(kind)),
                         [this, kind, read = std::move(read)] { return shows(kind) ? QVariant(read()) : QVariant(); }});
  };
  card(In::CardKind::project, [this] { return projectCard(); });
  card(In::CardKind::changes, [this] { return changesCard(); });
  // The files card also asks its session for the file list when it shows.
  parts.push_back(Part{qtText(In::cardName(In::CardKind::projectFiles)), [this] {
                         const bool shown = shows(In::CardKind::projectFiles);
                         // filesLoadedFor_ remembers which session was last asked, so that
                         // re-reading the card does not list its files again. Hiding the card
                         // forgets it. With session A, the first read lists and later ones do not;
                         // a switch to B, or hiding and showing again, lists once more.
                         if (!shown || !filesCardShown_) {
                           filesLoadedFor_ = nullptr;
                         } else if (agent_.get() != filesLoadedFor_) {
                           // Set before the listing starts, so a re-read of this part while it
                           // runs finds the session already noted and starts no second listing.
                           filesLoadedFor_ = agent_.get();
                           loadFilesFor(agent_.get());
                         }
                         return shown ? QVariant(filesCard()) : QVariant();
                       }});
  // Asks for the memories afresh instead of keeping those seen by the layout, so the callback is
  // tested again here and a missing answer becomes an empty list.
  card(In::CardKind::memory, [this] {
    const auto memories = services_.memoriesUsedByLastReply ? services_.memoriesUsedByLastReply()
                                                            : std::optional<std::vector<ChatKit::MemoryItem>>();
    return memoryCard(memories.value_or(std::vector<ChatKit::MemoryItem>{}));
  });
  card(In::CardKind::model, [this] { return modelCard(); });
  card(In::CardKind::preset, [this] { return presetCard(); });
  // A prompt that was never set is given as empty text, and commitSystemPrompt compares drafts by
  // the same rule.
  card(In::CardKind::systemPrompt, [this] {
    QVariantMap data;
    const auto thread = state_.selectedThread();
    data.insert(QStringLiteral("present"), thread.has_value());
    if (thread) {
      data.insert(QStringLiteral("threadID"), qtText(thread->id.uuidString()));
      data.insert(QStringLiteral("stored"), qtText(thread->systemPrompt.value_or("")));
    }
    return data;
  });
  card(In::CardKind::chatSettings, [this] { return chatSettingsCard(); });
  card(In::CardKind::live, [this] { return liveCard(); });
  card(In::CardKind::hardware, [this] { return hardwareCard(); });
  // The sheets are read whichever cards are showing, so an open sheet does not vanish when the
  // card it came from does.
  parts.push_back(Part{QStringLiteral("sheets"), [this] { return QVariant(sheets()); }});
  return parts;
}

void InspectorModel::loadFilesFor(const Orvane::AgentController* agent) const {
  if (!agent) return;
  conc::spawn(state_.mainExecutor(), listFilesOf(agent_));
}

QVariantMap InspectorModel::projectCard() const {
  QVariantMap card;
  const auto project = state_.activeProject();
  if (!project) return card;
  // With an error_code, a path that cannot be checked makes exists() return false instead of
  // throwing, so the project shows as missing.
  std::error_code error;
  const bool exists = std::filesystem::exists(project->rootPath, error);
  card.insert(QStringLiteral("name"), qtText(project->name));
  card.insert(QStringLiteral("path"), qtText(project->rootPath));
  card.insert(QStringLiteral("missing"), !exists);
  const auto* agent = agent_.get();
  std::optional<std::string> branch;
  // The session's git summary is preferred. Without a branch from it, the branch is read from the
  // folder itself, provided the folder exists. The dirty count has no such fallback and stays 0
  // when there is no summary.
  std::int64_t dirty = 0;
  if (agent && agent->gitSummary()) {
    branch = agent->gitSummary()->branch;
    dirty = agent->gitSummary()->dirtyCount;
  }
  if (!branch && exists) branch = Orvane::gitBranch(project->rootPath);
  if (branch) card.insert(QStringLiteral("git"), qtText(Orvane::AgentController::gitStatusLine(*branch, dirty)));
  // The keys filled in the block below exist only with a session, and this flag tells a reader of
  // the map whether to expect them.
  card.insert(QStringLiteral("hasSession"), agent != nullptr);
  if (agent) {
    if (const auto& loaded = agent->instructions()) {
      card.insert(QStringLiteral("instructionsLabel"), qtText(loaded->filename));
      card.insert(QStringLiteral("instructionsValue"),
                  qtText(In::instructionsSize(loaded->estimatedTokens, loaded->wasTruncated)));
    }
    const auto& todos = agent->todos();
    if (!todos.empty()) {
      QVariantList rows;
      for (const auto& todo : todos) {
        using S = AgentKit::AgentTodoItem::Status;
        // Any status other than completed or inProgress is given as pending.
        rows.append(
            QVariantMap{{QStringLiteral("id"), qtText(todo.id)},
                        {QStringLiteral("text"), qtText(todo.content)},
                        {QStringLiteral("status"), todo.status == S::completed    ? QStringLiteral("completed")
                                                   : todo.status == S::inProgress ? QStringLiteral("inProgress")
                                                                                  : QStringLiteral("pending")}});
      }
      card.insert(QStringLiteral("tasks"), QVariantMap{{QStringLiteral("heading"), qtText(In::tasksHeading(todos))},
                                                       {QStringLiteral("rows"), rows}});
    }
    const auto& activity = agent->shellActivity();
    if (!activity.empty()) {
      QVariantList entries;
      for (const auto& entry : In::shownShellActivity(activity))
        entries.append(QVariantMap{{QStringLiteral("command"), qtText(entry.command)},
                                   {QStringLiteral("detail"), qtText(In::shellEntryDetail(entry))}});
      // Counts the whole activity list, not just the entries that shownShellActivity picked for
      // the rows.
      card.insert(QStringLiteral("shellTitle"), QStringLiteral("Shell activity (%1)").arg(activity.size()));
      card.insert(QStringLiteral("shell"), entries);
    }
    card.insert(QStringLiteral("checkpoints"), static_cast<qlonglong>(agent->checkpoints().size()));
    card.insert(QStringLiteral("canCheckpoint"), !agent->isRunning());
    // A rewind needs an idle session and at least one checkpoint; making a checkpoint needs only
    // the idle session.
    card.insert(QStringLiteral("canRewind"), !agent->isRunning() && !agent->checkpoints().empty());
    card.insert(QStringLiteral("showsReview"), agent->isGitRepository());
  }
  // Read from the project's stored settings, so the count is there even when no session is open.
  const auto approvals = ChatKit::ProjectSettings::fromJSONText(project->settings).approvedCommands.size();
  card.insert(QStringLiteral("savedApprovals"), static_cast<qlonglong>(approvals));
  auto& settings = state_.settings();
  card.insert(QStringLiteral("permissionsPicker"), settings.isPowerMode());
  // The mode travels as its enumerator's number, and setPermissionMode turns the same number back
  // into a mode.
  card.insert(QStringLiteral("permissionMode"), static_cast<int>(settings.agentPermissionMode()));
  if (const auto chat = state_.loadedChatModel()) {
    const auto& metrics = state_.models.metrics();
    // The reported context size wins over the requested one, and the reported use over the
    // session's prompt tokens. For example, with no metrics, a request for 8192 tokens and a
    // session prompt of 3000, the gauge is made from 3000 of 8192. With neither source of use it
    // starts at 0.
    const std::int64_t total = metrics && metrics->contextTotal ? *metrics->contextTotal : chat->request.contextLength;
    std::int64_t used = 0;
    if (metrics && metrics->contextUsed) {
      used = *metrics->contextUsed;
    } else if (agent) {
      used = agent->promptTokens().value_or(0);
    }
    card.insert(QStringLiteral("gauge"), gaugeMap(In::contextGauge(used, total)));
  }
  return card;
}

// Needs a session: agent_ is used without a check, because this runs only while the changes card
// is in the layout.
QVariantMap InspectorModel::changesCard() const {
  QVariantMap card;
  const auto& files = agent_->changedFiles();
  const bool running = agent_->isRunning();
  card.insert(QStringLiteral("summary"), qtText(In::changesSummary(files)));
  card.insert(QStringLiteral("canRevert"), !running);
  QVariantList rows;
  for (const auto& file : files) {
    // This path is what showFile looks the file up by, so it must stay exactly the session's
    // relPath, not a shortened form.
    rows.append(QVariantMap{{QStringLiteral("path"), qtText(file.relPath)},
                            {QStringLiteral("kind"), qtText(In::changeKindWord(file.kind))},
                            {QStringLiteral("binary"), file.isBinary},
                            {QStringLiteral("added"), QStringLiteral("+%1").arg(file.added)},
                            {QStringLiteral("removed"), QStringLiteral("-%1").arg(file.removed)},
                            {QStringLiteral("revertHelp"),
                             running ? QStringLiteral("Wait for the agent to finish")
                                     : QStringLiteral("Put this file back as it was before the agent changed it")}});
  }
  card.insert(QStringLiteral("rows"), rows);
  return card;
}

// Needs a session, like changesCard. The matching is done anew on each read from the session's
// current file list, with In::maxFileMatches as the limit.
QVariantMap InspectorModel::filesCard() const {
  const auto matches = AgentKit::FileIndex::matches(filter_.toStdString(), agent_->projectFiles(), In::maxFileMatches);
  QStringList rows;
  for (const auto& path : matches) rows.append(qtText(path));
  return {{QStringLiteral("filter"), filter_}, {QStringLiteral("rows"), rows}};
}

// The ids identify the memories in the rows, while pinned ones differ from the rest only by their
// symbol.
QVariantMap InspectorModel::memoryCard(const std::vector<ChatKit::MemoryItem>& items) const {
  QVariantList rows;
  for (const auto& item : items)
    rows.append(
        QVariantMap{{QStringLiteral("id"), qtText(item.id.uuidString())},
                    {QStringLiteral("text"), qtText(item.text)},
                    {QStringLiteral("symbol"), item.pinned ? QStringLiteral("pin.fill") : QStringLiteral("brain")}});
  return {{QStringLiteral("title"), qtText(In::memoryCardTitle(items.size()))}, {QStringLiteral("rows"), rows}};
}

QVariantMap InspectorModel::modelCard() const {
  QVariantMap card;
  const auto& inspected = state_.models.inspected();
  card.insert(QStringLiteral("present"), inspected.has_value());
  if (!inspected) return card;
  const auto& info = inspected->info;
  card.insert(QStringLiteral("name"), qtText(info.displayName));
  // When no fit could be worked out there is no "fit" key at all, but the explanation is still
  // filled with a fixed sentence.
  if (inspected->fit) {
    card.insert(QStringLiteral("fit"), fitLabelName(inspected->fit->label));
    card.insert(QStringLiteral("explanation"), qtText(inspected->fit->explanation));
  } else {
    card.insert(QStringLiteral("explanation"), QStringLiteral("Couldn't estimate memory use for this model."));
  }
  std::vector<In::Line> lines;
  lines.emplace_back("Format", info.format == OrvaneCore::ModelFormat::mlx ? "MLX" : "GGUF");
  if (info.architecture) lines.emplace_back("Architecture", *info.architecture);
  if (info.quantLabel) lines.emplace_back("Quant", *info.quantLabel);
  lines.emplace_back("File size", OrvaneCore::ByteSize::format(info.weightsBytes));
  // This is the context the model would be loaded with; the "Max context" line below is the
  // model's own length and appears only when the file states one. An automatic choice is marked,
  // so 8192 ends in " (auto)".
  lines.emplace_back("Context", groupedInteger(inspected->contextTokens) + (inspected->isAutoContext ? " (auto)" : ""));
  if (info.contextLength) lines.emplace_back("Max context", groupedInteger(*info.contextLength));
  lines.emplace_back("KV cache", std::string(OrvaneCore::rawValue(inspected->kvQuant)));
  // The estimate needs both the model's memory profile and the known hardware, and even then may
  // give no text. The line is left out in each of these cases.
  if (info.memoryProfile && state_.hardware())
    if (const auto speed =
            FitKit::SpeedHint::text(FitKit::SpeedHint::estimate(*info.memoryProfile, *state_.hardware(), 0)))
      lines.emplace_back("Expected speed", *speed);
  card.insert(QStringLiteral("lines"), lineList(lines));
  card.insert(QStringLiteral("noTemplate"), !info.hasChatTemplate);
  const auto chat = state_.loadedChatModel();
  // Loaded means the whole load request is equal, while the button text further down compares only
  // the model ids. The same model with other load settings is therefore not loaded, and its button
  // says Reload.
  const bool loaded = chat && chat->request == inspected->loadRequest();
  card.insert(QStringLiteral("loaded"), loaded);
  card.insert(QStringLiteral("loadText"), chat && chat->modelID().rawValue() == inspectedID(*inspected)
                                              ? QStringLiteral("Reload\u2026")
                                              : QStringLiteral("Load\u2026"));
  // The reason is not looked up for a model that is already loaded, so the text is empty then and
  // does not by itself block loading.
  const QString cannotLoad = loaded ? QString() : loadUnavailableText(state_, loading_, info.format);
  // Three things must hold: no load is under way, there is an engine, and no reason against
  // loading was found.
  card.insert(QStringLiteral("canLoad"), !isLoadingModel(state_) && state_.engine() != nullptr && cannotLoad.isEmpty());
  card.insert(QStringLiteral("cannotLoadText"), cannotLoad);
  // Not raised for the model as it is already loaded, nor when the fit is unknown.
  card.insert(QStringLiteral("tooBigWarning"),
              !loaded && inspected->fit && inspected->fit->label == FitKit::FitLabel::tooBig);
  return card;
}

QVariantMap InspectorModel::presetCard() const {
  QVariantMap card;
  const auto thread = state_.selectedThread();
  card.insert(QStringLiteral("present"), thread.has_value());
  if (!thread) return card;
  const auto& library = state_.settings().chatPresets();
  const auto current = chat_.currentPreset();
  QVariantList items;
  for (const auto& preset : library.presets) {
    // Compared by id, not by name, so two presets with the same name cannot both get the tick.
    const bool isCurrent = current && current->id == preset.id;
    items.append(QVariantMap{{QStringLiteral("label"), qtText((isCurrent ? "\u2713 " : "") + preset.name)},
                             {QStringLiteral("help"), qtText(preset.summary())}});
  }
  card.insert(QStringLiteral("items"), items);
  // Three cases: the current preset's name, a note that the library is empty, or a prompt to
  // choose one of those there are.
  card.insert(QStringLiteral("title"), current                   ? qtText(current->name)
                                       : library.presets.empty() ? QStringLiteral("No presets yet")
                                                                 : QStringLiteral("Choose a preset"));
  card.insert(QStringLiteral("hasCurrent"), current.has_value());
  card.insert(QStringLiteral("offeredName"), current ? qtText(current->name) : QString());
  const auto chat = state_.loadedChatModel();
  // Stays nullopt without a loaded model, and the library is then asked for its default with no
  // model given.
  const auto model = chat ? std::optional<std::string>(chat->request.modelID.rawValue()) : std::nullopt;
  if (current) {
    card.insert(QStringLiteral("deleteLabel"), qtText("Delete \u201C" + current->name + "\u201D\u2026"));
    card.insert(QStringLiteral("deleteTitle"), qtText("Delete the preset \u201C" + current->name + "\u201D?"));
    card.insert(QStringLiteral("caption"), qtText(current->summary()));
    // Offered only with a loaded model, because a default is stored per model id and
    // setCurrentPresetDefault does nothing without one.
    card.insert(QStringLiteral("showsDefault"), model.has_value());
    const auto byDefault = library.presetForModel(model);
    card.insert(QStringLiteral("isDefault"), byDefault && byDefault->id == current->id);
  } else if (const auto byDefault = library.presetForModel(model)) {
    card.insert(QStringLiteral("caption"),
                qtText("New chats with this model start from \u201C" + byDefault->name + "\u201D."));
  } else {
    card.insert(QStringLiteral("caption"),
                QStringLiteral("A preset is a system prompt and settings saved under a name."));
  }
  return card;
}

QVariantMap InspectorModel::chatSettingsCard() const {
  QVariantMap card;
  const auto thread = state_.selectedThread();
  card.insert(QStringLiteral("present"), thread.has_value());
  if (!thread) return card;
  // The own... keys are there for any chat, but the value and its text only when the chat has set
  // one itself.
  card.insert(QStringLiteral("ownTemperature"), thread->temperature.has_value());
  if (thread->temperature) {
    card.insert(QStringLiteral("temperature"), *thread->temperature);
    card.insert(QStringLiteral("temperatureText"), qtText(In::twoDigits(*thread->temperature)));
  }
  card.insert(QStringLiteral("ownTopP"), thread->topP.has_value());
  if (thread->topP) {
    card.insert(QStringLiteral("topP"), *thread->topP);
    card.insert(QStringLiteral("topPText"), qtText(In::topPText(*thread->topP)));
  }
  QStringList choices;
  // The order matters: longestReplyIndex and setLongestReply both count positions in this same
  // list.
  for (const auto& [value, text] : In::longestReplyChoices()) choices.append(qtText(text));
  card.insert(QStringLiteral("choices"), choices);
  card.insert(QStringLiteral("choice"), In::longestReplyIndex(thread->maxTokens));
  // Tests whether values are present, not what they are, so a temperature of 0.0 still counts as
  // set.
  const bool any = thread->temperature || thread->topP || thread->maxTokens;
  card.insert(QStringLiteral("anySet"), any);
  card.insert(QStringLiteral("caption"), any ? QStringLiteral("Applies from the next message, in this chat only.")
                                             : QStringLiteral("This chat uses the settings in Settings \u2192 Model."));
  return card;
}

QVariantMap InspectorModel::liveCard() const {
  QVariantMap card;
  const auto chat = state_.loadedChatModel();
  card.insert(QStringLiteral("present"), chat.has_value());
  if (!chat) return card;
  const auto& metrics = state_.models.metrics();
  std::vector<In::Line> lines;
  // The rate of a reply now streaming comes first, then the last one in the metrics, then a dash.
  // The speed line is thus always there, while the lines after it appear only when their figure is
  // known.
  if (const auto live = agentFlow_.currentTokensPerSecond()) {
    lines.emplace_back("Speed", In::generationSpeed(*live));
  } else if (metrics && metrics->tokensPerSecond) {
    lines.emplace_back("Speed", In::generationSpeed(*metrics->tokensPerSecond));
  } else {
    lines.emplace_back("Speed", "\u2013");
  }
  if (metrics && metrics->promptTokensPerSecond)
    lines.emplace_back("Prompt", In::promptSpeed(*metrics->promptTokensPerSecond));
  // Two steps, because draftKeptText may give no text even when there is a figure.
  if (metrics && metrics->draftAcceptance)
    if (const auto kept = In::draftKeptText(*metrics->draftAcceptance)) lines.emplace_back("Draft tokens kept", *kept);
  if (metrics && metrics->memoryBytes)
    lines.emplace_back("Memory", OrvaneCore::ByteSize::formatBinary(*metrics->memoryBytes));
  card.insert(QStringLiteral("lines"), lineList(lines));
  // Unlike the project card, this one has no fallback to the session's prompt tokens. With no
  // metrics and a request for 8192 tokens, the gauge shows 0 of 8192.
  const std::int64_t used = metrics ? metrics->contextUsed.value_or(0) : 0;
  const std::int64_t total = metrics && metrics->contextTotal ? *metrics->contextTotal : chat->request.contextLength;
  card.insert(QStringLiteral("gauge"), gaugeMap(In::contextGauge(used, total)));
  card.insert(QStringLiteral("engine"), qtText(chat->engine.displayName + " " + chat->engine.version));
  return card;
}

QVariantMap InspectorModel::hardwareCard() const {
  const auto& hardware = state_.hardware();
  std::vector<In::Line> lines;
  // Until the hardware is known the card has an empty list of lines rather than no list.
  if (hardware) {
    lines.emplace_back("Chip", hardware->chip ? hardware->chip->description() : hardware->chipName);
    if (hardware->gpuCores) lines.emplace_back("GPU cores", std::to_string(*hardware->gpuCores));
    // Eight performance and four efficiency cores give "8P + 4E"; with no efficiency cores the
    // plain count is shown.
    lines.emplace_back("CPU cores", hardware->efficiencyCores > 0
                                        ? std::to_string(hardware->performanceCores) + "P + " +
                                              std::to_string(hardware->efficiencyCores) + "E"
                                        : std::to_string(hardware->performanceCores));
    lines.emplace_back("Memory", OrvaneCore::ByteSize::formatWholeGigabytes(hardware->physicalMemoryBytes));
    // The GPU lines belong to machines with a GPU of their own.
    if (hardware->isAppleSilicon)
      lines.emplace_back("GPU budget", OrvaneCore::ByteSize::formatBinary(hardware->gpuWorkingSetBytes));
    // The line needs a recognised chip, a bandwidth for it and a text for that bandwidth; if one
    // is lacking, it is left out.
    if (hardware->chip)
      if (const auto bandwidth = hardware->bandwidthGBps())
        if (const auto text = In::bandwidthText(*bandwidth)) lines.emplace_back("Bandwidth", *text);
    if (hardware->freeDiskBytes)
      lines.emplace_back("Free disk", OrvaneCore::ByteSize::format(*hardware->freeDiskBytes));
    if (!hardware->osVersion.empty()) lines.emplace_back("System", hardware->osVersion);
  }
  return {{QStringLiteral("lines"), lineList(lines)}};
}

// A sheet's key is present only while the sheet is open, so closing one means clearing its field
// and refreshing this part.
QVariantMap InspectorModel::sheets() const {
  QVariantMap sheets;
  // The session may have gone while the question is open, so its git state falls back to false.
  // The buttons are sent as texts in order, and confirmRevert gets back the position of the one
  // pressed.
  if (confirming_) {
    const auto confirmation =
        In::revertConfirmation(*confirming_, conflicts_, agent_ ? agent_->isGitRepository() : false);
    QStringList buttons;
    for (const auto button : confirmation.buttons) buttons.append(qtText(In::revertButtonText(button)));
    sheets.insert(QStringLiteral("confirm"), QVariantMap{{QStringLiteral("title"), qtText(confirmation.title)},
                                                         {QStringLiteral("message"), qtText(confirmation.message)},
                                                         {QStringLiteral("buttons"), buttons}});
  }
  // An fileDiffText_ without a value means the diff is still loading, whereas an empty text means
  // it has arrived with nothing to show.
  if (showing_) {
    QVariantMap sheet{{QStringLiteral("path"), qtText(showing_->relPath)},
                      {QStringLiteral("subtitle"), qtText(In::changedFileSubtitle(*showing_))},
                      {QStringLiteral("loading"), !fileDiffText_.has_value()},
                      {QStringLiteral("canRevert"), agent_ && !agent_->isRunning()}};
    insertRows(sheet, fileDiffText_.value_or(""), false);
    sheets.insert(QStringLiteral("fileDiff"), sheet);
  }
  if (reviewing_ && agent_) {
    QVariantMap sheet{{QStringLiteral("title"),
                       QStringLiteral("Review Changes \u2014 ") + qtText(agent_->root.url().filename().string())}};
    insertRows(sheet, reviewText_, true);
    sheets.insert(QStringLiteral("review"), sheet);
  }
  return sheets;
}

// ---- Project card.

void InspectorModel::revealOrLocate() {
  const auto project = state_.activeProject();
  if (!project) return;
  // The folder is checked again at the press, since it may have moved or come back since the card
  // was read.
  std::error_code error;
  if (std::filesystem::exists(project->rootPath, error)) {
    agentFlow_.revealInFinder(*project);
  } else {
    agentFlow_.changeProjectFolder(*project);
  }
}

void InspectorModel::clearSavedApprovals() {
  if (const auto project = state_.activeProject())
    conc::spawn(state_.mainExecutor(), agentFlow_.forgetApprovedCommands(*project));
}

void InspectorModel::setPermissionMode(int index) {
  // Rejects numbers outside 0 to 2 before the cast, which would otherwise make a mode that does
  // not exist. The limit has to move along if the enum gains a mode.
  if (index < 0 || index > 2) return;
  state_.settings().agentPermissionMode.set(static_cast<Orvane::AgentPermissionMode>(index));
}

void InspectorModel::checkpointNow() { agentFlow_.makeCheckpoint(); }

void InspectorModel::askOnTheSide() { agentFlow_.continueInNewSession(); }

void InspectorModel::openReview() {
  if (!agent_) return;
  reviewing_ = true;
  // The placeholder goes through the same row building as a real diff, so the sheet can open at
  // once and needs no loading flag.
  reviewText_ = "Loading diff\u2026";
  refresh(QStringLiteral("sheets"));
  QPointer<InspectorModel> self(this);
  // The root is copied into the task. The callback looks at reviewing_ again, so a diff that
  // arrives after the sheet was closed does not refresh anything.
  conc::spawn(state_.mainExecutor(), loadReview(agent_->root, alive_, self, [self](std::string text) {
                if (!self || !self->reviewing_) return;
                self->reviewText_ = std::move(text);
                self->refresh(QStringLiteral("sheets"));
              }));
}

// The old text may stay, since sheets() reads it only while reviewing_ is set and openReview
// overwrites it first.
void InspectorModel::closeReview() {
  reviewing_ = false;
  refresh(QStringLiteral("sheets"));
}

// ---- Changes card.

void InspectorModel::showFile(const QString& path) {
  if (!agent_) return;
  const auto& files = agent_->changedFiles();
  const auto found =
      std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.relPath == path.toStdString(); });
  if (found == files.end()) return;
  // A copy, so the open sheet keeps its path and subtitle even if the session's list of changes is
  // altered later.
  showing_ = *found;
  fileDiffText_.reset();
  refresh(QStringLiteral("sheets"));
  QPointer<InspectorModel> self(this);
  // Copied for the callback, which runs later, when found may no longer point at anything valid.
  const auto relPath = found->relPath;
  conc::spawn(state_.mainExecutor(), loadFileDiff(agent_, relPath, alive_, self, [self, relPath](std::string text) {
                // Drops a diff for a file no longer shown. If a.txt is opened and then b.txt
                // before the first diff is back, the text of a.txt finds b.txt showing and is
                // ignored.
                if (!self || !self->showing_ || self->showing_->relPath != relPath) return;
                self->fileDiffText_ = std::move(text);
                self->refresh(QStringLiteral("sheets"));
              }));
}

void InspectorModel::closeFileDiff() {
  showing_.reset();
  fileDiffText_.reset();
  refresh(QStringLiteral("sheets"));
}

void InspectorModel::revertShownFile() {
  if (!showing_) return;
  // Must be copied before the reset below, which destroys the string it comes from. When askRevert
  // goes ahead, its one refresh both closes the diff and opens the question.
  const auto path = showing_->relPath;
  showing_.reset();
  fileDiffText_.reset();
  askRevert(qtText(path));
}

void InspectorModel::askRevert(const QString& path) {
  // Files are not put back under a working agent, so the question is not even asked while it runs.
  if (!agent_ || agent_->isRunning()) return;
  std::vector<std::string> paths{path.toStdString()};
  // The conflicts are worked out while paths still holds its content; the next line moves it away.
  // Both fields belong together and are set as a pair.
  conflicts_ = agent_->rewindConflicts(paths);
  confirming_ = std::move(paths);
  refresh(QStringLiteral("sheets"));
}

void InspectorModel::askRevertAll() {
  if (!agent_ || agent_->isRunning() || agent_->changedFiles().empty()) return;
  // The paths are fixed at the moment of asking, so a file changed after that is not part of what
  // the user confirms.
  std::vector<std::string> paths;
  for (const auto& file : agent_->changedFiles()) paths.push_back(file.relPath);
  conflicts_ = agent_->rewindConflicts(paths);
  confirming_ = std::move(paths);
  refresh(QStringLiteral("sheets"));
}

void InspectorModel::confirmRevert(int button) {
  if (!confirming_) return;
  // Rebuilds the buttons from the same inputs as sheets() does, which is what makes the position
  // meaningful. It must happen before the paths are moved out of confirming_.
  const auto buttons =
      In::revertConfirmation(*confirming_, conflicts_, agent_ ? agent_->isGitRepository() : false).buttons;
  // The negative test comes first because the cast would turn -1 into a huge number. With two
  // buttons, 0 and 1 pass and 2 is refused.
  if (button < 0 || static_cast<std::size_t>(button) >= buttons.size()) return;
  // The question is cleared before the revert begins, so a second press finds nothing to confirm
  // and returns.
  auto paths = std::move(*confirming_);
  confirming_.reset();
  agentFlow_.revertChanges(std::move(paths),
                           buttons[static_cast<std::size_t>(button)] == In::RevertConfirmation::Button::overwrite);
  refresh(QStringLiteral("sheets"));
}

// conflicts_ may be left as it is: it is read only together with confirming_, and asking again
// replaces it.
void InspectorModel::cancelRevert() {
  confirming_.reset();
  refresh(QStringLiteral("sheets"));
}

// ---- Project files card.

void InspectorModel::filesCardAppeared() {
  // Nothing is listed here directly. The refresh re-reads the card, and that read starts the
  // listing if the card is in the layout and its session has not been asked yet.
  filesCardShown_ = true;
  refresh(QStringLiteral("projectFiles"));
}

void InspectorModel::filesCardGone() {
  // The re-read forgets the session that was listed, so the files are listed afresh the next time
  // the card appears.
  filesCardShown_ = false;
  refresh(QStringLiteral("projectFiles"));
}

void InspectorModel::setFilter(const QString& filter) {
  // An unchanged filter stops here, which saves matching the whole file list again.
  if (filter == filter_) return;
  filter_ = filter;
  refresh(QStringLiteral("projectFiles"));
}

void InspectorModel::refreshFiles() {
  // Lists again even for a session already listed, unlike the card's own read, and brings the git
  // summary up to date first.
  if (agent_) conc::spawn(state_.mainExecutor(), refreshSummaryThenFiles(agent_));
}

void InspectorModel::openProjectFile(const QString& relativePath) {
  // Opening files is an optional service; without it the call does nothing.
  if (!agent_ || !services_.openFile) return;
  services_.openFile(In::projectFilePath(agent_->root.url().string(), relativePath.toStdString()));
}

// ---- Memory card.

void InspectorModel::manageMemory() {
  // The tab is chosen before the window is opened, so that the window can come up on the memory
  // settings. It is set only when it differs.
  if (state_.links.settingsTab() != OrvaneCore::SettingsSection::memory)
    state_.links.settingsTab.set(OrvaneCore::SettingsSection::memory);
  if (state_.openSettingsWindow) state_.openSettingsWindow();
}

// ---- Preset and system prompt cards.

void InspectorModel::applyPreset(int index) {
  // The index counts in the library's order, the same in which presetCard lists the items.
  const auto& presets = state_.settings().chatPresets().presets;
  if (index < 0 || static_cast<std::size_t>(index) >= presets.size()) return;
  chat_.applyPreset(presets[static_cast<std::size_t>(index)]);
}

// Returns at the first character that is neither a space nor a tab. An empty name or one of two
// spaces gives false, " a" gives true.
bool InspectorModel::canSavePreset(const QString& name) const {
  // Spaces and tabs only count as blank; newlines are the library's to refuse.
  for (const QChar c : name)
    if (c != QLatin1Char(' ') && c != QLatin1Char('\t')) return true;
  return false;
}

void InspectorModel::savePreset(const QString& name) {
  // Checked here too, so a blank name is not saved even if the caller did not ask canSavePreset
  // first.
  if (!canSavePreset(name)) return;
  chat_.savePreset(name.toStdString());
}

void InspectorModel::deleteCurrentPreset() {
  const auto current = chat_.currentPreset();
  if (!current) return;
  // Takes a copy of the library, edits it and sets it back whole, so the setting changes in one
  // step through set().
  auto library = state_.settings().chatPresets();
  library.remove(current->id);
  state_.settings().chatPresets.set(std::move(library));
}

void InspectorModel::setCurrentPresetDefault(bool on) {
  const auto current = chat_.currentPreset();
  const auto chat = state_.loadedChatModel();
  if (!current || !chat) return;
  auto library = state_.settings().chatPresets();
  // Turning the default off stores nullopt for the loaded model's id; the presets themselves are
  // not touched.
  library.setDefault(on ? std::optional(current->id) : std::nullopt, chat->request.modelID.rawValue());
  state_.settings().chatPresets.set(std::move(library));
}

void InspectorModel::commitSystemPrompt(const QString& draft) {
  const auto thread = state_.selectedThread();
  if (!thread) return;
  const auto text = draft.toStdString();
  // An unset prompt compares as empty text, so leaving the field blank in a chat without a prompt
  // writes nothing.
  if (text == thread->systemPrompt.value_or("")) return;
  chat_.setSystemPrompt(text);
}

// ---- This chat's settings card: each write carries the other two values
// as the thread holds them now.

void InspectorModel::setOwnTemperature(bool on) {
  const auto thread = state_.selectedThread();
  if (!thread) return;
  auto sampling = samplingOfThread(*thread);
  // Switching on starts from the temperature in effect in the app's settings, so the chat's value
  // begins where it was. Switching off removes it, and the chat follows the settings again.
  sampling.temperature = on ? std::optional(state_.settings().effectiveTemperature()) : std::nullopt;
  chat_.setSampling(sampling);
}

void InspectorModel::setTemperature(double value) {
  const auto thread = state_.selectedThread();
  if (!thread) return;
  auto sampling = samplingOfThread(*thread);
  sampling.temperature = value;
  chat_.setSampling(sampling);
}

void InspectorModel::setOwnTopP(bool on) {
  const auto thread = state_.selectedThread();
  if (!thread) return;
  auto sampling = samplingOfThread(*thread);
  // The app may have no top-p in effect; the chat then starts from 1.0, which cuts off no tokens.
  sampling.topP = on ? std::optional(state_.settings().effectiveTopP().value_or(1.0)) : std::nullopt;
  chat_.setSampling(sampling);
}

void InspectorModel::setTopP(double value) {
  const auto thread = state_.selectedThread();
  if (!thread) return;
  auto sampling = samplingOfThread(*thread);
  sampling.topP = value;
  chat_.setSampling(sampling);
}

void InspectorModel::setLongestReply(int index) {
  const auto thread = state_.selectedThread();
  const auto choices = In::longestReplyChoices();
  // A negative index means no valid choice and is refused, which is not the same as the negative
  // value handled below.
  if (!thread || index < 0 || static_cast<std::size_t>(index) >= choices.size()) return;
  auto sampling = samplingOfThread(*thread);
  const auto value = choices[static_cast<std::size_t>(index)].first;
  // A negative value in the list stands for no limit of the chat's own, and is stored as nullopt.
  sampling.maxTokens = value < 0 ? std::nullopt : std::optional(value);
  chat_.setSampling(sampling);
}

// A default ThreadSampling replaces all three of the chat's values at once, unlike the setters
// above, which keep the other two.
void InspectorModel::useAppSettings() {
  if (!state_.selectedThread()) return;
  chat_.setSampling(ChatKit::ThreadSampling{});
}

// ---- Model card.

void InspectorModel::chooseModelFile() { library_.chooseModelFile(); }

void InspectorModel::loadInspected() { loading_.loadInspected(); }

void InspectorModel::unloadModel() {
  // Unloads the model that is loaded for chat, which need not be the one being inspected.
  if (const auto chat = state_.loadedChatModel()) loading_.unloadModel(chat->modelID());
}

}  // namespace OrvaneViews

#include "moc_InspectorModel.cpp"
