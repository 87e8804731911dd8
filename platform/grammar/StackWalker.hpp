// Internal: the nondeterministic pushdown matcher. A parse state is a small set of stacks; each
// stack is a chain of immutable frames (position in the element array, parent frame) allocated in
// a bump arena, so advancing by a byte shares every untouched frame with the state before it.
#pragma once
#include "grammar/Grammar.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace grammar::detail {

struct Frame {
  uint32_t pos;
  uint32_t hash;
  const Frame* parent;
};

// Stands for "the stack continues below here, contents unknown" in context-free mask caching.
inline const Frame* sentinelFrame() {
  static const Frame s{UINT32_MAX, 0x5bd1e995u, nullptr};
  return &s;
}

class Arena {
 public:
  struct Mark {
    size_t chunk, used;
  };
  const Frame* make(uint32_t pos, const Frame* parent) {
    if (used_ == kChunk) {
      ++chunk_;
      used_ = 0;
    }
    if (chunk_ == chunks_.size()) chunks_.push_back(std::make_unique<Frame[]>(kChunk));
    uint32_t h = (pos + 0x9E3779B9u) * 0x85EBCA6Bu ^ (parent ? parent->hash * 0xC2B2AE35u + 1 : 0);
    Frame* f = &chunks_[chunk_][used_++];
    *f = Frame{pos, h, parent};
    return f;
  }
  Mark mark() const { return {chunk_, used_}; }
  void reset(Mark m) {
    chunk_ = m.chunk;
    used_ = m.used;
  }

 private:
  static constexpr size_t kChunk = 4096;
  std::vector<std::unique_ptr<Frame[]>> chunks_;
  size_t chunk_ = 0, used_ = 0;
};

inline bool sameStack(const Frame* a, const Frame* b) {
  while (a != b) {
    if (!a || !b || a->pos != b->pos || a->hash != b->hash) return false;
    a = a->parent;
    b = b->parent;
  }
  return true;
}

// Expands frames until every stack's top waits on a byte set; appends the tops to `out`.
class Walker {
 public:
  static constexpr size_t kMaxTops = 4096;

  Walker(const Grammar& g, Arena& arena, std::vector<const Frame*>& out) : g_(g), arena_(arena), out_(out) {}

  bool canEnd = false;
  bool hitSentinel = false;
  size_t from = 0;  // start of the state being built in `out`

  void expand(const Frame* f) {
    const Elem& e = g_.elems[f->pos];
    if (e.kind == ElemKind::bytes) {
      for (size_t i = from; i < out_.size(); ++i)
        if (out_[i]->hash == f->hash && sameStack(out_[i], f)) return;
      if (out_.size() - from >= kMaxTops) throw std::runtime_error("grammar is too ambiguous to match");
      out_.push_back(f);
    } else if (e.kind == ElemKind::end) {
      if (!f->parent)
        canEnd = true;
      else if (f->parent == sentinelFrame())
        hitSentinel = true;
      else
        expand(f->parent);
    } else {
      uint32_t resume = f->pos + 1;
      // A call in tail position returns straight to the caller's parent.
      const Frame* p = g_.elems[resume].kind == ElemKind::end ? f->parent : arena_.make(resume, f->parent);
      for (uint32_t alt : g_.ruleAlts[e.arg]) expand(arena_.make(alt, p));
    }
  }

  // Builds the state after `byte` from the tops in out[b, e) (which must precede `from`).
  void advance(size_t b, size_t e, uint8_t byte) {
    for (size_t i = b; i < e; ++i) {
      const Frame* t = out_[i];
      if (g_.sets[g_.elems[t->pos].arg].has(byte)) expand(arena_.make(t->pos + 1, t->parent));
    }
  }

 private:
  const Grammar& g_;
  Arena& arena_;
  std::vector<const Frame*>& out_;
};

}  // namespace grammar::detail
