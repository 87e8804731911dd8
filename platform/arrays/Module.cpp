/*
 * Keeps a tree of modules, each owning named arrays and child modules, and moves those arrays in
 * and out under dotted paths. Layers start with shape-only placeholders; quantize may then swap
 * leaf layers for packed ones, and update writes the loaded arrays into the owning modules. The
 * swap builds fresh placeholders and carries no weights over, so it has to come before loading.
 * Paths are built alike throughout, with list members numbered, so a path from one walk can be
 * used by another. The layers' call operators at the end read their arrays by name at each call,
 * so a replaced array takes effect at once.
 */
#include <arrays/Module.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/Quantized.hpp>

#include <algorithm>
#include <charconv>

namespace arrays::nn {

namespace {

// Recurses with the path so far as `prefix`. Maps come out in sorted key order, not creation
// order, while lists go by number, so "layers.2" precedes "layers.10". Empty maps and lists leave
// no entry.
void flattenInto(const ParameterTree& t, const std::string& prefix, FlatParameters& out) {
  auto join = [&](const std::string& k) { return prefix.empty() ? k : prefix + "." + k; };
  if (const Array* a = std::get_if<Array>(&t.value)) {
    out.emplace_back(prefix, *a);
  } else if (const auto* m = std::get_if<ParameterTree::Map>(&t.value)) {
    for (const auto& [k, v] : *m) flattenInto(v, join(k), out);
  } else {
    const auto& l = std::get<ParameterTree::List>(t.value);
    for (std::size_t i = 0; i < l.size(); ++i) flattenInto(l[i], join(std::to_string(i)), out);
  }
}

// The result has at least one part, since the text after the last dot is pushed even when empty:
// "a.b" gives "a" and "b", "a." gives "a" and "".
std::vector<std::string> splitDots(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Accepts only the plain decimal spelling that std::to_string writes: "0" and "12" pass; "", "01",
// "-1", "1x" and numbers too large for size_t do not. Each index thus has one spelling. `out` is
// meaningful only when the result is true.
bool parseIndex(const std::string& s, std::size_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Working form for unflatten. A node can hold both a leaf and kids while keys are still coming in;
// toTree rejects that at the end, so the order of the keys doesn't matter.
struct Node {
  std::optional<Array> leaf;
  std::map<std::string, Node> kids;
};

// Turns a node and all below it into a tree; `path` serves only the error message. A node without
// a leaf or kids, as for empty input, becomes an empty map.
ParameterTree toTree(const Node& n, const std::string& path) {
  if (n.leaf) {
    if (!n.kids.empty()) throw ArrayError("parameter \"" + path + "\" is both an array and a group");
    return ParameterTree{*n.leaf};
  }
  std::size_t count = n.kids.size(), idx;
  bool isList = count > 0;
  std::vector<const Node*> ordered(count, nullptr);
  for (const auto& [k, v] : n.kids) {
    // With n keys, n different indexes below n can only be 0..n-1, so no separate check for gaps
    // is needed. Keys "0" and "2" fail because 2 >= 2, and the level stays a map.
    if (!parseIndex(k, idx) || idx >= count || ordered[idx]) {
      isList = false;
      break;
    }
    // Placed by number because the map sorts keys as text, where "10" comes before "2".
    ordered[idx] = &v;
  }
  auto join = [&](const std::string& k) { return path.empty() ? k : path + "." + k; };
  if (isList) {
    ParameterTree::List l;
    for (std::size_t i = 0; i < count; ++i) l.push_back(toTree(*ordered[i], join(std::to_string(i))));
    return ParameterTree{std::move(l)};
  }
  ParameterTree::Map m;
  for (const auto& [k, v] : n.kids) m.emplace(k, toTree(v, join(k)));
  return ParameterTree{std::move(m)};
}

// Keeps error messages short: 25 keys print as the first 20 followed by ", ... (25 in all)".
std::string listKeys(const std::vector<std::string>& keys) {
  std::string s;
  for (std::size_t i = 0; i < keys.size() && i < 20; ++i) s += (i ? ", " : "") + keys[i];
  if (keys.size() > 20) s += ", ... (" + std::to_string(keys.size()) + " in all)";
  return s;
}

}  // namespace

FlatParameters flatten(const ParameterTree& tree) {
  FlatParameters out;
  flattenInto(tree, "", out);
  return out;
}

ParameterTree unflatten(const FlatParameters& flat) {
  Node root;
  for (const auto& [key, value] : flat) {
    Node* n = &root;
    // operator[] creates the levels not seen yet, so keys may come in any order.
    for (const std::string& part : splitDots(key)) n = &n->kids[part];
    // Catches only a repeat of the same full key; a key that is also the prefix of another is left
    // to toTree.
    if (n->leaf) throw ArrayError("parameter \"" + key + "\" is given twice");
    n->leaf = value;
  }
  return toTree(root, "");
}

ParameterTree unflatten(const std::map<std::string, Array>& flat) {
  return unflatten(FlatParameters(flat.begin(), flat.end()));
}

// Dots are refused because paths are split at them: a parameter named "a.b" could not be told from
// parameter "b" of child "a".
void Module::setParameter(const std::string& name, Array value) {
  if (name.empty() || name.find('.') != std::string::npos) throw ArrayError("bad parameter name \"" + name + "\"");
  // Must come before the assignment, which inserts the name. Setting a name again replaces the
  // array but keeps its place in the creation order.
  if (!parameters_.count(name)) order_.push_back(name);
  parameters_[name] = std::move(value);
}

bool Module::hasParameter(const std::string& name) const { return parameters_.count(name) > 0; }

// The reference points into the module's own map, so setting the same name later changes the array
// it refers to.
const Array& Module::parameter(const std::string& name) const {
  auto it = parameters_.find(name);
  if (it == parameters_.end()) throw ArrayError(typeName() + " has no parameter \"" + name + "\"");
  return it->second;
}

// A name stands for one child or for a list, not both, so the other kind is dropped while the name
// keeps its place in the order. The child must not be null, as the tree walks dereference it
// unchecked.
void Module::setChild(const std::string& name, std::shared_ptr<Module> child) {
  if (!children_.count(name) && !childLists_.count(name)) order_.push_back(name);
  childLists_.erase(name);
  children_[name] = std::move(child);
}

// Counterpart of setChild: a single child of the same name gives way to the list.
void Module::setChildren(const std::string& name, std::vector<std::shared_ptr<Module>> children) {
  if (!children_.count(name) && !childLists_.count(name)) order_.push_back(name);
  children_.erase(name);
  childLists_[name] = std::move(children);
}

std::shared_ptr<Module> Module::child(const std::string& name) const {
  auto it = children_.find(name);
  if (it == children_.end()) throw ArrayError(typeName() + " has no child \"" + name + "\"");
  return it->second;
}

const std::vector<std::shared_ptr<Module>>& Module::children(const std::string& name) const {
  auto it = childLists_.find(name);
  if (it == childLists_.end()) throw ArrayError(typeName() + " has no child list \"" + name + "\"");
  return it->second;
}

// Visits names in creation order, but the result is a map sorted by name. A child without
// parameters still appears, as an empty map.
ParameterTree Module::parameters() const {
  ParameterTree::Map m;
  for (const std::string& name : order_) {
    if (auto p = parameters_.find(name); p != parameters_.end()) {
      m.emplace(name, ParameterTree{p->second});
    } else if (auto c = children_.find(name); c != children_.end()) {
      m.emplace(name, c->second->parameters());
    } else if (auto l = childLists_.find(name); l != childLists_.end()) {
      ParameterTree::List list;
      for (const auto& child : l->second) list.push_back(child->parameters());
      m.emplace(name, ParameterTree{std::move(list)});
    }
  }
  return ParameterTree{std::move(m)};
}

FlatParameters Module::flattenedParameters() const { return flatten(parameters()); }

// Works in three passes: find the owner of each key, check everything, then write. No array is
// assigned before the checks are over, which is why a failed verified update leaves the module
// unchanged.
void Module::update(const std::map<std::string, Array>& flat, bool verify) {
  // The owner module and parameter name of every dotted key.
  std::map<std::string, std::pair<Module*, std::string>> slots;
  // A module reachable by two paths gets a slot under each of them, both leading to the same
  // array.
  std::function<void(Module&, const std::string&)> collect = [&](Module& m, const std::string& prefix) {
    auto join = [&](const std::string& k) { return prefix.empty() ? k : prefix + "." + k; };
    for (auto& [name, a] : m.parameters_) slots[join(name)] = {&m, name};
    for (auto& [name, c] : m.children_) collect(*c, join(name));
    for (auto& [name, list] : m.childLists_)
      for (std::size_t i = 0; i < list.size(); ++i) collect(*list[i], join(name + "." + std::to_string(i)));
  };
  collect(*this, "");
  if (verify) {
    std::vector<std::string> surplus, missing, mismatched;
    for (const auto& [key, a] : flat) {
      auto it = slots.find(key);
      if (it == slots.end()) {
        surplus.push_back(key);
        // A key without an owner has no shape to compare with.
        continue;
      }
      const Array& current = it->second.first->parameters_.at(it->second.second);
      // Only shapes are compared. An array of another dtype is accepted and brings its dtype with
      // it.
      if (current.shape() != a.shape())
        mismatched.push_back(key + " (expected " + shapeToString(current.shape()) + ", got " +
                             shapeToString(a.shape()) + ")");
    }
    for (const auto& [key, slot] : slots)
      if (!flat.count(key)) missing.push_back(key);
    // Problems of all three kinds go into one message, joined by "; ", so a bad weight file can be
    // judged from one failure.
    std::string msg;
    if (!surplus.empty()) msg += "unhandled keys: " + listKeys(surplus);
    if (!missing.empty()) msg += std::string(msg.empty() ? "" : "; ") + "missing keys: " + listKeys(missing);
    if (!mismatched.empty()) msg += std::string(msg.empty() ? "" : "; ") + "mismatched shapes: " + listKeys(mismatched);
    if (!msg.empty()) throw UpdateError(msg);
  }
  for (const auto& [key, a] : flat) {
    // Without verification a key may have no slot and is skipped; parameters not named in `flat`
    // keep their arrays.
    auto it = slots.find(key);
    if (it != slots.end()) it->second.first->parameters_[it->second.second] = a;
  }
}

void Module::update(const ParameterTree& tree, bool verify) {
  FlatParameters flat = flatten(tree);
  std::map<std::string, Array> m;
  for (auto& [k, v] : flat) m[k] = v;
  update(m, verify);
}

// The pointers are borrowed from the tree and last only while something owns the modules. A module
// without children called directly yields itself under the path "".
std::vector<std::pair<std::string, Module*>> Module::leafModules() {
  std::vector<std::pair<std::string, Module*>> out;
  std::function<void(Module&, const std::string&)> walk = [&](Module& m, const std::string& path) {
    // The test looks at entries, not list lengths, so a module that holds just an empty child list
    // is not a leaf and yields nothing.
    if (m.children_.empty() && m.childLists_.empty()) {
      out.emplace_back(path, &m);
      return;
    }
    auto join = [&](const std::string& k) { return path.empty() ? k : path + "." + k; };
    for (const std::string& name : m.order_) {
      if (auto c = m.children_.find(name); c != m.children_.end()) walk(*c->second, join(name));
      if (auto l = m.childLists_.find(name); l != m.childLists_.end())
        for (std::size_t i = 0; i < l->second.size(); ++i) walk(*l->second[i], join(name + "." + std::to_string(i)));
    }
  };
  walk(*this, "");
  return out;
}

// Walks down from this module, one segment per single child and two per list member. In
// "layers.0.mlp", "layers" and "0" are consumed together, then "mlp" is looked up in that member.
// A path that ends at a list's own name, or has an index out of range, throws.
void Module::replaceModule(const std::string& path, std::shared_ptr<Module> replacement) {
  std::vector<std::string> parts = splitDots(path);
  Module* m = this;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = parts[i];
    bool last = i + 1 == parts.size();
    if (auto c = m->children_.find(seg); c != m->children_.end()) {
      if (last) {
        // The old module is destroyed here unless someone else still shares it, so raw pointers to
        // it from the walks may go stale.
        c->second = std::move(replacement);
        return;
      }
      m = c->second.get();
      continue;
    }
    if (auto l = m->childLists_.find(seg); l != m->childLists_.end() && i + 1 < parts.size()) {
      std::size_t idx;
      if (!parseIndex(parts[i + 1], idx) || idx >= l->second.size()) break;
      if (i + 2 == parts.size()) {
        l->second[idx] = std::move(replacement);
        return;
      }
      m = l->second[idx].get();
      // Skips the index segment; the loop's own increment then moves on to the segment after it.
      ++i;
      continue;
    }
    break;
  }
  throw ArrayError("no module at \"" + path + "\"");
}

// The null default makes quantize leave a module as it is. The quantised layers inherit it, so a
// second pass doesn't pack them again.
std::shared_ptr<Module> Module::toQuantized(const QuantizationSettings&) const { return nullptr; }

// order_ mixes parameters with children, so the children are filtered out here.
std::vector<std::string> Module::parameterNames() const {
  std::vector<std::string> names;
  for (const std::string& name : order_)
    if (parameters_.count(name)) names.push_back(name);
  return names;
}

// Unlike leafModules this lists a parent too, ahead of its children. The pointers are borrowed in
// the same way.
std::vector<std::pair<std::string, Module*>> Module::namedModules() {
  std::vector<std::pair<std::string, Module*>> out;
  std::function<void(Module&, const std::string&)> walk = [&](Module& m, const std::string& path) {
    out.emplace_back(path, &m);
    auto join = [&](const std::string& k) { return path.empty() ? k : path + "." + k; };
    for (const std::string& name : m.order_) {
      if (auto c = m.children_.find(name); c != m.children_.end()) walk(*c->second, join(name));
      if (auto l = m.childLists_.find(name); l != m.childLists_.end())
        for (std::size_t i = 0; i < l->second.size(); ++i) walk(*l->second[i], join(name + "." + std::to_string(i)));
    }
  };
  walk(*this, "");
  return out;
}

// Without `strict`, unknown keys are returned as well, and the caller has to cope with them.
std::vector<std::string> Module::selectedKeys(const std::optional<std::vector<std::string>>& keys, bool strict) const {
  if (!keys) return parameterNames();
  if (strict)
    for (const std::string& key : *keys)
      if (!parameters_.count(key))
        throw ArrayError(typeName() + " has no parameter \"" + key + "\" to freeze or unfreeze");
  return *keys;
}

void Module::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  // Only names of existing parameters are recorded; otherwise an unknown key would freeze a
  // parameter added later under that name. Freezing goes by name, so it outlasts a replaced array.
  for (const std::string& key : selectedKeys(keys, strict))
    if (parameters_.count(key)) frozen_.insert(key);
  if (!recursive) return;
  // The same keys and strictness go down, so a strict call needs each key in every module reached.
  // A descendant may throw after modules above it have been frozen.
  for (auto& [name, c] : children_) c->freeze(true, keys, strict);
  for (auto& [name, list] : childLists_)
    for (auto& c : list) c->freeze(true, keys, strict);
}

void Module::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  // Erasing a name that isn't frozen does nothing, so unknown keys need no filter here.
  for (const std::string& key : selectedKeys(keys, strict)) frozen_.erase(key);
  if (!recursive) return;
  for (auto& [name, c] : children_) c->unfreeze(true, keys, strict);
  for (auto& [name, list] : childLists_)
    for (auto& c : list) c->unfreeze(true, keys, strict);
}

// Follows creation order throughout, so the sequence can differ from flattenedParameters, which is
// sorted by name.
FlatParameters Module::trainableParameters() const {
  FlatParameters out;
  std::function<void(const Module&, const std::string&)> walk = [&](const Module& m, const std::string& prefix) {
    auto join = [&](const std::string& k) { return prefix.empty() ? k : prefix + "." + k; };
    for (const std::string& name : m.order_) {
      if (auto p = m.parameters_.find(name); p != m.parameters_.end()) {
        if (!m.frozen_.count(name)) out.emplace_back(join(name), p->second);
      } else if (auto c = m.children_.find(name); c != m.children_.end()) {
        walk(*c->second, join(name));
      } else if (auto l = m.childLists_.find(name); l != m.childLists_.end()) {
        for (std::size_t i = 0; i < l->second.size(); ++i) walk(*l->second[i], join(name + "." + std::to_string(i)));
      }
    }
  };
  walk(*this, "");
  return out;
}

// Each module stores its own flag, so a child attached after this call keeps the one it came with.
void Module::setTraining(bool mode) {
  training_ = mode;
  for (auto& [name, c] : children_) c->setTraining(mode);
  for (auto& [name, list] : childLists_)
    for (auto& c : list) c->setTraining(mode);
}

void quantize(Module& model, const QuantizationFilter& filter) {
  // The list of leaves is complete before the first swap, so replacing modules doesn't disturb the
  // walk.
  for (auto& [path, leaf] : model.leafModules()) {
    std::optional<QuantizationSettings> settings = filter(path, *leaf);
    if (!settings) continue;
    std::shared_ptr<Module> q = leaf->toQuantized(*settings);
    // An empty path means the model itself is the leaf; it has no parent here to hold a
    // replacement, so it stays as it is.
    if (q && !path.empty()) model.replaceModule(path, std::move(q));
  }
}

namespace {
// Each row must split into whole groups and fill whole 32-bit words. Width 96 with groups of 64
// fails on the first rule, width 8 at 3 bits (24 bits) on the second. Testing groupSize > 0 first
// also keeps the remainder from dividing by zero.
bool quantizable(std::int64_t dims, const QuantizationSettings& s) {
  return s.groupSize > 0 && s.bits > 0 && dims % s.groupSize == 0 && (dims * s.bits) % 32 == 0;
}

// Expects sizes that passed quantizable, since the divisions drop remainders. For example, 512
// values at 4 bits in groups of 64 take 512 * 4 / 32 = 64 words and 8 scales per row.
void addQuantizedParameters(Module& m, std::int64_t rows, std::int64_t dims, const QuantizationSettings& s) {
  m.setParameter("weight", Array::placeholder({rows, dims * s.bits / 32}, Dtype::UInt32));
  // Microscaled modes keep one scale byte per group and no biases.
  m.setParameter("scales", Array::placeholder({rows, dims / s.groupSize},
                                              s.mode == QuantizationMode::affine ? Dtype::Float32 : Dtype::UInt8));
  if (s.mode == QuantizationMode::affine)
    m.setParameter("biases", Array::placeholder({rows, dims / s.groupSize}, Dtype::Float32));
}
}  // namespace

Linear::Linear(std::int64_t inputDims, std::int64_t outputDims, bool bias, Dtype dtype) {
  setParameter("weight", Array::placeholder({outputDims, inputDims}, dtype));
  if (bias) setParameter("bias", Array::placeholder({outputDims}, dtype));
}

std::shared_ptr<Module> Linear::toQuantized(const QuantizationSettings& s) const {
  const Shape& w = parameter("weight").shape();
  if (!quantizable(w[1], s)) return nullptr;
  // The weight is stored as [outputs, inputs] while the constructor takes inputs first, hence w[1]
  // before w[0]. Groups run along the inputs, so w[1] is also the width checked above.
  return std::make_shared<QuantizedLinear>(w[1], w[0], hasParameter("bias"), s);
}

Embedding::Embedding(std::int64_t count, std::int64_t dims, Dtype dtype) {
  setParameter("weight", Array::placeholder({count, dims}, dtype));
}

std::shared_ptr<Module> Embedding::toQuantized(const QuantizationSettings& s) const {
  const Shape& w = parameter("weight").shape();
  if (!quantizable(w[1], s)) return nullptr;
  // Here the constructor's order matches the weight's shape: rows first, then width.
  return std::make_shared<QuantizedEmbedding>(w[0], w[1], s);
}

QuantizedLinear::QuantizedLinear(std::int64_t inputDims, std::int64_t outputDims, bool bias,
                                 const QuantizationSettings& settings)
    : settings_(settings) {
  addQuantizedParameters(*this, outputDims, inputDims, settings);
  if (bias) setParameter("bias", Array::placeholder({outputDims}, Dtype::Float32));
}

QuantizedEmbedding::QuantizedEmbedding(std::int64_t count, std::int64_t dims, const QuantizationSettings& settings)
    : settings_(settings) {
  addQuantizedParameters(*this, count, dims, settings);
}

namespace {
// An empty Array stands for an absent parameter; callers test it with valid().
Array optionalParameter(const Module& m, const std::string& name) {
  return m.hasParameter(name) ? m.parameter(name) : Array();
}

// Bool is refused as well as floating types, so a mask can't pass for ids.
void requireIntegerIds(const Array& ids, const char* layer) {
  if (isFloating(ids.dtype()) || ids.dtype() == Dtype::Bool)
    throw ArrayError(std::string(layer) + ": token ids must be integers, got " + std::string(dtypeName(ids.dtype())));
}
}  // namespace

Array Linear::operator()(const Array& x) const {
  // The swap turns [outputs, inputs] into [inputs, outputs]: x of [2, 5, 8] with a weight of [16,
  // 8] gives [2, 5, 16].
  Array y = matmul(x, swapaxes(parameter("weight"), 0, 1));
  if (hasParameter("bias")) y = add(y, parameter("bias"));
  return y;
}

Array Embedding::operator()(const Array& ids) const {
  requireIntegerIds(ids, "Embedding");
  return take(parameter("weight"), ids, 0);
}

Array Embedding::asLinear(const Array& x) const { return matmul(x, swapaxes(parameter("weight"), 0, 1)); }

namespace {

// The layer's matrix with its scales arranged for decoding: made for the
// weights loaded, again only when they are replaced.
QuantizedWeights arrangedWeights(const Module& layer, const QuantizationSettings& settings, ArrangedScales& arranged) {
  QuantizedWeights q{layer.parameter("weight"), layer.parameter("scales"), optionalParameter(layer, "biases"), Array()};
  // Placeholders have no values to arrange yet, so the matrix goes back without block scales and
  // the stored arrangement stays untouched.
  if (q.w.isPlaceholder() || q.scales.isPlaceholder() || (q.biases.valid() && q.biases.isPlaceholder())) return q;
  // Compares identity, not contents: same memory, shape and dtype. That is cheap enough for each
  // call, but values overwritten in the same memory would go unnoticed. Two absent arrays count as
  // the same, as with biases outside affine mode.
  auto same = [](const Array& a, const Array& b) {
    return a.valid() == b.valid() &&
           (!a.valid() || (a.rawData() == b.rawData() && a.shape() == b.shape() && a.dtype() == b.dtype()));
  };
  // Held across the comparison, the rebuild and the copy below, so simultaneous calls on one layer
  // can't see a half-updated arrangement.
  const std::lock_guard<std::mutex> hold(arranged.lock);
  if (!arranged.scales.valid() || !same(arranged.scales, q.scales) || !same(arranged.biases, q.biases)) {
    // Done before the sources are recorded: if it throws, the old record still differs from the
    // current arrays and the next call tries again.
    arranged.blockScales = arrangeBlockScales(q, settings.groupSize, settings.bits, settings.mode);
    arranged.scales = q.scales;
    arranged.biases = q.biases;
  }
  q.blockScales = arranged.blockScales;
  return q;
}

}  // namespace

// Can fill the arrangement although const, because arranged_ is a pointer to it. Copies of the
// layer share that pointer, and so the arrangement.
QuantizedWeights QuantizedLinear::weights() const { return arrangedWeights(*this, settings_, *arranged_); }

Array QuantizedLinear::operator()(const Array& x) const {
  // Plain affine layers go through the products that read arranged scales.
  if (!hasParameter("global_scale") && settings_.mode == QuantizationMode::affine) {
    // The product takes a list of matrices; this passes one and takes its single result.
    Array y = quantizedMatmuls(x, {weights()}, settings_.groupSize, settings_.bits, settings_.mode)[0];
    if (hasParameter("bias")) y = add(y, parameter("bias"));
    return y;
  }
  Array y =
      quantizedMatmul(x, parameter("weight"), parameter("scales"), optionalParameter(*this, "biases"), true,
                      settings_.groupSize, settings_.bits, settings_.mode, optionalParameter(*this, "global_scale"));
  if (hasParameter("bias")) y = add(y, parameter("bias"));
  return y;
}

Array QuantizedEmbedding::operator()(const Array& ids) const {
  requireIntegerIds(ids, "QuantizedEmbedding");
  const Array& scales = parameter("scales");
  Array biases = optionalParameter(*this, "biases");
  // Weight, scales and biases are picked with the same ids along axis 0, so each packed row meets
  // its own scales. This works on packed data because a row fills whole words and shares none with
  // its neighbour.
  Array rows =
      dequantize(take(parameter("weight"), ids, 0), take(scales, ids, 0),
                 !biases.valid() ? biases : take(biases, ids, 0), settings_.groupSize, settings_.bits, settings_.mode);
  return rows;
}

Array QuantizedEmbedding::asLinear(const Array& x) const {
  if (settings_.mode == QuantizationMode::affine)
    return quantizedMatmuls(x, {arrangedWeights(*this, settings_, *arranged_)}, settings_.groupSize, settings_.bits,
                            settings_.mode)[0];
  return quantizedMatmul(x, parameter("weight"), parameter("scales"), optionalParameter(*this, "biases"), true,
                         settings_.groupSize, settings_.bits, settings_.mode);
}

}  // namespace arrays::nn
