/*
 * Copies the configuration out during a serialised read, so callers hold no reference into the
 * shared context.
 */
#include <LMCommon/speculative/MTPDrafterContainer.hpp>

namespace LMCommon {

conc::Task<ModelConfiguration> MTPDrafterContainer::configuration() {
  co_return co_await context.read([](MTPDrafterContext& value) { return value.configuration; });
}

}  // namespace LMCommon
