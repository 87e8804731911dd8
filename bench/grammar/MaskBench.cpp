// Mask-filling time over a synthetic 150k-token vocabulary shaped like a byte-level BPE one:
// every single byte, words with and without a leading space, digit runs, punctuation clusters,
// JSON-ish pieces and multi-byte UTF-8 text. "Cold" builds a fresh compiled grammar each time, so
// every mask walks the token trie; "Warm" reuses the per-state cache as a generation would.
#include "grammar/GrammarMatcher.hpp"
#include "grammar/JSONSchemaConverter.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <set>

using namespace grammar;

namespace {

// Built once, in the static's initialiser, and shared by all the benchmarks, which fetch it before
// their timed loops. The fixed seed makes the vocabulary repeatable.
std::shared_ptr<const TokenizerInfo> syntheticVocab() {
  static auto tok = [] {
    std::mt19937 rng(7);
    std::set<std::string> seen;
    std::vector<std::string> v;
    auto add = [&](std::string s) {
      if (!s.empty() && seen.insert(s).second) v.push_back(std::move(s));
    };
    // Comes first so that the id of each one-byte token equals its byte value, which `at` relies
    // on. The zero byte makes a non-empty string and gets id 0.
    for (int b = 0; b < 256; ++b) add(std::string(1, char(b)));
    const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
    const char* punct[] = {"\"",   "\",", "\":", "{\"", "\"}", "},",  "],",   "[",  "]",    "{",  "}",
                           ",",    ":",   "(",   ")",   ".",   "\n",  "\n\n", "  ", "    ", "\t", "\\n",
                           "\\\"", "://", "==",  "->",  "...", "');", "\");", "</", "/>"};
    const char* cjk[] = {"日", "本", "語", "中", "文", "字", "é", "ü", "ß", "ñ", "я", "д", "λ", "→", "—"};
    std::uniform_int_distribution<int> len(2, 9), pick(0, 25), coin(0, 9);
    // Counts distinct tokens only, since `add` drops repeats. The other four kinds can form fewer
    // than 14,000 different strings between them, so words make up most of the vocabulary.
    while (v.size() < 150000) {
      int kind = coin(rng);
      std::string s;
      if (kind < 6) {
        if (coin(rng) < 6) s.push_back(' ');
        int n = len(rng);
        // The smaller of two picks favours the front of `letters`: 'e' has a chance of 51 in 676,
        // 'z' only 1 in 676.
        for (int i = 0; i < n; ++i) s += letters[size_t(std::min(pick(rng), pick(rng)))];
        if (coin(rng) == 0) s[s.size() > 1 ? 1 : 0] = char(std::toupper(s.back()));
      } else if (kind == 6) {
        int n = 1 + coin(rng) % 4;
        for (int i = 0; i < n; ++i) s += char('0' + coin(rng));
      } else if (kind == 7) {
        s.append(punct[size_t(pick(rng)) % std::size(punct)]).append(punct[size_t(pick(rng)) % std::size(punct)]);
      } else if (kind == 8) {
        if (coin(rng) < 5) s.push_back(' ');
        s.append(cjk[size_t(pick(rng)) % std::size(cjk)]).append(cjk[size_t(pick(rng)) % std::size(cjk)]);
      } else {
        s.push_back('"');
        s.push_back(letters[size_t(pick(rng))]);
        s.push_back(letters[size_t(pick(rng))]);
        s.push_back('"');
      }
      add(std::move(s));
    }
    v.push_back("<|endoftext|>");
    // The loop stops at exactly 150,000 tokens, so the stop token gets id 150,000.
    int32_t stop = int32_t(v.size() - 1);
    return std::make_shared<const TokenizerInfo>(v, VocabType::raw, std::vector<int32_t>{stop});
  }();
  return tok;
}

const char* const kSchema =
    R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"},"tags":{"type":"array","items":{"type":"string"}}},"required":["name","age","tags"]})";

struct Point {
  const char* label;
  bool schema;
  const char* prefix;
};
// The benchmark argument indexes this table. Each prefix must be valid so far under its own
// grammar, or `at` throws.
const Point kPoints[] = {
    {"json_start", false, ""},
    {"json_in_string", false, "{\"key\": \"some text"},
    {"json_after_colon", false, "{\"key\":"},
    {"json_in_number", false, "[12"},
    {"json_nested_string", false, "[{\"a\": [{\"b\": \"x"},
    {"schema_key", true, "{"},
    {"schema_in_string", true, "{\"name\": \"Al"},
    {"schema_array", true, "{\"name\": \"A\", \"age\": 3, \"tags\": ["},
};

// Replays the prefix one byte at a time, using each byte as a token id. The cast to unsigned keeps
// bytes from 0x80 up from becoming negative ids.
GrammarMatcher at(const std::shared_ptr<const CompiledGrammar>& g, const char* prefix) {
  GrammarMatcher m(g);
  for (const char* p = prefix; *p; ++p)
    if (!m.acceptToken(static_cast<unsigned char>(*p))) throw std::logic_error("bad prefix");
  return m;
}

void maskBench(benchmark::State& state, bool cold) {
  const Point& pt = kPoints[state.range(0)];
  auto tok = syntheticVocab();
  GrammarCompiler compiler(tok);
  Grammar g = Grammar::fromEBNF(pt.schema ? jsonSchemaToEBNF(kSchema) : builtinJSONGrammar());
  auto warm = compiler.compile(g);
  std::vector<int32_t> words(size_t(bitmaskSize(tok->vocabSize())));
  size_t allowed = 0;
  for (auto _ : state) {
    if (cold) {
      // Compiling and replaying the prefix are left out of the cold time. The warm branch builds
      // its matcher with the clock running, so its time includes the replay.
      state.PauseTiming();
      auto fresh = compiler.compile(g);
      GrammarMatcher m = at(fresh, pt.prefix);
      state.ResumeTiming();
      m.fillNextTokenBitmask(words.data(), words.size(), tok->vocabSize());
    } else {
      GrammarMatcher m = at(warm, pt.prefix);
      m.fillNextTokenBitmask(words.data(), words.size(), tok->vocabSize());
    }
    benchmark::DoNotOptimize(words.data());
  }
  // Counts the set bits of the last mask filled, so the label shows how selective each point is. A
  // word of 0b1011 adds 3.
  for (int32_t w : words) allowed += size_t(__builtin_popcount(uint32_t(w)));
  std::string label = pt.label;
  label.append(" allowed=").append(std::to_string(allowed));
  state.SetLabel(label);
}

}  // namespace

// DenseRange includes both ends, hence the minus one: eight points give arguments 0 to 7.
BENCHMARK_CAPTURE(maskBench, cold, true)->DenseRange(0, std::size(kPoints) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(maskBench, warm, false)->DenseRange(0, std::size(kPoints) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
