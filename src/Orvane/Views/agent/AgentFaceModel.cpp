#include <Orvane/Views/agent/AgentFaceModel.hpp>

namespace OrvaneViews {

AgentFaceModel::AgentFaceModel(Orvane::AppState& state, QObject* parent)
    : QObject(parent), follower_(state, [this] { publish(); }), state_(state), agent_(follower_.agent()) {}

AgentFaceModel::~AgentFaceModel() = default;

void AgentFaceModel::publish() {
  auto next = read();
  if (next == face_) return;
  face_ = std::move(next);
  Q_EMIT changed();
}

}  // namespace OrvaneViews
