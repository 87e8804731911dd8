/*
 * Turns each way of starting an agent into an EditedAgent and passes it through hand(), which
 * stops a running draft, calls the opener's callback and then emits closed. Drafting runs as a
 * task on the main executor, and its result is accepted only if its serial is still current and
 * its handle is not cancelled. A failed draft or file leaves the sheet open with errorMessage_
 * set, and that text stays until the next draft starts.
 */
#include <Orvane/Views/agents/NewAgentSheetModel.hpp>

#include <exception>
#include <system_error>

#include <QVariantMap>

#include <AgentKit/agents/AgentBuilder.hpp>
#include <AgentKit/agents/AgentFile.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/state/UserFacingErrors.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>

namespace OrvaneViews {

namespace fs = std::filesystem;
using AgentKit::AgentDraft;

namespace {

// The text of a failed draft or of an agent file that cannot be used.
QString newAgentFailureText(const std::exception_ptr& failure) {
  // Rethrown only to sort it by type. The three AgentKit and Orvane errors show their own text, a
  // system error is wrapped around its code's message, and anything else goes through
  // userFacingError. The pointer must not be null.
  try {
    std::rethrow_exception(failure);
  } catch (const Orvane::AgentEditorError& e) {
    return qtText(e.what());
  } catch (const AgentKit::AgentBuilder::BuildError& e) {
    return qtText(e.what());
  } catch (const AgentKit::AgentPackage::PackageError& e) {
    return qtText(e.what());
  } catch (const std::system_error& e) {
    return qtText("The agent file couldn't be read: " + e.code().message() + ".");
  } catch (...) {
    return qtText(Orvane::userFacingError(failure).message());
  }
}

// Ends with either a result or a failure, never both, and reports it through `done`. The copy of
// `draft` in the frame keeps the callable alive while its task is awaited.
conc::Task<void> runNewAgentDraft(std::weak_ptr<bool> alive, NewAgentSheetModel::Draft draft, std::string description,
                                  std::function<void(std::optional<AgentDraft>, std::exception_ptr)> done) {
  std::optional<AgentDraft> result;
  std::exception_ptr failure;
  try {
    result = co_await draft(std::move(description));
  } catch (...) {
    // Cancellation lands here too; the callback in startDraft drops it by its own checks.
    failure = std::current_exception();
  }
  // `done` holds a plain pointer to the model, so it must not be called once the model is gone.
  if (alive.expired()) co_return;
  done(std::move(result), failure);
}

}  // namespace

NewAgentSheetModel::NewAgentSheetModel(Orvane::AppState& state, Orvane::AgentFlow& agent, Orvane::LibraryFlow& library,
                                       Choose choose, QObject* parent)
    : NewAgentSheetModel(state, agent, library, std::move(choose), agent.agentTemplates(), {}, parent) {}

NewAgentSheetModel::NewAgentSheetModel(Orvane::AppState& state, Orvane::AgentFlow& agent, Orvane::LibraryFlow& library,
                                       Choose choose, std::vector<AgentKit::AgentTemplate> templates, Draft draft,
                                       QObject* parent)
    : QObject(parent),
      state_(state),
      agentFlow_(agent),
      library_(library),
      choose_(std::move(choose)),
      templates_(std::move(templates)),
      draft_(std::move(draft)) {
  // An empty Draft, as the first constructor passes, means the agent flow does the drafting.
  if (!draft_) draft_ = [this](std::string description) { return agentFlow_.draftAgent(std::move(description)); };
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

NewAgentSheetModel::~NewAgentSheetModel() { cancelDraft(); }

void NewAgentSheetModel::refresh() {
  hasModel_ = state_.loadedChatModel().has_value();
  modelName_ = library_.chatModelName();
  Q_EMIT changed();
}

// The order of the tests is the priority, and statusText must use the same one. A file that fails
// to open during a draft therefore shows "error" while drafting() is still true.
QString NewAgentSheetModel::statusKind() const {
  if (!errorMessage_.isEmpty()) return QStringLiteral("error");
  if (drafting_) return QStringLiteral("drafting");
  if (!hasModel_) return QStringLiteral("noModel");
  return {};
}

QString NewAgentSheetModel::statusText() const {
  if (!errorMessage_.isEmpty()) return errorMessage_;
  if (drafting_) return QStringLiteral("Drafting…");
  if (!hasModel_) return QStringLiteral("Load a model to draft an agent.");
  return {};
}

QString NewAgentSheetModel::explanation() const {
  return QStringLiteral("A paragraph on what it should do and how. ") +
         (modelName_ ? qtText(*modelName_) : QStringLiteral("The loaded model")) +
         QStringLiteral(" drafts it; you can change everything before it's created.");
}

// A description of blanks alone does not count, yet startDraft passes the text on untrimmed.
bool NewAgentSheetModel::canDraft() const {
  return !drafting_ && hasModel_ && !OrvaneCore::TextUnits::trimmed(description_.toStdString()).empty();
}

// Parses each template's markdown on every read. The property can be CONSTANT because templates_
// is not changed after construction.
QVariantList NewAgentSheetModel::templates() const {
  QVariantList out;
  for (const auto& t : templates_) {
    const AgentDraft draft(t.name, AgentKit::AgentFile(t.markdown));
    out.push_back(QVariantMap{{"name", qtText(t.name)},
                              {"description", qtText(draft.description)},
                              {"avatar", qtText(draft.options.avatar.value_or(""))},
                              {"accessible", qtText("Template " + t.name + ": " + draft.description)}});
  }
  return out;
}

void NewAgentSheetModel::setDescription(const QString& text) {
  // Equal text emits nothing, so a text field bound both ways does not set off an endless round of
  // changes.
  if (text == description_) return;
  description_ = text;
  Q_EMIT changed();
}

void NewAgentSheetModel::startDraft() {
  if (!canDraft()) return;
  errorMessage_.clear();
  // The callback keeps its own copy of the serial. Start a draft (1), stop it (2) and start
  // another (3): a late result of the first compares 1 with 3 and is dropped.
  const auto serial = ++draftSerial_;
  drafting_ = conc::spawn(state_.mainExecutor(),
                          runNewAgentDraft(alive_, draft_, description_.toStdString(),
                                           [this, serial](std::optional<AgentDraft> draft, std::exception_ptr failure) {
                                             // A stopped or replaced draft hands nothing on.
                                             if (serial != draftSerial_ || !drafting_ || drafting_->isCancelled())
                                               return;
                                             // The task is finishing by itself; with the handle
                                             // gone, cancelDraft inside hand() has nothing to
                                             // cancel.
                                             drafting_.reset();
                                             if (draft) {
                                               hand(Orvane::EditedAgent::drafted(std::move(*draft)));
                                               return;
                                             }
                                             // No draft means an exception was caught, so
                                             // `failure` is set here.
                                             errorMessage_ = newAgentFailureText(failure);
                                             Q_EMIT changed();
                                           }));
  Q_EMIT changed();
}

// Does nothing when no draft runs. It emits no signal because the destructor calls it too; callers
// that stay open announce the change themselves.
void NewAgentSheetModel::cancelDraft() {
  if (!drafting_) return;
  drafting_->cancel();
  drafting_.reset();
  ++draftSerial_;
}

void NewAgentSheetModel::stopDraft() {
  cancelDraft();
  Q_EMIT changed();
}

void NewAgentSheetModel::hand(Orvane::EditedAgent edited) {
  // The order matters: the draft stops first so it cannot hand over a second agent, and `choose_`
  // runs before closed() because the opener reacts to that signal by giving up this model.
  cancelDraft();
  if (choose_) choose_(std::move(edited));
  Q_EMIT closed();
}

void NewAgentSheetModel::chooseTemplate(int index) {
  // The negative test comes first, since the cast would turn -1 into a huge number.
  if (index < 0 || static_cast<std::size_t>(index) >= templates_.size()) return;
  const auto& t = templates_[static_cast<std::size_t>(index)];
  AgentDraft draft(t.name, AgentKit::AgentFile(t.markdown));
  // Only the draft's name is made unique; the markdown handed along is the template's own text.
  draft.name = agentFlow_.uniqueAgentName(draft.name);
  hand(Orvane::EditedAgent::drafted(std::move(draft), t.markdown));
}

void NewAgentSheetModel::chooseBlank() { hand(Orvane::EditedAgent::blank()); }

void NewAgentSheetModel::openAgentFile() {
  // Without a file panel the call has no effect.
  if (!state_.filePanel) return;
  Orvane::OpenPanelRequest request;
  request.title = "Open Agent File";
  request.prompt = "Open";
  request.allowedTypes = {Orvane::PanelFileType::forExtension(AgentKit::AgentPackage::fileExtension)};
  // The answer can come after the sheet is gone, hence the weak flag. An empty choice is a
  // cancelled panel.
  state_.filePanel->open(request, [this, alive = std::weak_ptr<bool>(alive_)](std::vector<fs::path> chosen) {
    if (alive.expired() || chosen.empty()) return;
    openAgentFile(chosen.front());
  });
}

void NewAgentSheetModel::openAgentFile(const fs::path& file) {
  // Whatever throws in here becomes the error line, and a draft that is still running goes on,
  // because hand() was not reached.
  try {
    auto package = Orvane::readAgentPackage(file);
    // Made again under the free name, so that the picture's name follows it.
    const auto first = package.draft(AgentKit::AgentBuilder::cleanName(package.name));
    auto draft = package.draft(agentFlow_.uniqueAgentName(first.name));
    // Copied before the call below, which moves the package away; the order in which arguments are
    // evaluated is not fixed.
    auto markdown = package.markdown;
    hand(Orvane::EditedAgent::drafted(std::move(draft), std::move(markdown), std::move(package)));
  } catch (...) {
    errorMessage_ = newAgentFailureText(std::current_exception());
    Q_EMIT changed();
  }
}

// Closes without calling `choose_`, so no editor follows.
void NewAgentSheetModel::cancel() {
  cancelDraft();
  Q_EMIT closed();
}

}  // namespace OrvaneViews

#include "moc_NewAgentSheetModel.cpp"
