/*
 * Learns a small BPE vocabulary from a fixed corpus and renders it as the JSON texts and Jinja
 * templates that Hugging Face style loaders read. Byte symbols feed the corpus split, the pieces
 * feed the merge loop, and the result sits in one function-local static that sizes, ids and JSON
 * are all derived from. Ids are positions: bytes take 0 to 255, merges follow from 256, and
 * special tokens come after the last merge. Callers need no setup order, since the first use
 * builds the vocabulary.
 */
#include <tinymodel/TinyTokenizer.hpp>

#include <jsontext/Parse.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tinymodel {

namespace {

// The text the merges are learned from; changing it changes every folder.
constexpr const char* corpus =
    "hello world. the user says hello to the assistant and the assistant says hello back. "
    "how are you today? i am fine, thank you. the weather is nice and the sun is out. "
    "be brief and think about the answer before you say it. the system tells the assistant "
    "what to do, and the user asks questions about the weather, the world and the answer.";

// An upper bound: learning stops earlier once no pair repeats, so ids are computed from the token
// list and not from this number.
constexpr int mergeCount = 48;

// The order here fixes the ids, because idOf() adds the index to the vocabulary size. Reordering
// or inserting entries renumbers tokens.
const std::array<const char*, 5> specialTokens = {TinyTokenizer::bosToken, TinyTokenizer::endOfTextToken,
                                                  TinyTokenizer::startHeaderToken, TinyTokenizer::endHeaderToken,
                                                  TinyTokenizer::endOfTurnToken};

// Handles one- and two-byte encodings only, so the code point must stay below 0x800. byteSymbols()
// needs at most 323. For example, 288 (0x120) becomes the bytes 0xC4 0xA0.
std::string utf8(unsigned codePoint) {
  std::string out;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

// The printable stand-in of every byte used by byte-level BPE vocabularies.
std::array<std::string, 256> byteSymbols() {
  std::array<std::string, 256> symbols;
  unsigned next = 256;
  for (unsigned b = 0; b < 256; ++b) {
    // Bytes outside these ranges take the next code point from 256 upwards, in byte order. The
    // space, byte 32, is the 33rd such byte and becomes 288. No symbol therefore contains a real
    // space, which keeps the "left right" merge strings unambiguous.
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    symbols[b] = utf8(printable ? b : next++);
  }
  return symbols;
}

// Pieces as the byte-level pre-tokenizer cuts them: an optional leading
// space with a run of letters, or one other character.
std::vector<std::vector<std::string>> corpusPieces(const std::array<std::string, 256>& symbols) {
  std::vector<std::vector<std::string>> pieces;
  const std::string text = corpus;
  std::size_t i = 0;
  while (i < text.size()) {
    std::vector<std::string> piece;
    std::size_t j = i;
    // The space is taken along only when a letter follows, so " world." is cut into " world" and
    // ".". The cast keeps std::isalpha defined for negative char values.
    if (text[j] == ' ' && j + 1 < text.size() && std::isalpha(static_cast<unsigned char>(text[j + 1]))) ++j;
    if (std::isalpha(static_cast<unsigned char>(text[j]))) {
      while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
    } else {
      j = i + 1;
    }
    // Each byte becomes its own symbol, so a one-character piece holds no pair and adds nothing to
    // the merge counts.
    for (std::size_t k = i; k < j; ++k) piece.push_back(symbols[static_cast<unsigned char>(text[k])]);
    pieces.push_back(std::move(piece));
    i = j;
  }
  return pieces;
}

struct Vocabulary {
  std::vector<std::string> tokens;  // by id, bytes and merges
  std::vector<std::string> merges;  // "left right"
};

const Vocabulary& vocabulary() {
  // Built once, on the first call, and thread-safe as a static local. Later callers share the same
  // constant object.
  static const Vocabulary vocabulary = [] {
    Vocabulary v;
    const auto symbols = byteSymbols();
    for (const auto& s : symbols) v.tokens.push_back(s);
    auto pieces = corpusPieces(symbols);
    for (int m = 0; m < mergeCount; ++m) {
      std::map<std::pair<std::string, std::string>, int> counts;
      for (const auto& piece : pieces)
        for (std::size_t k = 0; k + 1 < piece.size(); ++k) ++counts[{piece[k], piece[k + 1]}];
      // The most frequent pair; among equals the first in key order.
      const std::pair<std::string, std::string>* best = nullptr;
      // Starting at 1 means a pair must occur at least twice to be merged. The strict comparison
      // below, over a sorted map, keeps the result the same on every run.
      int bestCount = 1;
      for (const auto& [pair, count] : counts)
        if (count > bestCount) best = &pair, bestCount = count;
      if (!best) break;
      // Copies the strings, as the pieces they were counted from are rewritten below.
      const auto [left, right] = *best;
      v.merges.push_back(left + " " + right);
      // Pushed in step with the merge, so merge number m, counted from 0, yields the token with id
      // 256 + m.
      v.tokens.push_back(left + right);
      for (auto& piece : pieces) {
        std::vector<std::string> merged;
        for (std::size_t k = 0; k < piece.size(); ++k) {
          // Replaces matches from left to right without overlap. With the pair (l, l), "h e l l o"
          // becomes "h e ll o", and a run "l l l" becomes "ll l". The extra ++k skips the right
          // half just consumed.
          if (k + 1 < piece.size() && piece[k] == left && piece[k + 1] == right) {
            merged.push_back(left + right);
            ++k;
          } else {
            merged.push_back(piece[k]);
          }
        }
        piece = std::move(merged);
      }
    }
    return v;
  }();
  return vocabulary;
}

}  // namespace

int TinyTokenizer::size() { return static_cast<int>(vocabulary().tokens.size() + specialTokens.size()); }

// With all 48 merges learned the vocabulary holds 304 tokens, so the first special token gets id
// 304 and the fifth 308. Any other text throws.
int TinyTokenizer::idOf(const std::string& specialToken) {
  for (std::size_t i = 0; i < specialTokens.size(); ++i)
    if (specialToken == specialTokens[i]) return static_cast<int>(vocabulary().tokens.size() + i);
  throw std::invalid_argument("not a special token of the tiny tokenizer: " + specialToken);
}

namespace {

nlohmann::ordered_json tinySpecialToken(const std::string& content, std::int64_t id) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

}  // namespace

// Reparses the base JSON and appends to its added_tokens, leaving the model vocabulary as it is.
// Ids are written as given, so callers must choose unused ones; size() does not count these
// extras.
std::string TinyTokenizer::tokenizerJSON(const std::vector<std::pair<std::string, std::int64_t>>& extraSpecialTokens) {
  auto json = jsontext::parseOrdered(tokenizerJSON());
  for (const auto& [content, id] : extraSpecialTokens) json["added_tokens"].push_back(tinySpecialToken(content, id));
  return json.dump(1);
}

std::string TinyTokenizer::tokenizerJSON() {
  using nlohmann::ordered_json;
  const Vocabulary& v = vocabulary();
  ordered_json added = ordered_json::array();
  for (const char* token : specialTokens) added.push_back(tinySpecialToken(token, idOf(token)));
  ordered_json vocab = ordered_json::object();
  // Special tokens are left out of this map and appear only in added_tokens, with ids that
  // continue after it.
  for (std::size_t id = 0; id < v.tokens.size(); ++id) vocab[v.tokens[id]] = id;
  ordered_json json = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", v.merges}}}};
  return json.dump(1);
}

// The filter binds tighter than +, so trim applies to the content alone: a user message "hi " ends
// as "hi<|eot_id|>". The doubled backslashes leave \n for Jinja to turn into a newline. The
// markers are spelled out here and must match the header's constants.
std::string TinyTokenizer::chatTemplate() {
  return "{{- bos_token }}"
         "{%- for message in messages %}"
         "{{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' + message['content'] | trim + "
         "'<|eot_id|>' }}"
         "{%- endfor %}"
         "{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{%- endif %}";
}

// Unlike chatTemplate(), this writes no bos_token and does not trim contents. Both arguments land
// between single quotes, so the caller must escape quotes and backslashes in them. Parts of
// another type produce no output.
std::string TinyTokenizer::pictureChatTemplate(const std::string& picture, const std::string& afterAssistantHeader) {
  return "{%- for message in messages %}"
         "{{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\\n\\n' }}"
         "{%- if message['content'] is string %}{{- message['content'] }}"
         "{%- else %}{%- for part in message['content'] %}"
         "{%- if part['type'] == 'image' %}{{- '" +
         picture +
         "' }}"
         "{%- elif part['type'] == 'text' %}{{- part['text'] }}{%- endif %}"
         "{%- endfor %}{%- endif %}{{- '<|eot_id|>' }}{%- endfor %}"
         "{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n" +
         afterAssistantHeader + "' }}{%- endif %}";
}

std::string TinyTokenizer::tokenizerConfigJSON() {
  // The end-of-turn token serves as eos because each templated message closes with it.
  // add_bos_token is false while chatTemplate() itself emits bos_token.
  nlohmann::ordered_json json = {{"add_bos_token", false},      {"bos_token", bosToken},
                                 {"eos_token", endOfTurnToken}, {"chat_template", chatTemplate()},
                                 {"model_max_length", 2048},    {"tokenizer_class", "PreTrainedTokenizerFast"}};
  return json.dump(1);
}

}  // namespace tinymodel
