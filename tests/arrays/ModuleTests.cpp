/*
 * Tests how modules name, load and replace their parameters. A small model made of placeholders
 * gives known dotted paths, and weightsFor() builds a matching set of real arrays that tests load
 * as it is or spoil on purpose. Loading must check all keys and shapes before it changes anything.
 * Quantising swaps layers inside the tree, so the parameters that a later load expects change with
 * it.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

using namespace arrays;
using namespace arrays::nn;

namespace {

// embed_tokens, layers.{0,1}.{q_proj, norm}, lm_head: the usual model shape.
std::shared_ptr<Module> tinyModel() {
  auto model = std::make_shared<Module>();
  model->setChild("embed_tokens", std::make_shared<Embedding>(16, 64));
  std::vector<std::shared_ptr<Module>> layers;
  for (int i = 0; i < 2; ++i) {
    auto layer = std::make_shared<Module>();
    layer->setChild("q_proj", std::make_shared<Linear>(64, 32, false));
    auto norm = std::make_shared<Module>();
    // A plain Module with a single weight stands in for a layer that has parameters but cannot be
    // quantised.
    norm->setParameter("weight", Array::placeholder({64}, float32));
    layer->setChild("norm", norm);
    layers.push_back(layer);
  }
  model->setChildren("layers", layers);
  model->setChild("lm_head", std::make_shared<Linear>(64, 16, true));
  return model;
}

// Copies each parameter's shape and dtype into a zero array. The result follows the model's
// current tree, so calling it after quantize() gives the quantised set of keys.
std::map<std::string, Array> weightsFor(Module& m) {
  std::map<std::string, Array> w;
  for (auto& [k, a] : m.flattenedParameters()) w[k] = zeros(a.shape(), a.dtype());
  return w;
}

TEST(ParameterTree, FlattenAndUnflattenAreInverse) {
  std::map<std::string, Array> flat{{"a.layers.0.w", ones({1})}, {"a.layers.1.w", ones({2})}, {"b", ones({3})}};
  ParameterTree t = unflatten(flat);
  // std::get throws if a node is not a map, so these lookups also check the kind of node.
  const auto& a = std::get<ParameterTree::Map>(t.value).at("a");
  EXPECT_TRUE(std::get<ParameterTree::Map>(a.value).at("layers").isList());
  FlatParameters back = flatten(t);
  ASSERT_EQ(back.size(), 3u);
  // The flat map is sorted by key, so a.layers.1.w comes second, before b.
  EXPECT_EQ(back[1].first, "a.layers.1.w");
  EXPECT_EQ(back[1].second.shape(), (Shape{2}));
  // Keys that are not 0..n-1 stay a map.
  EXPECT_TRUE(
      std::get<ParameterTree::Map>(unflatten(std::map<std::string, Array>{{"x.1", ones({1})}}).value).at("x").isMap());
  // A name cannot be both an array and a parent: "a" is already a leaf when "a.b" asks it to hold
  // a child.
  EXPECT_THROW(unflatten(FlatParameters{{"a", ones({1})}, {"a.b", ones({1})}}), ArrayError);
}

TEST(Module, PlaceholdersHoldShapesWithoutMemory) {
  std::size_t before = getActiveMemory();
  // As real float32 memory this weight would take 4096 * 16384 * 4 bytes, or 256 MiB, so any
  // allocation would show in the counter.
  Linear big(4096, 4096 * 4);
  EXPECT_EQ(getActiveMemory(), before);
  // The weight is stored as [outputs, inputs], the reverse of the constructor's order.
  EXPECT_EQ(big.parameter("weight").shape(), (Shape{16384, 4096}));
  EXPECT_TRUE(big.parameter("weight").isPlaceholder());
  EXPECT_THROW(big.parameter("weight").data<float>(), ArrayError);
}

TEST(Module, VerifiedUpdateNamesSurplusMissingAndMisshapedKeys) {
  auto model = tinyModel();
  std::map<std::string, Array> w = weightsFor(*model);
  // One embedding weight, two weights in each of the two layers, and the head's weight and bias
  // make 1 + 4 + 2 = 7.
  ASSERT_EQ(w.size(), 7u);
  EXPECT_TRUE(w.count("layers.1.q_proj.weight"));
  model->update(w);
  EXPECT_FALSE(model->children("layers")[1]->child("norm")->parameter("weight").isPlaceholder());

  struct Case {
    const char* what;
    std::function<void(std::map<std::string, Array>&)> edit;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"surplus", [](auto& m) { m["layers.0.extra.scales"] = ones({1}); }, {"unhandled keys", "layers.0.extra.scales"}},
      {"missing", [](auto& m) { m.erase("lm_head.bias"); }, {"missing keys", "lm_head.bias"}},
      {"shape",
       [](auto& m) { m["layers.1.norm.weight"] = ones({63}); },
       {"mismatched shapes", "layers.1.norm.weight", "(64)", "(63)"}},
  };
  for (const Case& c : cases) {
    // Each case needs a new model, because the final check relies on the head's weight still being
    // a placeholder.
    auto fresh = tinyModel();
    std::map<std::string, Array> bad = weightsFor(*fresh);
    c.edit(bad);
    try {
      fresh->update(bad);
      // Reached only when update() did not throw; without it an accepted bad set would pass
      // unnoticed.
      ADD_FAILURE() << c.what << " accepted";
    } catch (const UpdateError& e) {
      // The message must name the kind of fault and the key, and for shapes both the expected and
      // the given one, so a failed load can be understood from its text.
      for (const std::string& s : c.mentions) EXPECT_NE(std::string(e.what()).find(s), std::string::npos) << e.what();
    }
    // Nothing was applied.
    EXPECT_TRUE(fresh->child("lm_head")->parameter("weight").isPlaceholder());
  }
  // Without verification the known keys are applied and the rest ignored.
  auto loose = tinyModel();
  // The false turns verification off: the unknown key "nope" and the absent keys are both
  // tolerated.
  loose->update(std::map<std::string, Array>{{"lm_head.bias", ones({16})}, {"nope", ones({1})}}, false);
  EXPECT_FALSE(loose->child("lm_head")->parameter("bias").isPlaceholder());
}

TEST(Module, QuantizeWalkSwapsLayersThatHaveScales) {
  auto model = tinyModel();
  std::map<std::string, Array> checkpoint{
      {"embed_tokens.scales", ones({1})}, {"layers.1.q_proj.scales", ones({1})}, {"layers.0.norm.scales", ones({1})}};
  std::vector<std::string> visited;
  // The callback decides for each layer: settings ask for quantising, and nullopt leaves the layer
  // alone. It also records each path, so the order of the walk can be checked.
  quantize(*model, [&](const std::string& path, const Module&) -> std::optional<QuantizationSettings> {
    visited.push_back(path);
    if (!checkpoint.count(path + ".scales")) return std::nullopt;
    return QuantizationSettings{32, 4, QuantizationMode::affine};
  });
  // Containers such as "layers.0" do not reach the callback; the layers inside them do, in the
  // order in which they were added.
  EXPECT_EQ(visited, (std::vector<std::string>{"embed_tokens", "layers.0.q_proj", "layers.0.norm", "layers.1.q_proj",
                                               "layers.1.norm", "lm_head"}));
  EXPECT_EQ(model->child("embed_tokens")->typeName(), "QuantizedEmbedding");
  EXPECT_EQ(model->children("layers")[0]->child("q_proj")->typeName(), "Linear");
  // Fetched after the walk, because quantising puts a new object in the tree; a pointer taken
  // earlier would still refer to the old Linear.
  auto q = model->children("layers")[1]->child("q_proj");
  ASSERT_EQ(q->typeName(), "QuantizedLinear");
  EXPECT_EQ(q->parameter("weight").shape(), (Shape{32, 8}));  // 64 inputs * 4 bits / 32
  // Each row has one scale per group: 64 inputs / 32 per group = 2.
  EXPECT_EQ(q->parameter("scales").shape(), (Shape{32, 2}));
  EXPECT_EQ(q->parameter("biases").shape(), (Shape{32, 2}));
  EXPECT_EQ(model->children("layers")[0]->child("norm")->typeName(), "Module");  // cannot be quantised
  // The update then expects the quantised tensors.
  std::map<std::string, Array> w = weightsFor(*model);
  EXPECT_TRUE(w.count("layers.1.q_proj.biases"));
  // The embedding may keep a weight under the same key, but no longer with the float table's shape
  // of 16 by 64.
  EXPECT_FALSE(w.count("embed_tokens.weight") && w.at("embed_tokens.weight").shape() == (Shape{16, 64}));
  // Non-affine modes carry no biases.
  Linear lin(64, 8, false);
  auto mx = lin.toQuantized({32, 4, QuantizationMode::mxfp4});
  EXPECT_FALSE(mx->hasParameter("biases"));
  // 60 inputs cannot be cut into groups of 32, and the layer answers with a null pointer instead
  // of throwing.
  EXPECT_EQ(Linear(60, 8).toQuantized({32, 4, QuantizationMode::affine}), nullptr);
}

}  // namespace
