/*
 * Compiles EBNF text into the flat rule tables of a `Grammar`. Text passes through three stages:
 * `Parser` builds a tree of `Expr` items for each rule, `Lowering` unrolls their quantifiers and
 * groups into plain rules over byte sets, and `checkLeftRecursion` refuses grammars the matcher
 * could not expand. Rules refer to each other by number, so names are resolved during lowering and
 * later rules may be used by earlier ones. Errors at any stage are thrown, and the caller then
 * gets no grammar at all.
 */
#include "grammar/Grammar.hpp"

#include <textcoding/UTF8.hpp>

#include "grammar/GrammarError.hpp"

#include <algorithm>
#include <map>
#include <memory>

namespace grammar {

int ByteSet::count() const {
  int n = 0;
  for (uint64_t x : w) n += __builtin_popcountll(x);
  return n;
}

namespace {

struct Expr;
using ExprPtr = std::shared_ptr<Expr>;
using Seq = std::vector<ExprPtr>;

// One item of a sequence together with its quantifier. `kind` decides which of the other fields is
// filled; the rest stay empty. An item without a quantifier keeps the 1 and 1 of `minRep` and
// `maxRep`, which lowering tests for.
struct Expr {
  enum Kind { literal, cls, ref, group } kind;
  std::string bytes;                                  // literal
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // cls, already complemented when negated
  std::string name;                                   // ref
  std::vector<Seq> alts;                              // group
  int minRep = 1, maxRep = 1;                         // maxRep -1: unbounded
};

// Recursive descent over one cursor, `i_`: `alternatives` calls `sequence`, which calls
// `alternatives` again for each group. The text is only viewed, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::vector<std::pair<std::string, std::vector<Seq>>> parse() {
    std::vector<std::pair<std::string, std::vector<Seq>>> rules;
    skipSpace();
    while (i_ < s_.size()) {
      std::string name = identifier();
      if (name.empty()) fail("expected a rule name");
      skipSpace();
      if (s_.substr(i_, 3) != "::=") fail("expected ::= after rule name " + name);
      i_ += 3;
      // Rules have no terminator, so `true` asks the sequences to stop where the next `name ::=`
      // begins.
      auto alts = alternatives(true);
      skipSpace();
      if (peek() == '(' && i_ + 1 < s_.size() && s_[i_ + 1] == '=') {
        ++i_;
        ++i_;
        alternatives(false);  // lookahead: constrains nothing the rule itself does not
        skipSpace();
        expect(')');
      }
      rules.emplace_back(std::move(name), std::move(alts));
      skipSpace();
    }
    return rules;
  }

 private:
  [[noreturn]] void fail(const std::string& why) {
    // The cursor can stand one past the end here, after a backslash that is the last character,
    // hence the clamp.
    size_t line = 1 + std::count(s_.begin(), s_.begin() + std::min(i_, s_.size()), '\n');
    throw GrammarSyntaxError("EBNF line " + std::to_string(line) + ": " + why);
  }
  // Gives NUL at the end of the text, but a NUL byte in the text looks the same; loops that must
  // tell them apart compare `i_` with the size.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++i_;
  }
  void skipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }
  static bool identChar(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
  }
  std::string identifier() {
    size_t b = i_;
    if (i_ < s_.size() && identChar(s_[i_], true)) {
      ++i_;
      while (i_ < s_.size() && identChar(s_[i_], false)) ++i_;
    }
    return std::string(s_.substr(b, i_ - b));
  }
  // True when the text at the cursor starts a new rule (`name ::=`), which ends the current one.
  bool atRuleStart() {
    // The cursor is put back whatever the answer, so the caller can still read the same name as a
    // reference.
    size_t save = i_;
    std::string n = identifier();
    skipSpace();
    bool r = !n.empty() && s_.substr(i_, 3) == "::=";
    i_ = save;
    return r;
  }
  // Takes exactly `n` digits and fails on fewer: `\x41` gives 4 * 16 + 1 = 65. Eight digits, the
  // most requested, just fill the 32 bits.
  uint32_t hexDigits(int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) {
      char c = peek();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail("bad hexadecimal escape");
      v = v * 16 + uint32_t(d);
      ++i_;
    }
    return v;
  }
  // Reads one code point (escape or UTF-8 character) at the cursor.
  uint32_t codePoint() {
    if (i_ >= s_.size()) fail("unexpected end of text");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '\\') {
      ++i_;
      char e = peek();
      ++i_;
      switch (e) {
        case 'n': return '\n';
        case 't': return '\t';
        case 'r': return '\r';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'v': return '\v';
        case '0': return 0;
        case 'x': return hexDigits(2);
        case 'u': return hexDigits(4);
        case 'U': return hexDigits(8);
        case '\0': fail("unexpected end of text");
        // Any other escaped ASCII character stands for itself, which is how `\"` gets into a
        // string and `\]` or `\-` into a class.
        default: return static_cast<unsigned char>(e);
      }
    }
    // The lead byte's high bits give the length; 0 marks a byte that cannot start a character. For
    // the bytes C3 A9 the length is 2, the lead contributes 3, and (3 << 6) | 0x29 gives 0xE9.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i_ + len > s_.size()) fail("invalid UTF-8 in grammar text");
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s_[i_ + k]) & 0x3F);
    i_ += len;
    return cp;
  }

  // Returns at least one sequence, and a sequence may be empty: `( | "a")` yields an empty one and
  // one with the literal. The cursor is left on whatever ended the last sequence, for the caller
  // to check.
  std::vector<Seq> alternatives(bool topLevel) {
    std::vector<Seq> alts;
    alts.push_back(sequence(topLevel));
    while (true) {
      skipSpace();
      if (peek() != '|') break;
      ++i_;
      alts.push_back(sequence(topLevel));
    }
    return alts;
  }

  // Stops in front of the character that ends the sequence without consuming it. A stray `)` at
  // top level therefore surfaces in `parse`, as a missing rule name.
  Seq sequence(bool topLevel) {
    Seq seq;
    while (true) {
      skipSpace();
      char c = peek();
      if (c == '\0' || c == '|' || c == ')') break;
      // Must come before the group case below, which would otherwise open a group at the
      // lookahead.
      if (c == '(' && i_ + 1 < s_.size() && s_[i_ + 1] == '=') break;
      // An identifier is either a reference or the next rule's name. In `a ::= b c ::= d` the scan
      // from `c` finds `::=`, so `a` ends with just `b`.
      if (topLevel && identChar(c, true) && atRuleStart()) break;
      auto e = std::make_shared<Expr>();
      if (c == '"') {
        ++i_;
        e->kind = Expr::literal;
        while (peek() != '"') {
          if (i_ >= s_.size()) fail("unterminated string");
          textcoding::appendUTF8(e->bytes, codePoint());
        }
        ++i_;
      } else if (c == '[') {
        ++i_;
        e->kind = Expr::cls;
        bool negated = false;
        if (peek() == '^') {
          negated = true;
          ++i_;
        }
        std::vector<std::pair<uint32_t, uint32_t>> rs;
        while (peek() != ']') {
          if (i_ >= s_.size()) fail("unterminated character class");
          uint32_t lo = codePoint(), hi = lo;
          // A `-` right before the closing bracket is an ordinary character, so `[a-]` holds `a`
          // and `-`.
          if (peek() == '-' && i_ + 1 < s_.size() && s_[i_ + 1] != ']') {
            ++i_;
            hi = codePoint();
            if (hi < lo) fail("reversed range in character class");
          }
          rs.emplace_back(lo, hi);
        }
        ++i_;
        std::sort(rs.begin(), rs.end());
        // Sweeps the sorted ranges, with `next` as the lowest code point not yet handled; taking
        // the maximum copes with overlaps. `[^b-d]` gives 0 to 0x61 and 0x65 to 0x10FFFF, and
        // `[^]` gives every code point.
        if (negated) {
          std::vector<std::pair<uint32_t, uint32_t>> comp;
          uint32_t next = 0;
          for (auto [lo, hi] : rs) {
            if (lo > next) comp.emplace_back(next, lo - 1);
            next = std::max(next, hi + 1);
          }
          if (next <= 0x10FFFF) comp.emplace_back(next, 0x10FFFF);
          rs = std::move(comp);
        }
        e->ranges = std::move(rs);
      } else if (c == '(') {
        ++i_;
        // Each open group is a level of recursion here and again in lowering, so the limit bounds
        // the stack use of both.
        if (++nesting_ > Grammar::kMaxNesting)
          throw GrammarTooLargeError("the grammar nests groups more than " + std::to_string(Grammar::kMaxNesting) +
                                     " deep");
        e->kind = Expr::group;
        e->alts = alternatives(false);
        skipSpace();
        expect(')');
        --nesting_;
      } else if (identChar(c, true)) {
        e->kind = Expr::ref;
        e->name = identifier();
      } else {
        fail(std::string("unexpected character '") + c + "'");
      }
      // No space is skipped first: a quantifier must touch its item, and in `a *` the star fails
      // as an unexpected character.
      quantifier(*e);
      seq.push_back(std::move(e));
    }
    return seq;
  }

  int number() {
    skipSpace();
    if (!(peek() >= '0' && peek() <= '9')) fail("expected a number in repetition");
    long v = 0;
    while (peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      // Checked after each digit, so a long run of digits is refused before `v` can overflow.
      if (v > 100000) fail("repetition count too large");
      ++i_;
    }
    return int(v);
  }

  // Leaves `e` untouched when no quantifier follows. `{3}` sets 3 and 3, `{2,}` sets 2 and -1,
  // `{2,5}` sets 2 and 5; the minimum cannot be left out.
  void quantifier(Expr& e) {
    char q = peek();
    if (q == '*') {
      e.minRep = 0, e.maxRep = -1, ++i_;
    } else if (q == '+') {
      e.minRep = 1, e.maxRep = -1, ++i_;
    } else if (q == '?') {
      e.minRep = 0, e.maxRep = 1, ++i_;
    } else if (q == '{') {
      ++i_;
      e.minRep = number();
      skipSpace();
      if (peek() == ',') {
        ++i_;
        skipSpace();
        e.maxRep = peek() == '}' ? -1 : number();
      } else {
        e.maxRep = e.minRep;
      }
      skipSpace();
      expect('}');
      if (e.maxRep >= 0 && e.maxRep < e.minRep) fail("repetition maximum below minimum");
    } else {
      return;
    }
    if (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{') fail("double quantifier");
  }

  std::string_view s_;
  size_t i_ = 0;
  int nesting_ = 0;
};

// Code point ranges to UTF-8 byte-range sequences (each byte position an independent range).
using ByteSeq = std::vector<std::pair<uint8_t, uint8_t>>;

// Splits a range whose ends both encode to `n` bytes until each byte position can vary on its own.
// Each continuation byte carries 6 bits, so a partly covered block of 64^i code points is cut off
// at either end. For 0x81 to 0x17F, the first block is partial and splits off as C2 81-BF; the
// rest, 0xC0 to 0x17F, is whole blocks and becomes C3-C5 80-BF.
void splitSameLength(uint32_t lo, uint32_t hi, int n, std::vector<ByteSeq>& out) {
  for (int i = 1; i < n; ++i) {
    uint32_t m = (uint32_t{1} << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      if ((lo & m) != 0) {
        splitSameLength(lo, lo | m, n, out);
        splitSameLength((lo | m) + 1, hi, n, out);
        return;
      }
      if ((hi & m) != m) {
        splitSameLength(lo, (hi & ~m) - 1, n, out);
        splitSameLength(hi & ~m, hi, n, out);
        return;
      }
    }
  }
  // No block is partial now, so the encodings of the two ends give the bounds of each byte
  // position.
  std::string a, b;
  textcoding::appendUTF8(a, lo);
  textcoding::appendUTF8(b, hi);
  ByteSeq seq;
  for (size_t k = 0; k < a.size(); ++k) seq.emplace_back(uint8_t(a[k]), uint8_t(b[k]));
  out.push_back(std::move(seq));
}

std::vector<ByteSeq> utf8Sequences(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  std::vector<ByteSeq> out;
  // One row per encoded length, with the three-byte span in two parts around the surrogates, which
  // UTF-8 does not encode. Code points outside these rows are dropped, so a class of surrogates
  // alone ends up empty and is refused in lowering.
  static const uint32_t bounds[][2] = {
      {0, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  static const int lens[] = {1, 2, 3, 3, 4};
  for (auto [lo, hi] : ranges) {
    for (int k = 0; k < 5; ++k) {
      uint32_t a = std::max(lo, bounds[k][0]), b = std::min(hi, bounds[k][1]);
      if (a <= b) splitSameLength(a, b, lens[k], out);
    }
  }
  return out;
}

// The constructor does all the work. It numbers the written rules, lowers each into `pendingAlts_`
// while helper rules are appended behind them, then flattens everything into the grammar's tables.
class Lowering {
 public:
  Lowering(Grammar& g, const std::vector<std::pair<std::string, std::vector<Seq>>>& rules) : g_(g) {
    // All names get their numbers before any body is lowered, so forward references resolve.
    for (auto& [name, alts] : rules) {
      if (index_.count(name)) throw GrammarSyntaxError("rule " + name + " is defined twice");
      index_[name] = uint32_t(g_.ruleNames.size());
      g_.ruleNames.push_back(name);
    }
    pendingAlts_.resize(g_.ruleNames.size());
    for (size_t r = 0; r < rules.size(); ++r)
      for (auto& seq : rules[r].second) {
        Alt a = lowerSeq(seq);  // may add helper rules, so index only afterwards
        pendingAlts_[r].push_back(std::move(a));
      }
    // Each alternative becomes a run of elements closed by an `end`, and `ruleAlts` keeps where
    // each run starts. With an empty table, alternatives of 2 and 1 elements start at 0 and 3 and
    // take 5 slots.
    for (auto& alts : pendingAlts_) {
      std::vector<uint32_t> starts;
      for (auto& a : alts) {
        starts.push_back(uint32_t(g_.elems.size()));
        g_.elems.insert(g_.elems.end(), a.begin(), a.end());
        g_.elems.push_back({ElemKind::end, 0});
      }
      g_.ruleAlts.push_back(std::move(starts));
    }
  }

 private:
  using Alt = std::vector<Elem>;

  // Counts what lowering adds, so a grammar whose repetitions multiply is refused before it is
  // built rather than after it has filled the memory.
  void charge(size_t n) {
    used_ += n;
    if (used_ > Grammar::kMaxSize)
      throw GrammarTooLargeError("the grammar is too large: its repetitions unroll to more than " +
                                 std::to_string(Grammar::kMaxSize) + " rules and elements");
  }
  void charge(const std::vector<Alt>& alts) {
    size_t n = 0;
    for (auto& a : alts) n += a.size() + 1;
    charge(n);
  }

  // Keeps `ruleNames` and `pendingAlts_` the same length. It may reallocate `pendingAlts_`, so
  // hold no reference into that vector across a call. Helpers are not entered in `index_`, so
  // references in the text cannot name them.
  uint32_t newRule(const std::string& base) {
    charge(1);
    uint32_t r = uint32_t(g_.ruleNames.size());
    g_.ruleNames.push_back(base + "_" + std::to_string(r));
    pendingAlts_.emplace_back();
    return r;
  }
  uint32_t setIndex(const ByteSet& s) {
    g_.sets.push_back(s);
    return uint32_t(g_.sets.size() - 1);
  }

  // The alternatives an item stands for, without its quantifier.
  std::vector<Alt> itemAlts(const Expr& e) {
    std::vector<Alt> out;
    switch (e.kind) {
      case Expr::literal: {
        Alt a;
        for (unsigned char c : e.bytes) {
          ByteSet s;
          s.set(c);
          a.push_back({ElemKind::bytes, setIndex(s)});
        }
        out.push_back(std::move(a));
        break;
      }
      case Expr::cls: {
        // Single-byte ranges are merged into one set and so one alternative; each longer sequence
        // needs an alternative of its own. `[a-zé]` gives one set for a to z, and the pair C3, A9.
        ByteSet ascii;
        bool anyAscii = false;
        std::vector<ByteSeq> seqs = utf8Sequences(e.ranges);
        std::vector<Alt> multi;
        for (auto& sq : seqs) {
          if (sq.size() == 1) {
            ascii.setRange(sq[0].first, sq[0].second);
            anyAscii = true;
            continue;
          }
          Alt a;
          for (auto [lo, hi] : sq) {
            ByteSet s;
            s.setRange(lo, hi);
            a.push_back({ElemKind::bytes, setIndex(s)});
          }
          multi.push_back(std::move(a));
        }
        if (anyAscii) out.push_back({{ElemKind::bytes, setIndex(ascii)}});
        for (auto& a : multi) out.push_back(std::move(a));
        if (out.empty()) throw GrammarSyntaxError("empty character class");
        break;
      }
      case Expr::ref: {
        auto it = index_.find(e.name);
        if (it == index_.end()) throw GrammarSyntaxError("undefined rule " + e.name);
        out.push_back({{ElemKind::ref, it->second}});
        break;
      }
      case Expr::group:
        for (auto& seq : e.alts) out.push_back(lowerSeq(seq));
        break;
    }
    return out;
  }

  // Appends one copy of an item to `into`. A lone alternative is spliced in place; several need a
  // helper rule, since a sequence cannot hold a choice. Each call makes a new helper, so
  // `("a"|"b"){3}` gets three.
  Elem asElems(std::vector<Alt> alts, Alt& into) {
    charge(alts);
    if (alts.size() == 1) {
      into.insert(into.end(), alts[0].begin(), alts[0].end());
      return {ElemKind::end, 0};
    }
    uint32_t r = newRule("group");
    pendingAlts_[r] = std::move(alts);
    into.push_back({ElemKind::ref, r});
    return into.back();
  }

  // Rule for `item{0,n}` (n = -1: unbounded), built so no two parses share a prefix. Bounded runs
  // are a chain of n rules, each an item followed by the next rule, or nothing; built from the
  // end, without recursion, since n may be large.
  uint32_t optionalRun(const std::vector<Alt>& alts, int n) {
    if (n < 0) {
      // The rule refers to itself after the item, or is empty. If the item can itself be empty, as
      // in `("a"?)*`, that reference is reached without consuming a byte and `checkLeftRecursion`
      // refuses the grammar.
      uint32_t r = newRule("repeat");
      charge(alts);
      for (auto a : alts) {
        a.push_back({ElemKind::ref, r});
        pendingAlts_[r].push_back(std::move(a));
      }
      pendingAlts_[r].push_back({});
      return r;
    }
    if (n == 0) {
      uint32_t r = newRule("repeat");
      pendingAlts_[r].push_back({});
      return r;
    }
    // `inner` is the rule made in the previous pass, and UINT32_MAX means there is none yet. For n
    // = 2 the first pass makes item or nothing, the second makes item followed by the first rule,
    // or nothing; the second is returned.
    uint32_t inner = UINT32_MAX;
    for (int k = 0; k < n; ++k) {
      uint32_t r = newRule("repeat");
      charge(alts);
      for (auto a : alts) {
        if (inner != UINT32_MAX) a.push_back({ElemKind::ref, inner});
        pendingAlts_[r].push_back(std::move(a));
      }
      pendingAlts_[r].push_back({});
      inner = r;
    }
    return inner;
  }

  Alt lowerSeq(const Seq& seq) {
    Alt out;
    for (auto& e : seq) {
      // Lowered once and then copied, so the repetitions of an item share its byte sets.
      std::vector<Alt> alts = itemAlts(*e);
      if (e->minRep == 1 && e->maxRep == 1) {
        asElems(std::move(alts), out);
        continue;
      }
      // The required copies come first, then one reference to a rule for the optional rest:
      // `x{2,5}` becomes x, x and a run of up to 3. `x{0}` adds nothing to the sequence.
      for (int k = 0; k < e->minRep; ++k) asElems(alts, out);
      int rest = e->maxRep < 0 ? -1 : e->maxRep - e->minRep;
      if (rest != 0) out.push_back({ElemKind::ref, optionalRun(alts, rest)});
    }
    return out;
  }

  Grammar& g_;
  std::map<std::string, uint32_t> index_;
  // Indexed by rule number. Bodies wait here because helper rules appear in the middle of lowering
  // a sequence, while a flattened alternative must be contiguous.
  std::vector<std::vector<Alt>> pendingAlts_;
  size_t used_ = 0;
};

// Refuses rules that can reach themselves without consuming a byte; the matcher expands rule
// references eagerly and would not terminate on them.
void checkLeftRecursion(const Grammar& g) {
  size_t n = g.ruleAlts.size();
  std::vector<char> nullable(n, 0);
  auto altNullable = [&](uint32_t p) {
    for (; g.elems[p].kind != ElemKind::end; ++p)
      if (g.elems[p].kind == ElemKind::bytes || !nullable[g.elems[p].arg]) return false;
    return true;
  };
  // Repeats until nothing changes, because a rule can become nullable through one with a higher
  // number that was looked at later in the pass.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t r = 0; r < n; ++r)
      if (!nullable[r])
        for (uint32_t a : g.ruleAlts[r])
          if (altNullable(a)) {
            nullable[r] = 1;
            changed = true;
            break;
          }
  }
  // An edge leads to each rule that can be entered before a byte is consumed. For `a b "x"` that
  // is `a`, and also `b` if `a` can be empty.
  std::vector<std::vector<uint32_t>> edges(n);
  for (size_t r = 0; r < n; ++r)
    for (uint32_t p : g.ruleAlts[r])
      for (; g.elems[p].kind == ElemKind::ref; ++p) {
        edges[r].push_back(g.elems[p].arg);
        if (!nullable[g.elems[p].arg]) break;
      }
  // Depth-first search with an explicit stack: chains of helper rules can be long.
  std::vector<int> color(n, 0);
  // Colours: 0 is unvisited, 1 is on the stack, 2 is finished. An edge to a rule of colour 1
  // closes a cycle.
  std::vector<std::pair<uint32_t, size_t>> stack;  // rule, next edge
  for (uint32_t start = 0; start < n; ++start) {
    if (color[start] != 0) continue;
    color[start] = 1;
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
      auto& [r, next] = stack.back();
      if (next == edges[r].size()) {
        color[r] = 2;
        stack.pop_back();
        continue;
      }
      // Copies the target and advances `next` before the push below, which may reallocate the
      // stack and leave `r` and `next` dangling.
      uint32_t t = edges[r][next++];
      if (color[t] == 1) throw GrammarSyntaxError("left recursion through rule " + g.ruleNames[t]);
      if (color[t] == 0) {
        color[t] = 1;
        stack.emplace_back(t, 0);
      }
    }
  }
}

}  // namespace

Grammar Grammar::fromEBNF(std::string_view text, std::string_view rootRule) {
  if (rootRule.empty()) rootRule = "root";
  Grammar g;
  g.text_ = std::string(text);
  auto rules = Parser(text).parse();
  Lowering(g, rules);
  auto it = std::find(g.ruleNames.begin(), g.ruleNames.end(), rootRule);
  if (it == g.ruleNames.end()) throw GrammarSyntaxError("root rule " + std::string(rootRule) + " is not defined");
  g.root = uint32_t(it - g.ruleNames.begin());
  // Runs after lowering so that helper rules are covered, and looks at all rules, including ones
  // the root does not reach.
  checkLeftRecursion(g);
  return g;
}

}  // namespace grammar
