/*
 * Builds the token ids a reranking model reads, in four prompt layouts. The three pair processors
 * encode the variable text apart from the fixed template tokens, cut that text when it exceeds the
 * limit, and only then join the parts, so truncation leaves the template whole. The listwise
 * processor writes its markers into the prompt text itself, encodes everything at once and checks
 * afterwards that the markers came through. Without a limit no length check runs, and under the
 * error policy an oversized input throws instead of being cut.
 */
#include <LMCommon/rerank/RerankerInputProcessor.hpp>

#include <LMCommon/text/GraphemeClusters.hpp>
#include <LMCommon/rerank/RerankerError.hpp>

#include <algorithm>

namespace LMCommon {

TokenID resolveSpecialTokenID(const std::string& token, const Tokenizer& tokenizer) {
  if (auto id = tokenizer.convertTokenToId(token)) return *id;
  const auto ids = tokenizer.encode(token, false);
  // Several ids mean the tokenizer split the text into ordinary pieces, and no ids leave nothing
  // to place, so neither result can stand for one special token.
  if (ids.size() == 1) return ids[0];
  throw RerankerError::missingSpecialToken(token);
}

namespace {

using Tokens = std::vector<std::int64_t>;

Tokens encoded(const Tokenizer& tokenizer, const std::string& text) { return tokenizer.encode(text, false); }

std::int64_t length(const Tokens& tokens) { return static_cast<std::int64_t>(tokens.size()); }

void append(Tokens& to, const Tokens& from) { to.insert(to.end(), from.begin(), from.end()); }

// Query and document of a sentence pair, fitted to a limit around a
// template of `templateTokens` special tokens.
void fitPair(Tokens& q, Tokens& d, std::optional<std::int64_t> maxInputTokens, RerankTruncationPolicy truncation,
             std::int64_t templateTokens) {
  if (!maxInputTokens) return;
  // With a limit of 10 and 4 template tokens the texts share 6. A limit of 4 leaves 0 and throws
  // under either policy, even when both texts are empty.
  const std::int64_t budget = *maxInputTokens - templateTokens;
  if (budget < 1) throw RerankerError::tokenLimitTooSmall(*maxInputTokens, templateTokens);
  const std::int64_t total = length(q) + length(d);
  if (total <= budget) return;
  // The reported length counts the template tokens too, so that it can be compared directly with
  // the limit.
  if (truncation == RerankTruncationPolicy::error)
    throw RerankerError::inputTooLong(total + templateTokens, *maxInputTokens);
  // Longest first, one token at a time; a tie shortens the document.
  for (std::int64_t excess = total - budget; excess > 0; --excess) {
    // With 3 query tokens, 5 document tokens and a budget of 5, the document shrinks to 4, 3 and
    // then 2 while the query keeps its 3. The query loses a token only when it is the longer one
    // or the document is empty. It can't be empty at that point, because the two together still
    // exceed a budget of at least 1.
    if (!d.empty() && d.size() >= q.size())
      d.pop_back();
    else
      q.pop_back();
  }
}

void removeAll(std::string& text, const std::string& piece) {
  // An empty piece is found at every position and erasing it removes nothing, so the loop below
  // would never end.
  if (piece.empty()) return;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
    text.erase(at, piece.size());
}

// The first `count` user-perceived characters of `text`.
std::string firstCharacters(const std::string& text, std::int64_t count) {
  // There is one boundary more than there are characters, and the boundary at index `count` is the
  // byte offset where the kept text ends. Cutting there keeps a multi-byte character or a combined
  // sequence in one piece.
  const auto boundaries = graphemeClusterBoundaries(text);
  const auto characters = static_cast<std::int64_t>(boundaries.size()) - 1;
  if (count >= characters) return text;
  return text.substr(0, boundaries[static_cast<std::size_t>(count)]);
}

}  // namespace

RerankerInput Qwen3RerankerInputProcessor::makeInput(const std::string& query, const std::string& document,
                                                     const Tokenizer& tokenizer,
                                                     std::optional<std::int64_t> maxInputTokens,
                                                     RerankTruncationPolicy truncation) const {
  const Tokens prefix = encoded(tokenizer,
                                "<|im_start|>system\nJudge whether the Document meets the requirements based on the "
                                "Query and the Instruct provided. Note that the answer can only be \"yes\" or "
                                "\"no\".<|im_end|>\n<|im_start|>user\n");
  // Encoded apart from the prefix and suffix, so that the cut below can shorten this part alone
  // and the closing assistant turn stays in place.
  Tokens body = encoded(tokenizer, "<Instruct>: " + instruction + "\n<Query>: " + query + "\n<Document>: " + document);
  const Tokens suffix = encoded(tokenizer, "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  if (maxInputTokens) {
    const std::int64_t fixed = length(prefix) + length(suffix);
    const std::int64_t total = fixed + length(body);
    if (total > *maxInputTokens) {
      // The policy is tested before the too-small check, the reverse of fitPair: under the error
      // policy a limit smaller than the template is reported as an input that is too long.
      if (truncation == RerankTruncationPolicy::error) throw RerankerError::inputTooLong(total, *maxInputTokens);
      const std::int64_t keep = *maxInputTokens - fixed;
      if (keep <= 0) throw RerankerError::tokenLimitTooSmall(*maxInputTokens, fixed);
      // This can only shrink the body, since the total exceeded the limit. With a limit of 100, 60
      // fixed tokens and a body of 70, the first 40 stay. The document stands last and is lost
      // first; the query is touched only once the document is gone.
      body.resize(static_cast<std::size_t>(keep));
    }
  }
  RerankerInput input;
  input.tokenIds = prefix;
  append(input.tokenIds, body);
  append(input.tokenIds, suffix);
  return input;
}

RerankerInput XLMRobertaRerankerInputProcessor::makeInput(const std::string& query, const std::string& document,
                                                          const Tokenizer& tokenizer,
                                                          std::optional<std::int64_t> maxInputTokens,
                                                          RerankTruncationPolicy truncation) const {
  const TokenID bos = resolveSpecialTokenID(bosToken, tokenizer);
  const TokenID eos = resolveSpecialTokenID(eosToken, tokenizer);
  Tokens q = encoded(tokenizer, query), d = encoded(tokenizer, document);
  // The 4 counts the tokens placed below: one bos and three eos. It must change together with the
  // layout, or the result could exceed the limit.
  fitPair(q, d, maxInputTokens, truncation, 4);
  RerankerInput input;
  input.tokenIds = {bos};
  append(input.tokenIds, q);
  append(input.tokenIds, {eos, eos});
  append(input.tokenIds, d);
  input.tokenIds.push_back(eos);
  input.tokenTypeIds = Tokens(input.tokenIds.size(), 0);
  return input;
}

RerankerInput BERTRerankerInputProcessor::makeInput(const std::string& query, const std::string& document,
                                                    const Tokenizer& tokenizer,
                                                    std::optional<std::int64_t> maxInputTokens,
                                                    RerankTruncationPolicy truncation) const {
  const TokenID cls = resolveSpecialTokenID(clsToken, tokenizer);
  const TokenID sep = resolveSpecialTokenID(sepToken, tokenizer);
  Tokens q = encoded(tokenizer, query), d = encoded(tokenizer, document);
  // The 3 stands for the cls token and the two sep tokens placed below.
  fitPair(q, d, maxInputTokens, truncation, 3);
  RerankerInput input;
  input.tokenIds = {cls};
  append(input.tokenIds, q);
  input.tokenIds.push_back(sep);
  append(input.tokenIds, d);
  input.tokenIds.push_back(sep);
  // Type 0 covers cls, the query and the first sep; type 1 covers the document and the last sep.
  // For 3 query and 4 document tokens that is 5 zeros and 5 ones, matching the 10 token ids.
  Tokens types(q.size() + 2, 0);
  // Growing a vector with resize gives the value 1 to the new elements only, so the zeros already
  // there remain.
  types.resize(types.size() + d.size() + 1, 1);
  input.tokenTypeIds = std::move(types);
  return input;
}

// The query appears twice, first plainly in the ranking request and again at the end with its
// marker. Passages are numbered from 0 in the order given, and each carries one document marker,
// which is what makeInput counts. The texts are inserted as they are, so the caller cleans them
// first.
std::string JinaRerankerInputProcessor::buildListwisePrompt(const std::string& query,
                                                            const std::vector<std::string>& documents) const {
  std::string prompt =
      "<|im_start|>system\nYou are a search relevance expert who can determine a ranking of the passages based on how "
      "relevant they are to the query. If the query is a question, how relevant a passage is depends on how well it "
      "answers the question. If not, try to analyze the intent of the query and assess how well each passage "
      "satisfies the intent. If an instruction is provided, you should follow the instruction when determining the "
      "ranking.<|im_end|>\n<|im_start|>user\nI will provide you with " +
      std::to_string(documents.size()) +
      " passages, each indicated by a numerical identifier. Rank the passages based on their relevance to query: " +
      query + "\n";
  if (instruction) prompt += "<instruct>\n" + *instruction + "\n</instruct>\n";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i) prompt += "\n";
    prompt += "<passage id=\"" + std::to_string(i) + "\">\n" + documents[i] + documentEmbedToken + "\n</passage>";
  }
  prompt +=
      "\n<query>\n" + query + queryEmbedToken + "\n</query><|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  return prompt;
}

RerankerInput JinaRerankerInputProcessor::makeInput(const std::string& query, const std::vector<std::string>& documents,
                                                    const Tokenizer& tokenizer,
                                                    std::optional<std::int64_t> maxInputTokens,
                                                    RerankTruncationPolicy truncation) const {
  const TokenID queryMarker = resolveSpecialTokenID(queryEmbedToken, tokenizer);
  const TokenID documentMarker = resolveSpecialTokenID(documentEmbedToken, tokenizer);
  // Marker text inside the query or a document would add to the count checked at the end, so it is
  // removed before the prompt is built.
  auto clean = [&](std::string text) {
    removeAll(text, queryEmbedToken);
    removeAll(text, documentEmbedToken);
    return text;
  };
  const std::string cleanQuery = clean(query);
  std::vector<std::string> cleanDocuments;
  for (const auto& document : documents) cleanDocuments.push_back(clean(document));

  Tokens tokens = encoded(tokenizer, buildListwisePrompt(cleanQuery, cleanDocuments));
  if (maxInputTokens && length(tokens) > *maxInputTokens) {
    if (truncation == RerankTruncationPolicy::error) throw RerankerError::inputTooLong(length(tokens), *maxInputTokens);
    // Every document cut to a common number of characters, found by
    // bisection; the empty-document prompt is the fallback.
    tokens = encoded(tokenizer, buildListwisePrompt(cleanQuery, std::vector<std::string>(cleanDocuments.size())));
    // Only documents are ever shortened. If the prompt is too long with all of them empty, the
    // query and instruction alone break the limit and no cut can help.
    if (length(tokens) > *maxInputTokens) throw RerankerError::tokenLimitTooSmall(*maxInputTokens, length(tokens));
    std::int64_t low = 0, high = 0;
    for (const auto& document : cleanDocuments)
      high = std::max(high, static_cast<std::int64_t>(graphemeClusterCount(document)));
    // `tokens` holds the last attempt that fitted, at first the empty-document prompt, so the
    // result is within the limit even if no cap fits. With a longest document of 10 characters
    // where 6 fit, the caps tried are 5, 8, 6 and 7, and the attempt for 6 remains. Documents
    // shorter than the cap stay whole.
    while (low <= high) {
      const std::int64_t cap = low + (high - low) / 2;
      std::vector<std::string> cut;
      for (const auto& document : cleanDocuments) cut.push_back(firstCharacters(document, cap));
      Tokens attempt = encoded(tokenizer, buildListwisePrompt(cleanQuery, cut));
      if (length(attempt) > *maxInputTokens) {
        high = cap - 1;
      } else {
        tokens = std::move(attempt);
        low = cap + 1;
      }
    }
  }
  // Checked even when nothing was cut: an id found in the vocabulary doesn't prove that encoding
  // the whole prompt produces it.
  if (std::find(tokens.begin(), tokens.end(), queryMarker) == tokens.end())
    throw RerankerError::truncatedRequiredToken(queryEmbedToken);
  // Exactly one marker per document is required, so both a lost marker and an extra one are
  // refused.
  if (std::count(tokens.begin(), tokens.end(), documentMarker) != static_cast<std::ptrdiff_t>(documents.size()))
    throw RerankerError::truncatedRequiredToken(documentEmbedToken);
  RerankerInput input;
  input.tokenIds = std::move(tokens);
  input.markerTokenIds = RerankerMarkerTokenIds{queryMarker, documentMarker};
  return input;
}

}  // namespace LMCommon
