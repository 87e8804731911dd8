/*
 * Runs the API server for the application and collects what it reports. Server events are posted
 * through a relay to the main executor, where `record` and `noteKeyUsed` update the observed log,
 * usage and keys. In the other direction the server pulls settings and keys from boxes under a
 * mutex, so a change of either must reach its box as well as the observed value. `start` and
 * `stop` take turns through `enterTransition` and `leaveTransition`, and publish the server's
 * state before they give up their turn.
 */
#include <Orvane/server/APIServerController.hpp>

#include <algorithm>
#include <exception>

#include <EngineKit/EngineManager.hpp>
#include <OrvaneCore/ids/AppVersion.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <StorageKit/ModelLibrary.hpp>

#include <Orvane/state/settings/AppSettings.hpp>

namespace Orvane {

using APIServerKit::APIServer;
using APIServerKit::ServerSettings;

ServerSettings serverSettings(const AppSettings& settings) {
  ServerSettings s;
  s.bind = settings.apiServerBindAll() ? APIServerKit::BindMode::allInterfaces : APIServerKit::BindMode::loopback;
  s.port = settings.apiServerPort();
  s.requireKeyOnLoopback = settings.apiServerRequireKeyOnLoopback();
  s.autoLoad = settings.apiServerAutoLoad();
  s.aliases = settings.apiServerAliases();
  s.corsOrigins = settings.apiServerCORSOrigins();
  // The stored switch alone isn't enough: outside the power mode the server sees false, while the
  // setting keeps its value.
  s.headlessAgentEnabled = settings.isPowerMode() && settings.headlessAgentEnabled();
  const auto& elevated = settings.headlessElevatedKeyIDs();
  s.headlessElevatedKeyIDs = std::set<std::string>(elevated.begin(), elevated.end());
  s.requestsPerMinute = settings.apiServerRequestsPerMinute();
  return s;
}

namespace {

bool isOlderThan(const std::optional<APIServerController::Date>& last, APIServerController::Date now,
                 std::chrono::seconds interval) {
  // Without an earlier date the answer is true, so the first event writes at once. The comparison
  // is strict: with 30 s, exactly 30 s is not yet older.
  return !last || now - *last > interval;
}

}  // namespace

APIServerController::APIServerController(Inputs inputs, AppSettings& settings, conc::Executor& main)
    : main_(main),
      relay_(std::make_shared<Relay>()),
      planner_(std::make_shared<AppLoadPlanner>(inputs.hardware, AppLoadPlanner::Defaults::from(settings))),
      settingsBox_(serverSettings(settings)),
      headlessAgent_(std::move(inputs.headlessAgent)),
      usageURL_(std::move(inputs.usageURL)),
      log_(std::move(inputs.log)),
      now_(std::move(inputs.now)) {
  keyStore_.keychain = std::move(inputs.keychain);
  if (usageURL_) {
    sys::StoreFileReporting reporting;
    reporting.log = log_;
    reporting.damaged = inputs.damagedFiles;
    usage.set(APIServerKit::UsageHistory::load(*usageURL_, reporting));
  }

  std::optional<std::string> pendingKeyError;
  std::vector<APIServerKit::APIKeyRecord> list;
  try {
    list = keyStore_.load();
    // Stays false when the read throws. `saveKeys` and `noteKeyUsed` then refuse to write, so an
    // unread list is never stored as an empty one over the real keys.
    keysLoaded_ = true;
  } catch (const std::exception& e) {
    pendingKeyError = std::string("API keys couldn't be read from the secret store: ") + e.what();
  }
  // Needs no lock, since no server exists yet that could read the box.
  keysBox_ = list;

  // If either is missing, `server_` stays null and `start` reports a failure, but keys and usage
  // still work.
  if (inputs.engine && inputs.library) {
    APIServerKit::RouteEnvironment environment;
    environment.engines = inputs.engine;
    environment.catalog = inputs.library;
    environment.planner = planner_;
    environment.version = OrvaneCore::AppVersion::buildText().value_or(environment.version);
    // The agent routes reach the application's sessions through the bridge.
    environment.headlessAgent = headlessAgent_;
    environment.settings = [this] { return currentSettings(); };
    // Hands out a copy made under the lock, so the caller's list can't change while a new one is
    // put in the box.
    environment.keys = [this] {
      std::lock_guard lock(keysMutex_);
      return keysBox_;
    };
    APIServerKit::ServerObservers observers;
    // The server's threads only hand events over; the controller takes them
    // on the main executor while it still exists.
    observers.request = [relay = relay_, &main](const APIServerKit::RequestLogEntry& entry) {
      // The task owns a copy of the entry and a share of the relay, so it may run after the
      // controller is gone; it then finds a null target and does nothing.
      main.post([relay, entry] {
        if (relay->target) relay->target->record(entry);
      });
    };
    observers.keyUsed = [relay = relay_, &main](const std::string& keyID) {
      main.post([relay, keyID] {
        if (relay->target) relay->target->noteKeyUsed(keyID);
      });
    };
    server_ = std::make_shared<APIServer>(std::move(environment), std::move(observers), log_);
  }

  keys.set(std::move(list));
  keyError.set(std::move(pendingKeyError));
  // Set last, so no event can reach a controller that is only partly built.
  relay_->target = this;
}

APIServerController::~APIServerController() {
  // Cleared before the server stops, so events it still posts while stopping, and those already
  // queued, are dropped.
  relay_->target = nullptr;
  // The server's threads read the settings and keys of this object: stop
  // them before the members go.
  if (server_) server_->stop();
}

ServerSettings APIServerController::currentSettings() const {
  std::lock_guard lock(settingsMutex_);
  return settingsBox_;
}

bool APIServerController::apply(const AppSettings& settings) {
  planner_->setDefaults(AppLoadPlanner::Defaults::from(settings));
  const ServerSettings next = serverSettings(settings);
  ServerSettings old;
  {
    std::lock_guard lock(settingsMutex_);
    // Puts the new settings in and takes the old ones out under one lock; the comparison below
    // then needs none. Changed aliases, for instance, only go into the box and return false.
    old = std::exchange(settingsBox_, next);
  }
  return old.bind != next.bind || old.port != next.port || old.corsOrigins != next.corsOrigins;
}

namespace {

// Both parameters are held by value in the coroutine, so the server outlives the hop to the other
// executor.
conc::Task<APIServer::State> startOffMain(std::shared_ptr<APIServer> server, std::optional<sys::Logger> log) {
  co_await conc::hopTo(conc::globalExecutor());
  try {
    const auto port = server->start();
    if (log) log->info("API server listening on " + std::to_string(port));
  } catch (const std::exception& e) {
    if (log) log->error(std::string("API server failed: ") + e.what());
  }
  // A failed start isn't thrown on to the caller: it learns the outcome from this state alone.
  co_return server->state();
}

conc::Task<APIServer::State> stopOffMain(std::shared_ptr<APIServer> server) {
  co_await conc::hopTo(conc::globalExecutor());
  server->stop();
  co_return server->state();
}

}  // namespace

// A plain flag and queue are enough because they are touched on the main executor only. If a start
// is running while a stop and another start wait, they run in just that order.
conc::Task<void> APIServerController::enterTransition() {
  if (!transitionBusy_) {
    transitionBusy_ = true;
    co_return;
  }
  co_await conc::withContinuation<void>(
      [this](conc::Resumer<void> resumer) { transitionWaiters_.push_back(std::move(resumer)); });
}

void APIServerController::leaveTransition() {
  if (transitionWaiters_.empty()) {
    transitionBusy_ = false;
    return;
  }
  // The turn passes straight to the next caller, which resumes on the main
  // executor it waited on.
  auto next = std::move(transitionWaiters_.front());
  // `transitionBusy_` stays true while the turn is handed over, so a newcomer can't slip in ahead
  // of the queue.
  transitionWaiters_.pop_front();
  next.resume();
}

conc::Task<void> APIServerController::start() {
  if (!server_) {
    state.set(APIServerKit::APIServerError::bindFailed(std::string(noServerText)));
    co_return;
  }
  // Set before waiting, so a queued call already shows as a transition.
  isTransitioning.set(true);
  co_await enterTransition();
  state.set(co_await startOffMain(server_, log_));
  leaveTransition();
  // When the turn went to a waiting caller the flag is still busy, and the last caller in the
  // queue clears this.
  if (!transitionBusy_) isTransitioning.set(false);
}

conc::Task<void> APIServerController::stop() {
  if (!server_) {
    state.set(APIServer::Stopped{});
    co_return;
  }
  isTransitioning.set(true);
  co_await enterTransition();
  state.set(co_await stopOffMain(server_));
  leaveTransition();
  if (!transitionBusy_) isTransitioning.set(false);
}

void APIServerController::record(const APIServerKit::RequestLogEntry& entry) {
  requestLog.modify([&](std::vector<APIServerKit::RequestLogEntry>& log) {
    log.push_back(entry);
    // At 201 entries this drops the oldest one and leaves 200.
    if (log.size() > requestLogLimit) log.erase(log.begin(), log.end() - requestLogLimit);
  });
  usage.modify(
      [&](APIServerKit::UsageHistory& history) { history.record(entry, APIServerKit::UsageCalendar::current()); });
  usageUnsaved_ = true;
  // Saving is tried only when a request comes in, so the counts of the last few requests stay
  // unsaved until the next one or a direct `saveUsage` call.
  if (isOlderThan(lastUsageSave_, now_(), usageSaveInterval)) saveUsage();
}

void APIServerController::noteKeyUsed(const std::string& keyID) {
  auto list = keys();
  const auto found = std::ranges::find(list, keyID, &APIServerKit::APIKeyRecord::id);
  // The key may have been revoked between its use and this posted event.
  if (found == list.end()) return;
  const Date now = now_();
  found->lastUsedAt = now;
  keys.set(list);
  {
    std::lock_guard lock(keysMutex_);
    keysBox_ = list;
  }
  if (!keysLoaded_ || !isOlderThan(lastKeySave_, now, keySaveInterval)) return;
  // Set before the write, so a failing store is tried again after the interval and not at each
  // use. Uses at 0, 30 and 61 s write at 0 and 61.
  lastKeySave_ = now;
  try {
    keyStore_.save(list);
  } catch (const std::exception&) {
    // The new date stays in memory and reaches the store with the next
    // successful write of the list (quitting writes it).
  }
}

void APIServerController::saveUsage() {
  if (!usageUnsaved_ || !usageURL_) return;
  // Counts as a save even if the write fails; `usageUnsaved_` then stays true, so a later call
  // tries again.
  lastUsageSave_ = now_();
  try {
    usage().save(*usageURL_);
    usageUnsaved_ = false;
  } catch (const std::exception& e) {
    if (log_) log_->error(std::string("usage history couldn't be saved: ") + e.what());
  }
}

void APIServerController::clearLog() { requestLog.set({}); }

void APIServerController::clearUsage() {
  usage.set(APIServerKit::UsageHistory{});
  // Without this mark `saveUsage` could return early, and the old counts would be loaded from the
  // file again.
  usageUnsaved_ = true;
  saveUsage();
}

// Repeats the read that failed in the constructor. After one success the store isn't read again.
bool APIServerController::loadKeysOnDemand() {
  if (keysLoaded_) return true;
  try {
    auto list = keyStore_.load();
    {
      std::lock_guard lock(keysMutex_);
      keysBox_ = list;
    }
    keys.set(std::move(list));
    keysLoaded_ = true;
    keyError.set(std::nullopt);
    return true;
  } catch (const std::exception& e) {
    keyError.set(std::string("API keys couldn't be read from the secret store: ") + e.what());
    return false;
  }
}

// Writes the store first and only then updates the box and the observed list, so a refused write
// leaves the old keys in force everywhere.
bool APIServerController::saveKeys(const std::vector<APIServerKit::APIKeyRecord>& list) {
  if (!keysLoaded_) return false;
  try {
    keyStore_.save(list);
  } catch (const std::exception& e) {
    keyError.set(std::string("The secret store refused the change: ") + e.what());
    return false;
  }
  {
    std::lock_guard lock(keysMutex_);
    keysBox_ = list;
  }
  keys.set(list);
  keyError.set(std::nullopt);
  return true;
}

std::optional<std::string> APIServerController::createKey(const std::string& name) {
  if (!loadKeysOnDemand()) return std::nullopt;
  std::string trimmed = OrvaneCore::TextUnits::trimmedText(name);
  // With two keys in the list a blank name becomes "Key 3". Names needn't be unique, as
  // `revokeKey` goes by id.
  if (trimmed.empty()) trimmed = "Key " + std::to_string(keys().size() + 1);
  auto [record, plain] = APIServerKit::APIKeyStore::generate(trimmed);
  auto list = keys();
  list.push_back(std::move(record));
  // The plain text is given out only once the store has accepted the record.
  if (!saveKeys(list)) return std::nullopt;
  return std::move(plain);
}

void APIServerController::revokeKey(const std::string& keyID) {
  if (!loadKeysOnDemand()) return;
  auto list = keys();
  std::erase_if(list, [&](const APIServerKit::APIKeyRecord& key) { return key.id == keyID; });
  saveKeys(list);
}

std::optional<std::string> APIServerController::baseURL() const {
  const auto* running = std::get_if<APIServer::Running>(&state());
  if (!running) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(running->port);
}

std::size_t APIServerController::requestsInLastMinute() const {
  const Date cutOff = now_() - std::chrono::seconds(60);
  const auto& log = requestLog();
  std::size_t count = 0;
  // Stops at the first entry older than the cut-off, which relies on the log being in date order.
  // The log's limit also caps the result at 200.
  for (auto entry = log.rbegin(); entry != log.rend() && entry->date >= cutOff; ++entry) ++count;
  return count;
}

}  // namespace Orvane
