// Helpers of the text-model tests: a scratch folder, a tokenizer read from a
// tokenizer.json written by the test (its chat template rendered by the
// template engine), and a loader for it.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>

#include <arrays/Arrays.hpp>
#include "support/TempDirectory.hpp"

#include <conc/Executor.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>
#include <jinja/Template.hpp>
#include <tokenizers/Tokenizer.hpp>
#include <tokenizers/TokenizerError.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace LMTextTesting {

// Lets an ordinary synchronous test use a coroutine: the task is spawned on the global executor,
// and the caller gets its result through the handle.
template <class T>
T run(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

class ScratchFolder : public TestSupport::TempDirectory {
 public:
  void write(const std::string& name, const std::string& text) const {
    // Binary mode keeps line endings exactly as given. The stream is a temporary, so the file is
    // flushed and closed when the statement ends, before a test goes on to read it.
    std::ofstream(path() / name, std::ios::binary) << text;
  }
};

// A word-level vocabulary with "<s>" added in front of every encoding.
inline std::string tinyTokenizerJSON() {
  // No vocabulary entry carries the "##" prefix, so a word must match an entry whole or it becomes
  // "<unk>". With special tokens "hello world" encodes to 0, 3, 4, while "helloworld" gives 0, 2.
  // Splitting on whitespace alone keeps the colon attached in "user:", as its entry requires.
  return R"({
  "added_tokens": [
    {"id":0,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":1,"content":"</s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
  "pre_tokenizer": {"type":"WhitespaceSplit"},
  "post_processor": {"type":"TemplateProcessing",
    "single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}}],
    "pair":[],"special_tokens":{"<s>":{"id":"<s>","ids":[0],"tokens":["<s>"]}}},
  "decoder": {"type":"WordPiece","prefix":"##","cleanup":false},
  "model": {"type":"WordPiece","unk_token":"<unk>","vocab":{"<s>":0,"</s>":1,"<unk>":2,
    "hello":3,"world":4,"system:":5,"user:":6,"tool:":7,"be":8,"brief":9,"think":10,"on":11,"off":12,"weather":13}}
})";
}

// Adapts the tokenizers library to the LMCommon interface, converting ids and errors between the
// two. The using declarations keep the base class's other overloads callable, since the overrides
// below would otherwise hide them.
class FolderTokenizer : public LMCommon::Tokenizer {
 public:
  using LMCommon::Tokenizer::applyChatTemplate;
  using LMCommon::Tokenizer::decode;
  using LMCommon::Tokenizer::encode;

  explicit FolderTokenizer(const std::filesystem::path& folder)
      : tokenizer_(tokenizers::Tokenizer::fromFolder(folder)) {}

  std::vector<LMCommon::TokenID> encode(const std::string& text, bool addSpecialTokens) const override {
    return widen(tokenizer_.encode(text, addSpecialTokens));
  }
  std::string decode(const std::vector<LMCommon::TokenID>& ids, bool skipSpecialTokens) const override {
    // The library takes int ids, so each id is narrowed on the way in and must fit an int.
    return tokenizer_.decode(std::vector<int>(ids.begin(), ids.end()), skipSpecialTokens);
  }
  std::optional<LMCommon::TokenID> convertTokenToId(const std::string& token) const override {
    auto id = tokenizer_.tokenToId(token);
    // Both arms of the conditional need a common type, hence the explicit optional around the
    // converted id.
    return id ? std::optional<LMCommon::TokenID>(*id) : std::nullopt;
  }
  std::optional<std::string> convertIdToToken(LMCommon::TokenID id) const override {
    return tokenizer_.idToToken(static_cast<int>(id));
  }
  std::optional<std::string> bosToken() const override { return tokenizer_.bosToken(); }
  std::optional<std::string> eosToken() const override { return tokenizer_.eosToken(); }
  std::optional<std::string> unknownToken() const override { return tokenizer_.unknownToken(); }
  std::vector<LMCommon::TokenID> applyChatTemplate(const LMCommon::PlainValue& messages,
                                                   const std::optional<LMCommon::PlainValue>& tools,
                                                   const std::optional<LMCommon::PlainValue>& context) const override {
    try {
      // The tokenizer gets a callback for rendering, so the jinja engine turns the template source
      // and values into the text.
      return widen(tokenizer_.applyChatTemplate(messages, tools, context,
                                                [](const std::string& source, const nlohmann::ordered_json& values) {
                                                  return jinja::Template(source).render(values);
                                                }));
    } catch (const tokenizers::TokenizerError& error) {
      // Only a missing template is translated, so callers can catch it as an LMCommon error
      // without knowing the library's own type.
      if (error.kind() == tokenizers::TokenizerError::Kind::MissingChatTemplate)
        throw LMCommon::TokenizerError::missingChatTemplate();
      // A bare throw passes the other kinds on with their original type and message.
      throw;
    }
  }

 private:
  static std::vector<LMCommon::TokenID> widen(const std::vector<int>& ids) { return {ids.begin(), ids.end()}; }
  tokenizers::Tokenizer tokenizer_;
};

// Builds a new tokenizer for each load and shares none between calls, so the counter tells a test
// how often loading really ran.
class FolderTokenizerLoader : public LMCommon::TokenizerLoader {
 public:
  // Mutable because load() is const, and atomic because loads may run on executor threads. The
  // count rises before the tokenizer is built, so a load that fails in construction is counted
  // too.
  mutable std::atomic<int> loads{0};
  conc::Task<std::shared_ptr<LMCommon::Tokenizer>> load(std::filesystem::path directory) const override {
    ++loads;
    co_return std::make_shared<FolderTokenizer>(directory);
  }
};

// Reads the array as 32-bit integers and returns them as 64-bit ones, ready to compare with an
// expected vector.
inline std::vector<std::int64_t> ids(const arrays::Array& tokens) {
  std::vector<std::int64_t> out;
  for (auto v : tokens.toVector<std::int32_t>()) out.push_back(v);
  return out;
}

}  // namespace LMTextTesting
