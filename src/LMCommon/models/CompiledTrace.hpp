// Lazily compiled functions bound to the model object that built them: a
// trace compiles its body together with the arrays of the owner's modules on
// first call and reuses the result until it is invalidated; a segment cache
// holds one trace per decode segment. invalidateCompiledTraces() drops every
// trace a module tree holds, which model conversion and adapter changes do
// after replacing modules or weights.
//
// The array layer runs operations eagerly, so "compiling" gathers and
// evaluates the owner's state arrays (failing as the compiler would on an
// array that cannot be evaluated) and keeps the body as the function; results
// are those of the body run directly.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>
#include <arrays/Transforms.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace LMCommon {

// Stops the process on misuse of a trace or segment cache.
[[noreturn]] void stopOnCompiledTraceMisuse(const char* message);

// Every array the modules hold (parameters over each module's whole
// subtree), module by module in the given order.
std::vector<arrays::Array> compiledTraceStateArrays(const std::vector<const arrays::nn::Module*>& modules);

class CompiledTraceInvalidating {
 public:
  virtual ~CompiledTraceInvalidating() = default;
  virtual void invalidate() = 0;
};

// A module that holds traces lists them here, so that the module walk can
// reach them.
class CompiledTraceHolding {
 public:
  virtual ~CompiledTraceHolding() = default;
  virtual std::vector<CompiledTraceInvalidating*> compiledTraceItems() = 0;
};

// Visits every module of the tree (the root first) and invalidates the
// traces each holding module lists.
void invalidateCompiledTraces(arrays::nn::Module& model);

using ArraysFunction = std::function<std::vector<arrays::Array>(const std::vector<arrays::Array>&)>;
using UnaryArrayFunction = std::function<arrays::Array(const arrays::Array&)>;
using BinaryArrayFunction = std::function<arrays::Array(const arrays::Array&, const arrays::Array&)>;
using TernaryArrayFunction =
    std::function<arrays::Array(const arrays::Array&, const arrays::Array&, const arrays::Array&)>;

// A function compiled with no implicit inputs or outputs, shape-specialised
// unless `shapeless`.
UnaryArrayFunction compile(bool shapeless, UnaryArrayFunction function);
BinaryArrayFunction compile(bool shapeless, BinaryArrayFunction function);
TernaryArrayFunction compile(bool shapeless, TernaryArrayFunction function);
ArraysFunction compile(bool shapeless, ArraysFunction function);

template <class Owner>
class CompiledTrace : public CompiledTraceInvalidating {
 public:
  // The modules whose arrays the compiled function reads and updates.
  using State = std::function<std::vector<const arrays::nn::Module*>(Owner&)>;
  // The computation to compile.
  using Body = std::function<std::vector<arrays::Array>(Owner&, const std::vector<arrays::Array>&)>;

  CompiledTrace(State state, Body body) : state_(std::move(state)), body_(std::move(body)) {}
  CompiledTrace(const CompiledTrace&) = delete;
  CompiledTrace& operator=(const CompiledTrace&) = delete;

  bool isCompiled() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(function_);
  }

  // Compiles for `owner` on first use; a trace compiled for another owner
  // stops the process.
  std::vector<arrays::Array> operator()(Owner& owner, const std::vector<arrays::Array>& inputs) {
    ArraysFunction function;
    {
      std::lock_guard lock(mutex_);
      if (function_) {
        if (!tracedOwner_ || *tracedOwner_ != static_cast<const void*>(&owner))
          stopOnCompiledTraceMisuse("CompiledTrace: called with an owner it was not compiled for");
      } else {
        function_ = compileFor(owner);
        tracedOwner_ = static_cast<const void*>(&owner);
      }
      function = function_;
    }
    return function(inputs);
  }

  arrays::Array operator()(Owner& owner, const arrays::Array& input) {
    std::vector<arrays::Array> results = (*this)(owner, std::vector<arrays::Array>{input});
    if (results.empty()) stopOnCompiledTraceMisuse("CompiledTrace: the compiled function returned no array");
    return results.front();
  }

  void invalidate() override {
    std::lock_guard lock(mutex_);
    function_ = nullptr;
    tracedOwner_.reset();
  }

 private:
  ArraysFunction compileFor(Owner& owner) const {
    arrays::eval(compiledTraceStateArrays(state_(owner)));
    // The owner is held by address only: it does not keep the owner alive,
    // and every call checks it is the owner it was compiled for.
    Owner* held = &owner;
    Body body = body_;
    return compile(
        false, ArraysFunction([held, body](const std::vector<arrays::Array>& arrays) { return body(*held, arrays); }));
  }

  State state_;
  Body body_;
  mutable std::mutex mutex_;
  ArraysFunction function_;
  std::optional<const void*> tracedOwner_;
};

template <class Owner>
class CompiledDecodeSegmentCache : public CompiledTraceInvalidating {
 public:
  using State = std::function<std::vector<const arrays::nn::Module*>(Owner&, std::int64_t)>;
  using Body = std::function<std::vector<arrays::Array>(Owner&, std::int64_t, const std::vector<arrays::Array>&)>;

  // One trace per segment; a count below 1 stops the process.
  CompiledDecodeSegmentCache(std::int64_t count, State state, Body body) {
    if (count < 1) stopOnCompiledTraceMisuse("CompiledDecodeSegmentCache: the segment count must be at least 1");
    traces_.reserve(static_cast<std::size_t>(count));
    for (std::int64_t segment = 0; segment < count; ++segment)
      traces_.push_back(std::make_unique<CompiledTrace<Owner>>(
          [state, segment](Owner& owner) { return state(owner, segment); },
          [body, segment](Owner& owner, const std::vector<arrays::Array>& arrays) {
            return body(owner, segment, arrays);
          }));
  }

  std::vector<arrays::Array> operator()(Owner& owner, std::int64_t segment, const std::vector<arrays::Array>& inputs) {
    return (*traces_.at(static_cast<std::size_t>(segment)))(owner, inputs);
  }

  std::int64_t count() const { return static_cast<std::int64_t>(traces_.size()); }
  std::int64_t compiledCount() const {
    std::int64_t compiled = 0;
    for (const auto& trace : traces_) compiled += trace->isCompiled() ? 1 : 0;
    return compiled;
  }

  void invalidate() override {
    for (auto& trace : traces_) trace->invalidate();
  }

 private:
  std::vector<std::unique_ptr<CompiledTrace<Owner>>> traces_;
};

}  // namespace LMCommon
