/*
 * Reads a model's parts, remembers which observed properties each one touched, and publishes the
 * results as a map and as a QQmlPropertyMap. An announcement from the state, the settings or the
 * active controller arrives in `announced`, which picks the parts that read that property and
 * hands them to `reread`. There the new values are compared with the old ones, and only differing
 * keys are written, with one `changed` signal at the end. The `reading_` flag keeps reads from
 * nesting.
 */
#include <Orvane/Views/agent/AgentFaceModel.hpp>

#include <algorithm>
#include <numeric>

#include <QQmlPropertyMap>

#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneViews {

AgentFaceModel::AgentFaceModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent)
    : QObject(parent),
      state_(state),
      agentFlow_(agentFlow),
      agent_(agentHeld_),
      faceObject_(new QQmlPropertyMap(this)) {}

AgentFaceModel::~AgentFaceModel() = default;

QObject* AgentFaceModel::faceObject() const { return faceObject_; }

std::vector<AgentFaceModel::Part> AgentFaceModel::parts() const {
  return {Part{{}, [this] { return QVariant(read()); }, false}};
}

// Runs from the subclass's constructor, because the virtual `parts` and `read` would still resolve
// to the base versions in this class's own. The controller is followed before the first refresh,
// so that refresh already sees the active session.
void AgentFaceModel::start() {
  for (auto& part : parts()) readings_.push_back(Reading{std::move(part), {}, {}});
  const auto* stateRegistrar = &state_.registrar();
  const auto* settingsRegistrar = &state_.settings().registrar();
  stateToken_ = state_.registrar().observe(
      [this, stateRegistrar](std::string_view property) { announced(stateRegistrar, property); });
  settingsToken_ = state_.settings().registrar().observe(
      [this, settingsRegistrar](std::string_view property) { announced(settingsRegistrar, property); });
  followAgent();
  refresh();
}

void AgentFaceModel::refresh() {
  std::vector<std::size_t> all(readings_.size());
  std::iota(all.begin(), all.end(), 0);
  reread(std::move(all));
}

void AgentFaceModel::refresh(const QString& key) {
  for (std::size_t i = 0; i < readings_.size(); ++i)
    if (readings_[i].part.key == key) reread({i});
}

// Tracking the lookup records which properties decide the active controller, so `announced` knows
// when to call this again. The same controller keeps its observation; a new one replaces the
// token, and no controller leaves it empty.
void AgentFaceModel::followAgent() {
  std::shared_ptr<Orvane::AgentController> next;
  agentReads_ = Orvane::ObservationTracking::track([&] { next = state_.activeAgent(); });
  if (next == agentHeld_) return;
  agentHeld_ = std::move(next);
  agentToken_ = {};
  if (!agentHeld_) return;
  const auto* registrar = &agentHeld_->registrar();
  agentToken_ =
      agentHeld_->registrar().observe([this, registrar](std::string_view property) { announced(registrar, property); });
}

void AgentFaceModel::announced(const Orvane::ObservationRegistrar* registrar, std::string_view property) {
  // A read that writes a property it reads must not start itself again.
  if (reading_) return;
  // The registrar is part of the key, so a property of the same name on the state and on the
  // controller stays distinct.
  const Orvane::ObservationTracking::Access access{registrar, std::string(property)};
  if (agentReads_.contains(access)) {
    // Holding the old controller lets the pointers be compared after the switch. A new controller
    // needs a full refresh, because the parts' records still name the old one's registrar.
    const auto before = agentHeld_;
    followAgent();
    if (agentHeld_ != before) {
      refresh();
      return;
    }
  }
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < readings_.size(); ++i)
    if (readings_[i].reads.contains(access)) which.push_back(i);
  if (!which.empty()) reread(std::move(which));
}

// Reads the given parts, and the others too if a layout part changed. Old values are kept for
// every part, since it isn't known beforehand how far the reading will spread.
void AgentFaceModel::reread(std::vector<std::size_t> which) {
  if (reading_) return;
  reading_ = true;
  std::vector<QVariant> before;
  before.reserve(readings_.size());
  for (const auto& reading : readings_) before.push_back(reading.value);
  const auto readOne = [&](std::size_t i) {
    auto& reading = readings_[i];
    reading.reads = Orvane::ObservationTracking::track([&] { reading.value = reading.part.read(); });
  };
  try {
    std::vector<bool> done(readings_.size(), false);
    // In ascending order a layout part at index 0 is read first; if its value changed, the inner
    // loop reads the rest and `done` keeps them from being read twice.
    std::sort(which.begin(), which.end());
    for (const auto i : which) {
      if (done[i]) continue;
      readOne(i);
      done[i] = true;
      if (readings_[i].part.layout && readings_[i].value != before[i]) {
        for (std::size_t j = 0; j < readings_.size(); ++j) {
          if (done[j]) continue;
          readOne(j);
          done[j] = true;
        }
      }
    }
    // Ends the guard before publishing, so a change made by a listener is read again instead of
    // being ignored.
    reading_ = false;
    std::vector<std::size_t> changedParts;
    for (std::size_t i = 0; i < readings_.size(); ++i)
      if (done[i] && readings_[i].value != before[i]) changedParts.push_back(i);
    if (changedParts.empty()) return;
    bool any = false;
    const auto put = [&](const QString& key, const QVariant& value) {
      const auto found = face_.constFind(key);
      if (found != face_.constEnd() && *found == value) return;
      face_.insert(key, value);
      faceObject_->insert(key, value);
      any = true;
    };
    // Clearing a key on a QQmlPropertyMap empties its value but keeps the property, so QML
    // bindings to it see undefined.
    const auto drop = [&](const QString& key) {
      if (face_.remove(key) == 0) return;
      faceObject_->clear(key);
      any = true;
    };
    for (const auto i : changedParts) {
      const auto& reading = readings_[i];
      if (!reading.part.key.isEmpty()) {
        if (reading.value.isValid()) {
          put(reading.part.key, reading.value);
        } else {
          drop(reading.part.key);
        }
        continue;
      }
      const auto map = reading.value.toMap();
      for (auto it = map.constBegin(); it != map.constEnd(); ++it) put(it.key(), it.value());
      // Keys the part no longer returns are dropped: if {a, b} becomes {a}, b is cleared.
      const auto old = before[i].toMap();
      for (auto it = old.constBegin(); it != old.constEnd(); ++it)
        if (!map.contains(it.key())) drop(it.key());
    }
    if (any) Q_EMIT changed();
  } catch (...) {
    // Without this reset a throwing read would leave the guard set, and later announcements would
    // be ignored.
    reading_ = false;
    throw;
  }
}

}  // namespace OrvaneViews

#include "moc_AgentFaceModel.cpp"
