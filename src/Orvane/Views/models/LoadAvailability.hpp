// Why Load is greyed, said beside the greyed button: the load sheet and the
// inspector's Model card both offer Load, and both say the same when a load
// cannot run.
#pragma once

#include <QString>

#include <OrvaneCore/ids/ModelFormat.hpp>

namespace Orvane {
class AppState;
class LoadRoad;
}  // namespace Orvane

namespace OrvaneViews {

// Empty while a load can run; otherwise the sentence shown under Load.
QString loadUnavailableText(const Orvane::AppState& state);
// The same for a model of that format: also said when the engine its
// format needs was not found (a GGUF model without a llama-server).
QString loadUnavailableText(const Orvane::AppState& state, const Orvane::LoadRoad& loading,
                            OrvaneCore::ModelFormat format);

}  // namespace OrvaneViews
