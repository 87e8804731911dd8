/*
 * Tests walking a module tree and changing flags through it, including layers that override
 * Linear. block() builds a small tree with a nested Linear and a ShiftedLinear in a child list,
 * and the tests read back its paths, trainable parameters and training flags. The override matters
 * twice: freezing must call each module's own freeze, and a call through a Linear reference must
 * reach the derived operator.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace arrays;
using namespace arrays::nn;

namespace {

// A linear layer that adds one to the base result, to see which operator
// runs when a caller holds it as a plain Linear.
class ShiftedLinear : public Linear {
 public:
  // The identity weight makes the base product return x itself, so the added one is the whole
  // visible difference.
  ShiftedLinear() : Linear(2, 2, false) { setParameter("weight", Array({1.0f, 0.0f, 0.0f, 1.0f}, {2, 2})); }
  Array operator()(const Array& x) const override { return add(Linear::operator()(x), Array(1.0f)); }
  // Keeps "extra" trainable whatever it is asked.
  void freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) override {
    // Without keys the request covers all of the layer's own parameters. They must be listed by
    // name here, since "extra" can only be taken out of an explicit list.
    std::vector<std::string> chosen = keys ? *keys : parameterNames();
    std::erase(chosen, "extra");
    Linear::freeze(recursive, chosen, strict);
  }
};

std::shared_ptr<Module> block() {
  auto block = std::make_shared<Module>();
  auto attn = std::make_shared<Module>();
  attn->setChild("q_proj", std::make_shared<Linear>(2, 2, true));
  block->setChild("self_attn", attn);
  auto shifted = std::make_shared<ShiftedLinear>();
  // Added after construction, so the block holds four parameters: the weight and bias of q_proj,
  // and the weight and "extra" of the expert.
  shifted->setParameter("extra", zeros({2}));
  block->setChildren("experts", {shifted});
  return block;
}

}  // namespace

TEST(ModuleTree, NamedModulesListTheModuleFirstThenItsTreeInOrder) {
  auto model = std::make_shared<Module>();
  model->setChildren("layers", {block(), block()});
  std::vector<std::string> paths;
  for (auto& [path, m] : model->namedModules()) paths.push_back(path);
  // The root has an empty path. Children follow in the order they were added, not by name, so
  // self_attn comes before experts.
  EXPECT_EQ(paths, (std::vector<std::string>{"", "layers.0", "layers.0.self_attn", "layers.0.self_attn.q_proj",
                                             "layers.0.experts.0", "layers.1", "layers.1.self_attn",
                                             "layers.1.self_attn.q_proj", "layers.1.experts.0"}));
  EXPECT_EQ(model->children("layers")[0]->child("self_attn")->child("q_proj")->parameterNames(),
            (std::vector<std::string>{"weight", "bias"}));
}

TEST(ModuleTree, FreezingGoesThroughEachModulesOwnFreeze) {
  auto b = block();
  EXPECT_EQ(b->trainableParameters().size(), 4u);
  // Called on the outer block, which does not know about "extra". The parameter stays trainable
  // only if the walk calls the expert's own override.
  b->freeze();
  FlatParameters left = b->trainableParameters();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, "experts.0.extra");

  // Unfreezing by name adds just the bias. The expert's "extra" was still trainable, which makes
  // two.
  b->unfreeze(true, std::vector<std::string>{"bias"});
  left = b->trainableParameters();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].first, "self_attn.q_proj.bias");

  Linear lone(2, 2, true);
  lone.freeze(false, std::vector<std::string>{"weight"});
  ASSERT_EQ(lone.trainableParameters().size(), 1u);
  EXPECT_EQ(lone.trainableParameters()[0].first, "bias");
  // With strict set, a name that the module lacks is an error; without it, the name is skipped.
  EXPECT_THROW(lone.freeze(false, std::vector<std::string>{"nope"}, true), ArrayError);
  EXPECT_NO_THROW(lone.freeze(false, std::vector<std::string>{"nope"}, false));
}

TEST(ModuleTree, TrainingFlagReachesEveryDescendant) {
  auto b = block();
  EXPECT_TRUE(b->isTraining());
  b->setTraining(false);
  for (auto& [path, m] : b->namedModules()) EXPECT_FALSE(m->isTraining()) << path;
}

TEST(ModuleTree, LayersDerivedFromLinearRunThroughABaseReference) {
  auto b = block();
  // A reference cast throws std::bad_cast if the expert is not a Linear, so a wrong type fails
  // here and not in the product.
  const Linear& asLinear = dynamic_cast<const Linear&>(*b->children("experts")[0]);
  // The identity gives back 2 and 3, and the override adds one to each. Results of 2 and 3 would
  // mean that the base operator ran.
  EXPECT_EQ(asLinear(Array({2.0f, 3.0f}, {1, 2})).toVector<float>(), (std::vector<float>{3.0f, 4.0f}));
}
