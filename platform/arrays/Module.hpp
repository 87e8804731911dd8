// Model plumbing: modules that own named parameters and child modules, the
// nested parameter tree with dotted-key flatten/unflatten, the verified
// parameter update that weight loading uses, and the walk that swaps linear
// and embedding layers for their quantised forms.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Quantized.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace arrays::nn {

// A nested tree of arrays: a leaf array, a map of named subtrees, or a list
// (layers.0, layers.1, ... become a list).
struct ParameterTree {
  using Map = std::map<std::string, ParameterTree>;
  using List = std::vector<ParameterTree>;
  std::variant<Map, List, Array> value;

  bool isArray() const { return std::holds_alternative<Array>(value); }
  bool isMap() const { return std::holds_alternative<Map>(value); }
  bool isList() const { return std::holds_alternative<List>(value); }
};

using FlatParameters = std::vector<std::pair<std::string, Array>>;

// Dotted keys in depth-first order ("model.layers.0.mlp.weight").
FlatParameters flatten(const ParameterTree& tree);
// Splits keys at the dots; a level whose keys are exactly 0..n-1 becomes a
// list. Throws when a key is both a leaf and a prefix of another key.
ParameterTree unflatten(const FlatParameters& flat);
ParameterTree unflatten(const std::map<std::string, Array>& flat);

// Thrown by a verified update; the message names every offending key.
class UpdateError : public ArrayError {
 public:
  using ArrayError::ArrayError;
};

struct QuantizationSettings {
  int groupSize = 64;
  int bits = 4;
  QuantizationMode mode = QuantizationMode::affine;
};

class Module {
 public:
  virtual ~Module() = default;
  virtual std::string typeName() const { return "Module"; }

  void setParameter(const std::string& name, Array value);
  bool hasParameter(const std::string& name) const;
  const Array& parameter(const std::string& name) const;

  void setChild(const std::string& name, std::shared_ptr<Module> child);
  void setChildren(const std::string& name, std::vector<std::shared_ptr<Module>> children);
  std::shared_ptr<Module> child(const std::string& name) const;
  const std::vector<std::shared_ptr<Module>>& children(const std::string& name) const;

  // Own parameters and those of all descendants.
  ParameterTree parameters() const;
  FlatParameters flattenedParameters() const;

  // Replaces parameters with the tree's arrays. With `verify`, fails unless
  // the tree sets exactly the module's parameters with their shapes; nothing
  // changes when it fails.
  void update(const ParameterTree& tree, bool verify = true);
  void update(const std::map<std::string, Array>& flat, bool verify = true);

  // Modules without children, with their dotted paths, depth first.
  std::vector<std::pair<std::string, Module*>> leafModules();
  // Puts `replacement` where the module at `path` is.
  void replaceModule(const std::string& path, std::shared_ptr<Module> replacement);

  // The quantised form of this layer, or nullptr when it has none (or is
  // quantised already).
  virtual std::shared_ptr<Module> toQuantized(const QuantizationSettings& settings) const;

  // This module's own parameter names, in creation order.
  std::vector<std::string> parameterNames() const;
  // This module first (path ""), then every descendant with its dotted path,
  // depth first in creation order; list members are numbered ("layers.0").
  std::vector<std::pair<std::string, Module*>> namedModules();

  // Frozen parameters are left out of trainableParameters(). Without `keys`
  // every own parameter is meant; with `recursive` each descendant is
  // frozen the same way through its own freeze, so a layer can keep some
  // parameters trainable. With `strict`, a key that names no own parameter
  // throws.
  virtual void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                      bool strict = false);
  virtual void unfreeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                        bool strict = false);
  // The parameters that are not frozen, with their dotted paths.
  FlatParameters trainableParameters() const;

  // The training flag (layers such as dropout act only in training mode);
  // new modules are in training mode. setTraining sets the flag of this
  // module and every descendant.
  bool isTraining() const { return training_; }
  void setTraining(bool mode);

 private:
  std::vector<std::string> selectedKeys(const std::optional<std::vector<std::string>>& keys, bool strict) const;
  std::set<std::string> frozen_;
  bool training_ = true;
  std::vector<std::string> order_;  // parameters and children in creation order
  std::map<std::string, Array> parameters_;
  std::map<std::string, std::shared_ptr<Module>> children_;
  std::map<std::string, std::vector<std::shared_ptr<Module>>> childLists_;
};

// Swaps every leaf for which `filter` gives settings by its quantised form.
using QuantizationFilter = std::function<std::optional<QuantizationSettings>(const std::string& path, const Module&)>;
void quantize(Module& model, const QuantizationFilter& filter);

// Layers whose parameters are shape-only placeholders until weights load.
class Linear : public Module {
 public:
  Linear(std::int64_t inputDims, std::int64_t outputDims, bool bias = true, Dtype dtype = Dtype::Float32);
  std::string typeName() const override { return "Linear"; }
  // x [..., inputDims] -> x · weightᵀ (+ bias) [..., outputDims]. Virtual
  // so that layers derived from it (adapters) run wherever it is called.
  virtual Array operator()(const Array& x) const;
  std::shared_ptr<Module> toQuantized(const QuantizationSettings& settings) const override;
};

class Embedding : public Module {
 public:
  Embedding(std::int64_t count, std::int64_t dims, Dtype dtype = Dtype::Float32);
  std::string typeName() const override { return "Embedding"; }
  // Integer ids [...] -> their rows [..., dims].
  Array operator()(const Array& ids) const;
  // The embedding as an output head tied to it: x [..., dims] -> x · weightᵀ.
  Array asLinear(const Array& x) const;
  std::shared_ptr<Module> toQuantized(const QuantizationSettings& settings) const override;
};

// Packed weights (uint32 words of `bits`-bit values), per-group scales, and
// per-group biases in affine mode. An nvfp4 layer may also hold a
// "global_scale" parameter (one float multiplying every group's scale); the
// weight loader adds it when the checkpoint has one.
// A quantised layer's scales arranged for decoding (see arrangeBlockScales),
// with the arrays they were made from, kept so that their memory is not
// reused while the arrangement stands for them.
struct ArrangedScales {
  std::mutex lock;
  Array scales, biases;
  Array blockScales;
};

class QuantizedLinear : public Module {
 public:
  QuantizedLinear(std::int64_t inputDims, std::int64_t outputDims, bool bias, const QuantizationSettings& settings);
  std::string typeName() const override { return "QuantizedLinear"; }
  // x [..., inputDims] -> x · dequantized(weight)ᵀ (+ bias), in x's dtype.
  virtual Array operator()(const Array& x) const;
  const QuantizationSettings& settings() const { return settings_; }
  // The layer's matrix for quantizedMatmuls, its scales also arranged for
  // decoding: made once for the weights loaded (again only when they are
  // replaced), then kept beside them.
  QuantizedWeights weights() const;

 private:
  QuantizationSettings settings_;
  std::shared_ptr<ArrangedScales> arranged_ = std::make_shared<ArrangedScales>();
};

class QuantizedEmbedding : public Module {
 public:
  QuantizedEmbedding(std::int64_t count, std::int64_t dims, const QuantizationSettings& settings);
  std::string typeName() const override { return "QuantizedEmbedding"; }
  // Integer ids [...] -> their rows [..., dims]; only the rows asked for are
  // dequantized, in the scales' dtype.
  Array operator()(const Array& ids) const;
  // Tied output head: x [..., dims] -> x · dequantized(weight)ᵀ, computed on
  // the packed rows without dequantizing the table.
  Array asLinear(const Array& x) const;
  const QuantizationSettings& settings() const { return settings_; }

 private:
  QuantizationSettings settings_;
  std::shared_ptr<ArrangedScales> arranged_ = std::make_shared<ArrangedScales>();
};

}  // namespace arrays::nn
