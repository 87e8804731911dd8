/*
 * Records differentiable operations in a per-thread list of nodes and walks it backwards for
 * gradients. valueAndGrad opens a scope, turns its inputs into leaves, runs the caller's function
 * while record() appends nodes, calls backward() and closes the scope. Array handles carry just a
 * node id; the list holds everything else. A node is appended after its inputs, so inputs have
 * lower indices and a single downward walk is enough.
 */
#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Gradients.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Reductions.hpp>
#include <arrays/autodiff/Tape.hpp>

#include <map>
#include <string>
#include <utility>

namespace arrays::autodiff {

namespace detail {
constinit thread_local bool recordingNow = false;
}

namespace {

struct Node {
  // Only the pointer is kept, so the name has to outlive the scope, as a string literal does.
  const char* name;
  std::vector<std::uint64_t> inputs;  // tape ids, 0 for untracked inputs
  Backward backward;                  // empty for leaves
  // When false, backward throws once a cotangent reaches this node.
  bool hasRule = true;
};

// Node ids carry the scope's generation in their high half, so arrays kept
// from an earlier scope are not mistaken for nodes of this one.
struct Tape {
  bool active = false;
  // A count, so that the end of an inner pause does not resume recording under an outer one.
  int paused = 0;
  std::uint64_t generation = 0;
  // Counts every push on this thread, leaves included; scopes do not reset it.
  std::uint64_t recorded = 0;
  std::vector<Node> nodes;
};

constinit thread_local Tape tape;

// Has to follow each change of active or paused, because operations look only at recordingNow.
void refreshFlag() { detail::recordingNow = tape.active && tape.paused == 0; }

// The + 1 keeps 0 free to mean untracked: generation 3, index 0 gives 0x0000000300000001.
std::uint64_t idOf(std::size_t index) { return (tape.generation << 32) | static_cast<std::uint64_t>(index + 1); }

// The index of a's node on the active tape, or -1.
std::int64_t indexOf(const Array& a) {
  const std::uint64_t id = a.tapeNode();
  if (!tape.active || id == 0 || (id >> 32) != tape.generation) return -1;
  const std::uint64_t index = (id & 0xffffffffu) - 1;
  return index < tape.nodes.size() ? static_cast<std::int64_t>(index) : -1;
}

Array push(Array out, Node node) {
  // The low half of an id holds index + 1 in 32 bits; one node more would spill into the
  // generation.
  if (tape.nodes.size() >= 0xffffffffu) throw GradientError("the gradient tape is full");
  tape.nodes.push_back(std::move(node));
  ++tape.recorded;
  out.setTapeNode(idOf(tape.nodes.size() - 1));
  return out;
}

}  // namespace

PauseRecording::PauseRecording() {
  ++tape.paused;
  refreshFlag();
}
PauseRecording::~PauseRecording() {
  --tape.paused;
  refreshFlag();
}

bool tracked(const Array& a) { return indexOf(a) >= 0; }

namespace {
Array recordNode(const char* name, const std::vector<const Array*>& inputs, const std::function<Array()>& forward,
                 Backward backward, bool hasRule) {
  std::vector<std::uint64_t> ids;
  ids.reserve(inputs.size());
  bool any = false;
  for (const Array* in : inputs) {
    const bool t = in != nullptr && in->valid() && tracked(*in);
    // Untracked, null and empty inputs keep their place with id 0, so that needed and the returned
    // gradients match the inputs by position.
    ids.push_back(t ? in->tapeNode() : 0);
    any = any || t;
  }
  Array out;
  {
    // Operations called by forward see recording off and add no nodes of their own. The block ends
    // the pause before the push, and also if forward throws.
    PauseRecording pause;
    out = forward();
  }
  // A result may be an input's own handle (a conversion to its own dtype):
  // it is a new node all the same, or none.
  out.setTapeNode(0);
  // With no tracked input, or an integer or boolean result, no gradient can flow, so backward is
  // dropped together with the arrays it saved.
  if (!any || !isFloating(out.dtype())) return out;
  return push(std::move(out), Node{name, std::move(ids), std::move(backward), hasRule});
}
}  // namespace

Array record(const char* name, const std::vector<const Array*>& inputs, const std::function<Array()>& forward,
             Backward backward) {
  return recordNode(name, inputs, forward, std::move(backward), true);
}

Array recordWithoutRule(const char* name, const std::vector<const Array*>& inputs,
                        const std::function<Array()>& forward) {
  // The forward value is still usable; the error waits until a gradient is asked through it.
  return recordNode(name, inputs, forward, Backward(), false);
}

Array sumToShape(const Array& cotangent, const Shape& shape) {
  if (cotangent.shape() == shape) return cotangent;
  // From {5, 2, 3} to {2, 1}, extra is 1: axis 0 was added and axis 2 was stretched from 1.
  // Summing both gives {1, 2, 1}, reshaped to {2, 1}. Testing d < extra first keeps the index into
  // shape from going negative.
  const int extra = cotangent.ndim() - static_cast<int>(shape.size());
  std::vector<int> axes;
  for (int d = 0; d < cotangent.ndim(); ++d)
    if (d < extra || (shape[d - extra] == 1 && cotangent.shape()[d] != 1)) axes.push_back(d);
  Array reduced = axes.empty() ? cotangent : sum(cotangent, axes, true);
  return reshape(reduced, shape);
}

void beginScope() {
#ifdef ORVANE_NO_GRADIENT_RECORDING
  throw GradientError("valueAndGrad: this build records no gradients");
#endif
  if (tape.active) throw GradientError("valueAndGrad: a gradient scope is already active on this thread");
  // Indices start again at 0 in each scope, so the new generation is what tells old handles apart.
  ++tape.generation;
  tape.nodes.clear();
  tape.active = true;
  refreshFlag();
}

void endScope() {
  tape.active = false;
  // Swapping with a temporary also releases the vector's capacity, which clear() would keep.
  std::vector<Node>().swap(tape.nodes);
  refreshFlag();
}

Array leaf(const Array& a) {
  if (!tape.active) throw GradientError("a gradient leaf outside a gradient scope");
  if (!isFloating(a.dtype()))
    throw GradientError("a gradient asked for a " + std::string(dtypeName(a.dtype())) + " array");
  // The id goes on this copy and the caller's handle stays as it was. An array passed twice
  // becomes two leaves, each with its own gradient.
  Array out = a;
  return push(std::move(out), Node{"parameter", {}, Backward(), true});
}

std::vector<Array> backward(const Array& output, const std::vector<Array>& leaves) {
  if (!output.valid() || output.size() != 1 || !isFloating(output.dtype()))
    throw GradientError("valueAndGrad: the value must be one floating element, got " +
                        (output.valid() ? shapeToString(output.shape()) + " " + std::string(dtypeName(output.dtype()))
                                        : std::string("no array")));
  // The gradient formulas are ordinary operations; recording them would grow tape.nodes and
  // invalidate the node reference held in the loop below.
  PauseRecording pause;
  std::vector<Array> cotangents(tape.nodes.size());
  // An output that depends on no leaf gives -1: the walk is skipped and every leaf gets zeros.
  const std::int64_t start = indexOf(output);
  if (start >= 0) cotangents[start] = onesLike(output);
  for (std::int64_t i = start; i >= 0; --i) {
    Node& node = tape.nodes[i];
    // Nodes that the output does not depend on have no cotangent. Leaves have no inputs, and
    // skipping them here keeps their cotangents for the collection at the end.
    if (!cotangents[i].valid() || node.inputs.empty()) continue;
    if (!node.hasRule) throw GradientError(std::string("no gradient rule for ") + node.name);
    std::vector<bool> needed(node.inputs.size());
    bool any = false;
    for (std::size_t j = 0; j < node.inputs.size(); ++j) {
      // indexOf reads the id from an array, so an empty handle is made to carry it.
      Array probe;
      probe.setTapeNode(node.inputs[j]);
      needed[j] = node.inputs[j] != 0 && indexOf(probe) >= 0;
      any = any || needed[j];
    }
    if (any) {
      std::vector<Array> grads = node.backward(cotangents[i], needed);
      for (std::size_t j = 0; j < node.inputs.size() && j < grads.size(); ++j) {
        if (!needed[j] || !grads[j].valid()) continue;
        const std::size_t k = (node.inputs[j] & 0xffffffffu) - 1;
        // An array used more than once collects a sum: for x * x at x = 3 both inputs are the same
        // node and get 3 + 3 = 6.
        cotangents[k] = cotangents[k].valid() ? add(cotangents[k], grads[j]) : grads[j];
      }
    }
    // Every user of node i has a higher index and has been visited, so nothing more can be added
    // to this cotangent.
    cotangents[i] = Array();
    node.backward = nullptr;  // its saved arrays go now
  }
  std::vector<Array> out;
  out.reserve(leaves.size());
  for (const Array& l : leaves) {
    const std::int64_t k = indexOf(l);
    Array g = k >= 0 && k < static_cast<std::int64_t>(cotangents.size()) ? cotangents[k] : Array();
    if (!g.valid()) g = zeros(l.shape(), l.dtype());
    // A cotangent may arrive in a shape that only broadcasts to the leaf's, or in another dtype,
    // as quantizedMatmul's Float32 does for a half precision x; callers get the leaf's own shape
    // and dtype.
    if (g.shape() != l.shape()) g = reshape(broadcastTo(g, l.shape()), l.shape());
    if (g.dtype() != l.dtype()) g = astype(g, l.dtype());
    g.setTapeNode(0);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace arrays::autodiff

namespace arrays {

namespace {
// Opens the scope and frees it on every way out.
struct Scope {
  // If beginScope throws, the destructor does not run, so a refused nested scope leaves the outer
  // one open.
  Scope() { autodiff::beginScope(); }
  ~Scope() { autodiff::endScope(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};
}  // namespace

ValueAndGradients valueAndGrad(const std::function<Array(const std::vector<Array>&)>& f,
                               const std::vector<Array>& inputs) {
  Scope scope;
  std::vector<Array> leaves;
  leaves.reserve(inputs.size());
  for (const Array& in : inputs) leaves.push_back(autodiff::leaf(in));
  Array value = f(leaves);
  std::vector<Array> gradients = autodiff::backward(value, leaves);
  value.setTapeNode(0);
  return {std::move(value), std::move(gradients)};
}

ModuleValueAndGradients valueAndGrad(nn::Module& model, const std::function<Array(nn::Module&)>& loss) {
  const nn::FlatParameters trainable = model.trainableParameters();
  ModuleValueAndGradients result;
  {
    Scope scope;
    std::map<std::string, Array> tracked, original;
    std::vector<Array> leaves;
    for (const auto& [key, value] : trainable) {
      leaves.push_back(autodiff::leaf(value));
      tracked[key] = leaves.back();
      original[key] = value;
    }
    // The model computes with the tracked handles (the same buffers) and
    // gets its plain ones back however the pass ends.
    struct Restore {
      nn::Module& model;
      const std::map<std::string, Array>& original;
      // restore is declared after scope and before the first update, so the plain handles are put
      // back while the scope is still open, even if that update throws.
      ~Restore() { model.update(original, false); }
    } restore{model, original};
    model.update(tracked, false);
    Array value = loss(model);
    std::vector<Array> gradients = autodiff::backward(value, leaves);
    value.setTapeNode(0);
    result.value = std::move(value);
    // leaves were built in the order of trainable, so gradient i belongs to key i.
    for (std::size_t i = 0; i < trainable.size(); ++i)
      result.gradients.emplace_back(trainable[i].first, std::move(gradients[i]));
  }
  return result;
}

Array stopGradient(const Array& a) {
  Array out = a;
  // Later operations see this handle as a constant, while a itself stays tracked.
  out.setTapeNode(0);
  return out;
}

// Counts leaves as well as operations; outside a scope it is 0.
std::size_t tapeSize() { return autodiff::tape.nodes.size(); }
std::uint64_t recordedOperations() { return autodiff::tape.recorded; }

}  // namespace arrays
