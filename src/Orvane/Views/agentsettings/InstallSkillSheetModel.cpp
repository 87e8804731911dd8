/*
 * Backs the sheet that downloads a skill, shows it and installs it on request. fetch drops the
 * skill held so far and spawns a coroutine on the main executor, which awaits the download on the
 * shared pool and hands the outcome to a callback. That callback stores either a staged skill or
 * an error text. install then writes the staged copy through the shared sheet rules and closes the
 * sheet if that succeeds.
 */
#include <Orvane/Views/agentsettings/InstallSkillSheetModel.hpp>

#include <exception>
#include <functional>
#include <string>

#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Client.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/agentsettings/SkillSheetRules.hpp>

namespace OrvaneViews {

namespace {

using AgentKit::SkillInstaller::StagedSkill;

// The download runs on the shared pool and returns to the main executor.
conc::Task<StagedSkill> fetchSkillOffMain(std::string address, AgentKit::SkillInstaller::Hosts hosts) {
  // The installer's fetch is an ordinary call, not awaited, so it occupies its thread until it
  // returns. Without this hop that would be the main executor's.
  co_await conc::hopTo(conc::globalExecutor());
  http::Client client;
  co_return AgentKit::SkillInstaller::fetch(address, client, hosts);
}

// The address and hosts are taken by value so that the coroutine owns them. It may outlive the
// sheet, and references into the model would then dangle.
conc::Task<void> runSkillSheetFetch(std::weak_ptr<bool> alive, std::string address,
                                    AgentKit::SkillInstaller::Hosts hosts,
                                    std::function<void(std::optional<StagedSkill>, std::exception_ptr)> done) {
  std::optional<StagedSkill> staged;
  std::exception_ptr failure;
  try {
    staged = co_await fetchSkillOffMain(std::move(address), std::move(hosts));
  } catch (...) {
    failure = std::current_exception();
  }
  // This runs before the callback because the callback uses the model through a bare pointer. A
  // skill fetched for a sheet that is gone is discarded.
  if (alive.expired()) co_return;
  done(std::move(staged), failure);
}

}  // namespace

InstallSkillSheetModel::InstallSkillSheetModel(Orvane::AppState& state, AgentKit::SkillInstaller::Hosts hosts,
                                               QObject* parent)
    : QObject(parent), state_(state), hosts_(std::move(hosts)) {}

InstallSkillSheetModel::~InstallSkillSheetModel() = default;

bool InstallSkillSheetModel::canFetch() const {
  // Text made of blanks alone counts as empty, so "   " does not enable the button.
  return !fetching_ && !OrvaneCore::TextUnits::trimmed(urlText_.toStdString()).empty();
}

QString InstallSkillSheetModel::stagedName() const { return staged_ ? qtText(staged_->name) : QString(); }
QString InstallSkillSheetModel::stagedAddress() const { return staged_ ? qtText(staged_->resolvedURL) : QString(); }
QString InstallSkillSheetModel::stagedContent() const { return staged_ ? qtText(staged_->content) : QString(); }

void InstallSkillSheetModel::setURLText(const QString& text) {
  if (text == urlText_) return;
  urlText_ = text;
  Q_EMIT changed();
}

void InstallSkillSheetModel::fetch() {
  fetching_ = true;
  errorMessage_.clear();
  // With the earlier skill gone, install does nothing until a fetch has succeeded.
  staged_.reset();
  // The installer trims the text itself.
  conc::spawn(state_.mainExecutor(),
              runSkillSheetFetch(alive_, urlText_.toStdString(), hosts_,
                                 [this](std::optional<StagedSkill> staged, std::exception_ptr failure) {
                                   fetching_ = false;
                                   if (staged) {
                                     staged_ = std::move(staged);
                                     // Cleared again because an overlapping fetch may have failed
                                     // and left its message after this one began.
                                     errorMessage_.clear();
                                   } else {
                                     // An overlapping fetch may have staged a skill meanwhile;
                                     // dropping it keeps a skill and an error from being shown
                                     // together.
                                     staged_.reset();
                                     errorMessage_ = qtText(SkillSheetRules::sheetFailureText(failure));
                                   }
                                   Q_EMIT changed();
                                 }));
  Q_EMIT changed();
}

void InstallSkillSheetModel::install() {
  if (!staged_) return;
  try {
    SkillSheetRules::saveOwnSkill(state_, staged_->name, staged_->content,
                                  SkillSheetRules::installedNotice(staged_->name));
  } catch (...) {
    // The staged skill is kept, so the user can press install again without another download.
    errorMessage_ = qtText(SkillSheetRules::sheetFailureText(std::current_exception()));
    Q_EMIT changed();
    return;
  }
  Q_EMIT closed();
}

void InstallSkillSheetModel::cancel() { Q_EMIT closed(); }

}  // namespace OrvaneViews

#include "moc_InstallSkillSheetModel.cpp"
