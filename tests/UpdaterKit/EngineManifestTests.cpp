/*
 * Checks which release channels a channel accepts and how a manifest finds an engine by its ID.
 */
#include <UpdaterKit/EngineManifest.hpp>

#include <gtest/gtest.h>

namespace UpdaterKit {
namespace {

TEST(EngineManifestRecords, ChannelsAndEngineLookup) {
  using Set = std::set<std::string>;
  // Beta includes stable, but stable does not include beta.
  EXPECT_EQ(EngineManifest::Channel::beta().acceptedChannels(), (Set{"stable", "beta"}));
  EXPECT_EQ(EngineManifest::Channel::stable().acceptedChannels(), (Set{"stable"}));
  // Other channels are kept exactly as written and accept only themselves.
  EXPECT_EQ(EngineManifest::Channel{"Beta"}.acceptedChannels(), (Set{"Beta"}));
  EXPECT_EQ(EngineManifest::Channel{" nightly"}.acceptedChannels(), (Set{" nightly"}));

  EngineManifest manifest;
  // The map is keyed by the engine's text name, while lookups use the ID.
  manifest.engines["mlx"] = EngineManifest::Engine{"MLX helper", 1, {}};
  ASSERT_NE(manifest.engine(OrvaneCore::EngineID::mlx), nullptr);
  EXPECT_EQ(manifest.engine(OrvaneCore::EngineID::mlx)->displayName, "MLX helper");
  // An engine missing from the manifest gives a null pointer, so callers must check before use.
  EXPECT_EQ(manifest.engine(OrvaneCore::EngineID::llamaCpp), nullptr);
}

}  // namespace
}  // namespace UpdaterKit
