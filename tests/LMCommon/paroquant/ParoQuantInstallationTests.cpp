// Which layers of a plainly built model become rotated layers, and the
// refusals of a checkpoint whose rotation tensors do not fit the model.
#include <LMCommon/layers/Gemma.hpp>
#include <LMCommon/layers/RotatedQuantizedLayers.hpp>
#include <LMCommon/paroquant/ParoQuantError.hpp>
#include <LMCommon/paroquant/ParoQuantInstallation.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>

using namespace LMCommon;
using arrays::Array;
using arrays::Dtype;
using arrays::nn::Module;

namespace {

// Shared by the tensor builders and the install calls, which have to agree on the group size or
// the shape checks would fail.
constexpr std::int64_t installGroup = 32;

// "model" holding two linear layers (one biased), a norm, an embedding and
// an expert block.
std::shared_ptr<Module> plainTree() {
  // The sizes match the tensors built below: 64 inputs and 16 outputs for the linear layers, and
  // for the expert block 64 into gate_up_rot and 32 into down_rot. Changing one side means
  // changing the other.
  auto model = std::make_shared<Module>();
  model->setChild("proj", std::make_shared<arrays::nn::Linear>(64, 16, false));
  model->setChild("biased", std::make_shared<arrays::nn::Linear>(64, 16, true));
  model->setChild("norm", std::make_shared<Gemma::RMSNorm>(64, 1e-6f));
  model->setChild("embed", std::make_shared<arrays::nn::Embedding>(10, 64));
  model->setChild("mlp", std::make_shared<SwitchGLU>(64, 32, 4));
  auto root = std::make_shared<Module>();
  root->setChild("model", model);
  return root;
}

// Pair indices count within a group, not across the whole row: column 40 gets 40 % 32 = 8. With
// dims a multiple of 32, each round lists 0 to 31 once for every group.
Array validPairs(std::int64_t krot, std::int64_t dims) {
  std::vector<std::int16_t> pairs;
  for (std::int64_t k = 0; k < krot; ++k)
    for (std::int64_t c = 0; c < dims; ++c) pairs.push_back(static_cast<std::int16_t>(c % installGroup));
  return Array(pairs, {krot, dims});
}

// theta has one row for each round and one entry for each pair of columns, hence dims / 2; pairs
// lists all dims columns.
void addRotation(WeightMap& w, const std::string& path, std::int64_t dims, std::int64_t krot = 2) {
  w[path + ".theta"] = arrays::zeros({krot, dims / 2});
  w[path + ".pairs"] = validPairs(krot, dims);
  w[path + ".channel_scales"] = arrays::ones({1, dims});
}

// Sized for 4 bits, where eight columns share a 32-bit word. With 64 inputs a row has 64 / 8 = 8
// words and 64 / 32 = 2 scales and biases.
void addRotatedLinear(WeightMap& w, const std::string& path, std::int64_t in, std::int64_t out) {
  addRotation(w, path, in);
  w[path + ".weight"] = arrays::zeros({out, in / 8}, Dtype::UInt32);
  w[path + ".scales"] = arrays::ones({out, in / installGroup});
  w[path + ".biases"] = arrays::zeros({out, in / installGroup});
}

// A snapshot of type names by path. Comparing one taken before and one after a call shows any
// replaced module, including one the test did not think of.
std::map<std::string, std::string> typesOf(Module& root) {
  std::map<std::string, std::string> types;
  for (const auto& [path, module] : root.namedModules()) types[path] = module->typeName();
  return types;
}

// Runs the action and returns the error's message so that the caller can compare the full text.
// The wrong kind is recorded as a failure but the message still comes back; no error at all
// records a failure and returns an empty string. Exceptions of other types pass through to the
// test framework.
std::string failureOf(const std::function<void()>& action, ParoQuantError::Kind kind) {
  try {
    action();
  } catch (const ParoQuantError& error) {
    EXPECT_EQ(error.kind(), kind) << error.what();
    return error.what();
  }
  ADD_FAILURE() << "no ParoQuantError";
  return {};
}

}  // namespace

TEST(ParoQuantInstallation, ExpertBlocksAndLinearLayersWithRotationsAreReplacedAndNothingElse) {
  auto root = plainTree();
  const auto before = typesOf(*root);
  // A plain weight without rotation tensors must leave the whole tree as it was, so both
  // installers can run on ordinary checkpoints.
  WeightMap none;
  none["model.proj.weight"] = arrays::zeros({16, 64});
  installRotatedExperts(*root, none, installGroup);
  installRotatedLinears(*root, none, 4, installGroup);
  EXPECT_EQ(typesOf(*root), before);

  WeightMap w;
  addRotatedLinear(w, "model.proj", 64, 16);
  addRotation(w, "model.mlp.gate_up_rot", 64);
  addRotation(w, "model.mlp.down_rot", 32);
  // Both installers get the same tensors. When the linear pass runs, the expert block's theta,
  // pairs and channel scales are still in the map, and it must not take those paths for rotated
  // linear layers.
  installRotatedExperts(*root, w, installGroup);
  installRotatedLinears(*root, w, 4, installGroup);
  const auto after = typesOf(*root);
  EXPECT_EQ(after.at("model.proj"), "RotateQuantizedLinear");
  EXPECT_EQ(after.at("model.mlp"), "RotateSwitchGLU");
  // The experts' rotations stay rotations inside the block.
  EXPECT_EQ(after.at("model.mlp.gate_up_rot"), "PairwiseRotation");
  EXPECT_EQ(after.at("model.mlp.down_rot"), "PairwiseRotation");
  // No rotation tensors were given for this layer, so it stays an ordinary one next to its rotated
  // sibling.
  EXPECT_EQ(after.at("model.biased"), "Linear");
  auto* rotated = dynamic_cast<RotateQuantizedLinear*>(root->child("model")->child("proj").get());
  ASSERT_NE(rotated, nullptr);
  EXPECT_EQ(rotated->settings().groupSize, installGroup);
  // The number of rounds is not passed to the installer; it comes from the rows of theta, here the
  // default of 2 in addRotation.
  EXPECT_EQ(rotated->theta().dim(0), 2);
}

// Each row adds or damages tensors and names the expected kind and the exact message. The point
// beyond the messages is that a refusal leaves the model as it was built.
TEST(ParoQuantInstallation, RotationsThatDoNotFitTheModelAreRefusedBeforeAnySwap) {
  using Kind = ParoQuantError::Kind;
  struct Case {
    const char* name;
    std::function<void(WeightMap&)> tensors;
    Kind kind;
    std::string message;
    // Most rows use the common group size; a trailing value in a row overrides it, as the zero
    // group does.
    std::int64_t groupSize = installGroup;
  };
  const std::vector<Case> cases = {
      {"no module", [](WeightMap& w) { addRotatedLinear(w, "model.missing", 64, 16); }, Kind::rotationLayerNotFound,
       "Unable to find ParoQuant rotation layer in model: model.missing"},
      {"norm", [](WeightMap& w) { addRotatedLinear(w, "model.norm", 64, 16); }, Kind::rotationLayerTypeMismatch,
       "ParoQuant rotation layer model.norm is not a Linear-compatible module: RMSNorm"},
      {"embedding", [](WeightMap& w) { addRotatedLinear(w, "model.embed", 64, 16); }, Kind::rotationLayerTypeMismatch,
       "ParoQuant rotation layer model.embed is not a Linear-compatible module: Embedding"},
      {"missing pairs",
       [](WeightMap& w) {
         addRotatedLinear(w, "model.proj", 64, 16);
         // Built complete first and then reduced by one tensor, so nothing else can cause the
         // refusal.
         w.erase("model.proj.pairs");
       },
       Kind::missingTensor, "Missing required ParoQuant tensor: model.proj.pairs"},
      {"packed columns",
       [](WeightMap& w) {
         addRotatedLinear(w, "model.proj", 64, 16);
         // At 4 bits 64 inputs need 64 * 4 / 32 = 8 words a row, so 16 columns cannot belong to
         // this layer.
         w["model.proj.weight"] = arrays::zeros({16, 16}, Dtype::UInt32);
       },
       Kind::invalidTensorShape,
       "Invalid ParoQuant tensor shape for model.proj.weight: expected [16, 8], got [16, 16]"},
      {"bias", [](WeightMap& w) { addRotatedLinear(w, "model.biased", 64, 16); }, Kind::missingTensor,
       "Missing required ParoQuant tensor: model.biased.bias"},
      {"zero group", [](WeightMap& w) { addRotatedLinear(w, "model.proj", 64, 16); }, Kind::unsupportedRotationGeometry,
       "Unsupported ParoQuant rotation geometry at model.proj: groupSize must be even and >= 2 (got 0)", 0},
      {"no rounds",
       [](WeightMap& w) {
         addRotatedLinear(w, "model.proj", 64, 16);
         // The column count stays right at 64 / 2 = 32, which leaves the zero rounds as the only
         // fault.
         w["model.proj.theta"] = arrays::zeros({0, 32});
       },
       Kind::unsupportedRotationGeometry,
       "Unsupported ParoQuant rotation geometry at model.proj: krot must be >= 1 (got 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = plainTree();
    const auto before = typesOf(*root);
    WeightMap w;
    // Every row starts with tensors that fit model.proj. In the rows that break another path this
    // layer could be swapped, so the unchanged tree below proves that all layers are validated
    // before the first one is replaced.
    addRotatedLinear(w, "model.proj", 64, 16);
    c.tensors(w);
    EXPECT_EQ(failureOf([&] { installRotatedLinears(*root, w, 4, c.groupSize); }, c.kind), c.message);
    EXPECT_EQ(typesOf(*root), before);
  }
}

TEST(ParoQuantInstallation, ExpertRotationsNeedAnExpertBlockAndAllSixTensors) {
  auto root = plainTree();
  WeightMap onLinear;
  // Expert rotations are keyed below their block, so these names claim that the linear layer
  // model.proj is an expert block. The message ends with the type found there.
  addRotation(onLinear, "model.proj.gate_up_rot", 64);
  addRotation(onLinear, "model.proj.down_rot", 32);
  EXPECT_EQ(failureOf([&] { installRotatedExperts(*root, onLinear, installGroup); },
                      ParoQuantError::Kind::rotationLayerTypeMismatch),
            "ParoQuant rotation layer model.proj is not a Linear-compatible module: Linear");

  WeightMap partial;
  addRotation(partial, "model.mlp.gate_up_rot", 64);
  addRotation(partial, "model.mlp.down_rot", 32);
  // Five of the six tensors remain; the missing one is named by its full key.
  partial.erase("model.mlp.down_rot.pairs");
  EXPECT_EQ(
      failureOf([&] { installRotatedExperts(*root, partial, installGroup); }, ParoQuantError::Kind::missingTensor),
      "Missing required ParoQuant tensor: model.mlp.down_rot.pairs");

  WeightMap odd;
  addRotation(odd, "model.mlp.gate_up_rot", 64);
  addRotation(odd, "model.mlp.down_rot", 32);
  EXPECT_EQ(
      failureOf([&] { installRotatedExperts(*root, odd, 64); }, ParoQuantError::Kind::unsupportedRotationGeometry),
      "Unsupported ParoQuant rotation geometry at model.mlp.down_rot: dims must be a positive multiple of "
      "groupSize (got dims 32, groupSize 64)");
  // The block has survived all three refusals on the same tree.
  EXPECT_EQ(root->child("model")->child("mlp")->typeName(), "SwitchGLU");
}

TEST(ParoQuantInstallation, TheShapeTableFollowsTheLayerAndTheQuantisation) {
  auto model = std::make_shared<Module>();
  model->setChild("wide", std::make_shared<arrays::nn::Linear>(2048, 16, false));
  // Validation works on a listing of leaf modules and a path, without changing the model, so one
  // listing serves all the calls below.
  const ModuleListing leaves = model->leafModules();
  WeightMap w;
  // Deliberately half the needed width: 2048 inputs form 1024 pairs.
  w["wide.theta"] = arrays::zeros({8, 512});
  w["wide.pairs"] = arrays::zeros({8, 2048}, Dtype::Int16);
  w["wide.channel_scales"] = arrays::ones({1, 2048});
  // 2048 inputs at 4 bits take 2048 * 4 / 32 = 256 words, and groups of 128 give the 16 scales and
  // biases below.
  w["wide.weight"] = arrays::zeros({16, 256}, Dtype::UInt32);
  w["wide.scales"] = arrays::ones({16, 16});
  w["wide.biases"] = arrays::ones({16, 16});
  const std::string message =
      failureOf([&] { validateRotatedLinear("wide", leaves, w, 4, 128); }, ParoQuantError::Kind::invalidTensorShape);
  EXPECT_TRUE(message.ends_with("expected [8, 1024], got [8, 512]")) << message;

  w["wide.theta"] = arrays::zeros({8, 1024});
  // With theta corrected the result lists 2048 inputs, 16 outputs, no bias and 8 rounds.
  EXPECT_EQ(validateRotatedLinear("wide", leaves, w, 4, 128), (RotatedLinearShape{2048, 16, false, 8}));
  // One word short is refused too: the width must match exactly.
  w["wide.weight"] = arrays::zeros({16, 255}, Dtype::UInt32);
  EXPECT_TRUE(
      failureOf([&] { validateRotatedLinear("wide", leaves, w, 4, 128); }, ParoQuantError::Kind::invalidTensorShape)
          .ends_with("expected [16, 256], got [16, 255]"));
}
