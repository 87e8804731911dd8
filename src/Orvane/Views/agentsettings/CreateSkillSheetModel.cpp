/*
 * Backs the sheet in which a skill is written or drafted. The bridge calls refresh to work out
 * from the application state whether drafting is offered; the setters and the draft's callback
 * change the text fields, and each change ends in the changed signal that makes the view read the
 * properties again. A draft runs as a coroutine on the main executor and reports back through a
 * callback, while save runs directly and emits closed on success.
 */
#include <Orvane/Views/agentsettings/CreateSkillSheetModel.hpp>

#include <exception>
#include <optional>

#include <conc/TaskHandle.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/agentsettings/SkillSheetRules.hpp>

namespace OrvaneViews {

namespace {

// Runs the draft to its end; a sheet that closed meanwhile drops the result.
conc::Task<void> runSkillSheetDraft(std::weak_ptr<bool> alive, CreateSkillSheetModel::Draft draft,
                                    std::function<void(std::optional<std::string>, std::exception_ptr)> done) {
  // Exactly one of the two ends up set: the text when the draft returns, the exception when it
  // throws. The callback relies on this to tell success from failure.
  std::optional<std::string> text;
  std::exception_ptr failure;
  try {
    text = co_await draft();
  } catch (...) {
    failure = std::current_exception();
  }
  // The callback holds a bare pointer to the model, so this test must come after the await and
  // before the call. The weak pointer expires when the model's alive_ is destroyed.
  if (alive.expired()) co_return;
  done(std::move(text), failure);
}

}  // namespace

CreateSkillSheetModel::CreateSkillSheetModel(Orvane::AppState& state, Orvane::ChatFlow& chat, QObject* parent)
    : CreateSkillSheetModel(state, chat, {}, parent) {}

CreateSkillSheetModel::CreateSkillSheetModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Draft draft,
                                             QObject* parent)
    : QObject(parent),
      state_(state),
      chat_(chat),
      draft_(std::move(draft)),
      content_(qtText(SkillSheetRules::skillTemplate())) {
  // An empty function, as the shorter constructor passes, selects the chat flow's draft.
  if (!draft_) draft_ = [this] { return chat_.draftSkillFromChat(); };
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  // canDraft_ starts as false and is read just below, so it has to be worked out before the
  // constructor goes on.
  bridge_->refresh();
  // A sheet opened from a conversation drafts without a click.
  if (canDraft_) startDraft();
}

CreateSkillSheetModel::~CreateSkillSheetModel() = default;

void CreateSkillSheetModel::refresh() {
  canDraft_ = state_.loadedChatModel().has_value() && !state_.chats.messages().empty();
  Q_EMIT changed();
}

bool CreateSkillSheetModel::canSave() const {
  // Worked out afresh at each call, so a change to the name, the content or drafting_ has to be
  // followed by changed.
  return SkillSheetRules::canSaveSkill(name_.toStdString(), content_.toStdString(), drafting_);
}

void CreateSkillSheetModel::setName(const QString& text) {
  if (text == name_) return;
  name_ = text;
  Q_EMIT changed();
}

void CreateSkillSheetModel::setContent(const QString& text) {
  if (text == content_) return;
  content_ = text;
  Q_EMIT changed();
}

void CreateSkillSheetModel::startDraft() {
  // The flag is set before the task is spawned, so a second call returns here until the callback
  // clears it. Saving is blocked for the same time.
  if (drafting_) return;
  drafting_ = true;
  errorMessage_.clear();
  conc::spawn(state_.mainExecutor(),
              runSkillSheetDraft(alive_, draft_, [this](std::optional<std::string> text, std::exception_ptr failure) {
                drafting_ = false;
                if (text) {
                  // Whatever was typed meanwhile gives way to the draft.
                  content_ = qtText(*text);
                  name_ = qtText(SkillSheetRules::draftedSkillName(*text));
                } else {
                  // The name and content stay as they were when a draft fails.
                  errorMessage_ = qtText(SkillSheetRules::sheetFailureText(failure));
                }
                Q_EMIT changed();
              }));
  Q_EMIT changed();
}

void CreateSkillSheetModel::save() {
  if (!canSave()) return;
  const auto content = content_.toStdString();
  // A typed name wins over the one in the content. With the name field blank and the template
  // untouched, the skill is saved as "my-skill".
  const auto name = SkillSheetRules::effectiveSkillName(name_.toStdString(), content);
  try {
    SkillSheetRules::saveOwnSkill(state_, name, content, SkillSheetRules::savedNotice(name));
  } catch (...) {
    // Returning without closed keeps the sheet open with its text, so the user can correct it and
    // save again.
    errorMessage_ = qtText(SkillSheetRules::sheetFailureText(std::current_exception()));
    Q_EMIT changed();
    return;
  }
  Q_EMIT closed();
}

void CreateSkillSheetModel::cancel() { Q_EMIT closed(); }

}  // namespace OrvaneViews

#include "moc_CreateSkillSheetModel.cpp"
