// A context-free grammar over bytes, parsed from EBNF text (GBNF-like: `name ::= ...`, "strings",
// [classes] over Unicode code points, groups, * + ? {m,n}, `#` comments, trailing `(= ...)`
// lookaheads, which are accepted and ignored). Lowered to a flat element array for the matcher.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace grammar {

struct ByteSet {
  uint64_t w[4]{};
  bool has(uint8_t b) const { return (w[b >> 6] >> (b & 63)) & 1u; }
  void set(uint8_t b) { w[b >> 6] |= uint64_t{1} << (b & 63); }
  void setRange(uint8_t lo, uint8_t hi) {
    for (unsigned b = lo; b <= hi; ++b) set(static_cast<uint8_t>(b));
  }
  int count() const;
};

enum class ElemKind : uint8_t { bytes, ref, end };

struct Elem {
  ElemKind kind;
  uint32_t arg;  // bytes: index into sets; ref: rule index
};

// Rules are lists of alternatives; every alternative is a run of elements in `elems` ending with
// an `end` element. Repetitions become right-recursive helper rules, which the matcher runs in
// constant stack depth because a call in tail position replaces its caller's frame.
class Grammar {
 public:
  // Bounds on what one grammar may become once repetitions are unrolled, and on how deeply its
  // groups may nest; beyond them fromEBNF throws GrammarTooLargeError.
  static constexpr size_t kMaxSize = 1'000'000;  // rules plus elements
  static constexpr int kMaxNesting = 256;

  static Grammar fromEBNF(std::string_view text, std::string_view rootRule = "root");

  const std::string& text() const { return text_; }
  const std::string& ruleName(uint32_t r) const { return ruleNames[r]; }

  std::vector<Elem> elems;
  std::vector<std::vector<uint32_t>> ruleAlts;
  std::vector<std::string> ruleNames;
  std::vector<ByteSet> sets;
  uint32_t root = 0;

 private:
  std::string text_;
};

}  // namespace grammar
