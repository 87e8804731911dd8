// JSON output for chat requests: the model's vocabulary prepared once for the
// grammar engine (JSONGrammar, kept in the backend's GrammarCache), one
// constraint per request (buildJSONGrammar), and the logit processor that
// masks every token the grammar does not allow.
#pragma once

#include <MLXGuidedGeneration/GrammarConstraint.hpp>
#include <MLXGuidedGeneration/GrammarTokenizer.hpp>
#include <MLXGuidedGeneration/TokenizerVocabExtractor.hpp>

#include <MLXHelperCore/ChatCompletionRequest.hpp>

#include <LMCommon/generation/LogitProcessor.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>
#include <LMCommon/models/ModelContainer.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <conc/Task.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace MLXHelperEngine {

class JSONGrammar {
 public:
  // Stop ids from the configuration's eosTokenIds, its extraEOSTokens that
  // the tokenizer knows and the tokenizer's own end-of-sequence token. The
  // grammar's end-of-sequence id is the tokenizer's, else the smallest stop
  // id. Throws RequestError when there is no stop id at all, GrammarError
  // when the engine refuses the vocabulary.
  static std::shared_ptr<const JSONGrammar> make(const LMCommon::Tokenizer& tokenizer,
                                                 const LMCommon::ModelConfiguration& configuration);

  // `stopTokenIDs` gets `eosTokenID` added.
  JSONGrammar(const std::vector<std::string>& vocab, MLXGuidedGeneration::VocabType type, std::int32_t eosTokenID,
              std::set<std::int32_t> stopTokenIDs);

  const std::shared_ptr<const MLXGuidedGeneration::GrammarTokenizer>& tokenizer() const { return tokenizer_; }
  const std::set<std::int32_t>& stopTokenIDs() const { return stopTokenIDs_; }
  std::int32_t grammarEOS() const { return grammarEOS_; }

 private:
  std::shared_ptr<const MLXGuidedGeneration::GrammarTokenizer> tokenizer_;
  std::set<std::int32_t> stopTokenIDs_;
  std::int32_t grammarEOS_ = 0;
};

// The model's JSONGrammar, built on first use outside the lock. A failed
// build stores nothing, so the next request tries again.
class GrammarCache {
 public:
  conc::Task<std::shared_ptr<const JSONGrammar>> get(LMCommon::ModelContainer& container);

 private:
  std::mutex lock_;
  std::shared_ptr<const JSONGrammar> cached_;
};

// A fresh constraint for the response format: none for an absent format or
// "text"; the built-in JSON grammar for json_object; the schema for
// json_schema. Throws RequestError (invalid) with the reason.
std::shared_ptr<MLXGuidedGeneration::GrammarConstraint> buildJSONGrammar(
    const std::optional<MLXHelperCore::ResponseFormat>& format, const JSONGrammar& grammar);

// Sets the logits of every token the constraint does not allow to minus
// infinity and feeds each sampled token to the constraint. Stop tokens stay
// closed until the grammar may end, so a reply never stops inside an
// unfinished value.
class GrammarLogitProcessor : public LMCommon::LogitProcessor {
 public:
  GrammarLogitProcessor(std::shared_ptr<MLXGuidedGeneration::GrammarConstraint> constraint, std::int32_t grammarEOS,
                        std::set<std::int32_t> stopTokenIDs);

  void prompt(const arrays::Array&) override {}
  arrays::Array process(const arrays::Array& logits) const override;
  void didSample(const arrays::Array& token) override;
  // The engine cannot fork a matcher, so a copy then shares the constraint.
  std::unique_ptr<LMCommon::LogitProcessor> copy() const override;

  const std::shared_ptr<MLXGuidedGeneration::GrammarConstraint>& constraint() const { return constraint_; }

 private:
  std::shared_ptr<MLXGuidedGeneration::GrammarConstraint> constraint_;
  std::int32_t grammarEOS_;
  std::set<std::int32_t> stopTokenIDs_;
};

}  // namespace MLXHelperEngine
