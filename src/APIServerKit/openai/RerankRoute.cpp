// POST v1/rerank (also v1/reranking and rerank): the request is checked, the
// engine gets only the model, the query and the document texts, and the
// reply is built here from the engine's scores: best first, cut to `top_n`,
// with the texts when asked for. The engine slot is held only while the
// engine answers.
#include <APIServerKit/openai/OpenAIRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/core/WholeCount.hpp>
#include <APIServerKit/models/ClientClose.hpp>
#include <APIServerKit/relay/WholeEngineReply.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <http/RequestContext.hpp>

#include <algorithm>

namespace APIServerKit::OpenAIRoutes {

namespace {

using EngineKit::JSONValue;

// The limit is inclusive: 1000 documents pass, 1001 are refused.
constexpr std::size_t documentLimit = 1000;

// One usable engine result; `index` is the document's position in the client's request.
struct Scored {
  std::int64_t index = 0;
  double score = 0;
};

// Gives exactly one text per entry, in request order, so that position i here is document i of the
// request. The engine's indexes are mapped back through this. The first unusable entry throws, as
// skipping it would shift those after it.
std::vector<std::string> documentTexts(const JSONValue::Array& documents) {
  std::vector<std::string> texts;
  texts.reserve(documents.size());
  for (const auto& entry : documents) {
    if (const auto* text = entry.stringValue()) {
      texts.push_back(*text);
      continue;
    }
    const auto* object = entry.objectValue();
    const JSONValue* text = nullptr;
    // `text` stays null for an entry that is neither a string nor an object and for an object
    // without the member, so the one check below refuses them all.
    if (object && !object->empty())
      if (auto it = object->find("text"); it != object->end()) text = &it->second;
    if (!text || !text->stringValue())
      throw APIError::invalidRequest("Each entry of `documents` must be a string or an object with a `text` string.");
    texts.push_back(*text->stringValue());
  }
  return texts;
}

// How many results the client gets: all without `top_n`, else the smaller of `top_n` and the
// document count. For 3 documents, 2 gives 2, 10 gives 3, and 0 is refused.
std::size_t resultCount(const RequestBody& body, std::size_t documents) {
  const JSONValue* topN = nonNullMember(body, "top_n");
  if (!topN) return documents;
  auto count = wholeCount(*topN);
  if (!count || *count < 1) throw APIError::invalidRequest("`top_n` must be a whole number of 1 or more.");
  return static_cast<std::size_t>(std::min<std::int64_t>(*count, static_cast<std::int64_t>(documents)));
}

}  // namespace

// The checks of query, documents and `top_n` come before chooseEmbeddingModel, which may load a
// model, so a request they refuse never causes a load.
http::Response rerank(http::RequestContext& request, const RouteEnvironment& environment) {
  RequestBody body = readJSONObjectBody(request);

  const JSONValue* query = nonNullMember(body, "query");
  if (!query || !query->stringValue() || query->stringValue()->empty())
    throw APIError::invalidRequest("`query` must be a non-empty string.");
  const JSONValue* documents = nonNullMember(body, "documents");
  if (!documents || !documents->arrayValue() || documents->arrayValue()->empty())
    throw APIError::invalidRequest("`documents` must be a non-empty array.");
  const auto& entries = *documents->arrayValue();
  if (entries.size() > documentLimit)
    throw APIError::invalidRequest("`documents` may hold at most " + std::to_string(documentLimit) +
                                   " entries; this request has " + std::to_string(entries.size()) + ".");
  const std::vector<std::string> texts = documentTexts(entries);
  const std::size_t wanted = resultCount(body, texts.size());
  const auto keepAlive = APIServerKit::keepAlive(body);
  const JSONValue* flag = nonNullMember(body, "return_documents");
  // Anything but a true boolean, the string "true" included, counts as false and is not refused.
  const bool withDocuments = flag && flag->boolValue() && *flag->boolValue();

  std::optional<std::string> name;
  // A `model` that is not a string is treated like a missing one, and the choice is left to
  // chooseEmbeddingModel.
  if (auto it = body.find("model"); it != body.end() && it->second.stringValue()) name = *it->second.stringValue();
  const EngineKit::LoadedModel model = chooseEmbeddingModel(name, true, environment, request.cancellation());
  const std::string id = model.request.modelID.rawValue();
  // A reference, since the callback below uses the same annotations again for the token count.
  // They may be absent, hence the check before each use.
  auto& notes = APIRequestContext::of(request).annotations;
  if (notes) notes->setModelID(id);

  const EngineTarget target = makeEngineTarget(ResolvedModel{model}, request, environment);
  if (keepAlive) applyKeepAlive(environment, *keepAlive, model.request.modelID);

  JSONValue::Array documentList;
  for (const auto& text : texts) documentList.emplace_back(text);
  // `model` is the id of the chosen model, not the name the client sent. `top_n` and
  // `return_documents` are left out because the cut and the texts are handled below, from the
  // scores.
  const std::string engineBody = OrvaneCore::JSONEncoder().encode(JSONValue(JSONValue::Object{
      {"model", JSONValue(id)}, {"query", *query}, {"documents", JSONValue(std::move(documentList))}}));

  return runWatchingClientClose(request, true, [&] {
    const WholeEngineReply answer = askEngineWhole(target, rerankPath, engineBody, environment, request);
    const auto& reply = answer.body;

    // Checked before the scores are read, since a refusal without `results` would otherwise look
    // like an empty ranking.
    if (answer.status < 200 || answer.status > 299) throw engineStatusError(answer);

    std::vector<Scored> scored;
    // A successful reply without a `results` array gives the client an empty list, not an error.
    if (auto results = reply.find("results"); results != reply.end() && results->is_array())
      for (const auto& element : *results) {
        if (!element.is_object() || element.empty()) continue;
        auto index = element.find("index");
        auto score = element.find("relevance_score");
        if (index == element.end() || score == element.end() || !score->is_number()) continue;
        auto position = wholeCount(*index);
        // Keeps the index inside `texts`, which is subscripted with it below: for 3 documents 0 to
        // 2 pass, while -1 and 3 drop the entry.
        if (!position || *position < 0 || *position >= static_cast<std::int64_t>(texts.size())) continue;
        scored.push_back({*position, score->get<double>()});
      }
    // std::sort does not keep equal elements in order, so ties are settled by index. Scores 0.2,
    // 0.9, 0.9 for documents 0, 1, 2 come out as 1, 2, 0.
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      return a.score != b.score ? a.score > b.score : a.index < b.index;
    });
    // Cut only after sorting, so the best scores remain. The size check matters because resize
    // would otherwise pad a short list with zero entries for document 0.
    if (scored.size() > wanted) scored.resize(wanted);

    // Stays 0 when the engine gives no usable total. The same number goes out as prompt and total
    // tokens, as a rerank generates none.
    std::int64_t tokens = 0;
    if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object())
      if (auto total = usage->find("total_tokens"); total != usage->end()) tokens = wholeCount(*total).value_or(0);
    if (notes) notes->setTokens(tokens);

    JSONValue::Array results;
    for (const auto& pair : scored) {
      JSONValue::Object result{{"index", JSONValue(pair.index)}, {"relevance_score", JSONValue(pair.score)}};
      // The text comes from the request's own copy, not from the engine's reply.
      if (withDocuments)
        result.emplace("document", JSONValue(JSONValue::Object{{"text", JSONValue(texts[pair.index])}}));
      results.emplace_back(std::move(result));
    }
    const JSONValue out(JSONValue::Object{
        {"id", JSONValue("rerank-" + OrvaneCore::UUID::random().lowercaseString())},
        {"object", JSONValue("list")},
        {"model", JSONValue(id)},
        {"results", JSONValue(std::move(results))},
        {"usage",
         JSONValue(JSONValue::Object{{"prompt_tokens", JSONValue(tokens)}, {"total_tokens", JSONValue(tokens)}})}});
    return compactJSONReply(out);
  });
}

}  // namespace APIServerKit::OpenAIRoutes
