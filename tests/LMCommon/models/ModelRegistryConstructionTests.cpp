/*
 * Checks that a registry built from a list stores its entries under the right keys: the id for a
 * repository, the last two path parts for a folder.
 */
#include <LMCommon/models/AbstractModelRegistry.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;

TEST(AbstractModelRegistryConstruction, FilesEachConfigurationUnderItsKey) {
  EXPECT_TRUE(AbstractModelRegistry(std::vector<ModelConfiguration>{}).models().empty());

  struct Case {
    ModelConfiguration configuration;
    std::string key;
  } cases[] = {
      {ModelConfiguration("org/name", "v1.2"), "org/name"},
      {ModelConfiguration(std::filesystem::path("/srv/deep/models/acme/model-4b")), "acme/model-4b"},
      {ModelConfiguration(std::filesystem::path("/home/u/acme/model-4b/")), "acme/model-4b"},
      {ModelConfiguration(std::filesystem::path("acme/tiny")), "acme/tiny"},
  };
  std::vector<ModelConfiguration> list;
  for (const auto& c : cases) list.push_back(c.configuration);
  AbstractModelRegistry registry(list);
  // Two folders with the same last two components share a key: the later stays.
  EXPECT_EQ(registry.models().size(), 3u);
  // The revision is left out of the key but kept in the stored configuration.
  EXPECT_EQ(registry.configuration("org/name").id, ModelConfiguration::Identifier::id("org/name", "v1.2"));
  // Finding the second path here proves that the later entry replaced the earlier one; its
  // trailing slash does not change the key.
  EXPECT_EQ(registry.configuration("acme/model-4b").id,
            ModelConfiguration::Identifier::directory("/home/u/acme/model-4b/"));
  EXPECT_TRUE(registry.contains("acme/tiny"));
  EXPECT_FALSE(registry.contains("org/name@v1.2"));
}
