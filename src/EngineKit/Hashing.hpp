// Record hashing for the engine records: the shared field-by-field hashing,
// which agrees with the records' member-wise equality.
#pragma once

#include <OrvaneCore/coding/Hashing.hpp>

namespace EngineKit {

using OrvaneCore::hashFields;
using OrvaneCore::hashOf;

}  // namespace EngineKit
