// POST v1/messages/count_tokens: the Messages body is resolved and translated
// as for a message (without the `max_tokens` rule), and the serving engine's
// tokenizer counts its prompt: the helper engine the flattened text of the
// request, llama.cpp its own templated prompt. No engine slot is taken, so
// counting never waits behind a generation.
#include <APIServerKit/anthropic/AnthropicRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/models/ClientClose.hpp>
#include <APIServerKit/models/ModelResolver.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>

namespace APIServerKit::AnthropicRoutes {

namespace {

using EngineKit::JSONValue;

std::string compact(const JSONValue& value) { return OrvaneCore::JSONEncoder().encode(value); }

// The coroutine takes the client and the body by value, so both live in its own frame while the
// executor runs it.
conc::Task<std::string> templated(EngineKit::EngineClient client, std::string body) {
  co_return co_await client.applyTemplate(std::move(body));
}

conc::Task<std::vector<std::int64_t>> tokens(EngineKit::EngineClient client, std::string text) {
  co_return co_await client.tokenize(std::move(text), true);
}

// Counts one translated request, waiting for each engine call to finish before it goes on. The
// request comes by value because it is edited here: the model becomes the ID the engine target
// carries, and the two streaming members that translateRequest sets on each request are removed,
// since nothing is generated.
std::int64_t countPrompt(const EngineTarget& target, JSONValue::Object request) {
  request["model"] = JSONValue(target.model.request.modelID.rawValue());
  request.erase("stream");
  request.erase("stream_options");
  std::string text;
  // The MLX engine gets the text flattened here by tokenCountText. For another engine, the request
  // goes through applyTemplate first, so the count includes what the model's template adds; that
  // path makes two engine calls instead of one.
  if (target.model.engine.id == OrvaneCore::EngineID::mlx)
    text = tokenCountText(JSONValue(request));
  else
    text = conc::spawn(conc::globalExecutor(), templated(target.client, compact(JSONValue(std::move(request))))).get();
  return static_cast<std::int64_t>(
      conc::spawn(conc::globalExecutor(), tokens(target.client, std::move(text))).get().size());
}

}  // namespace

// Flattens a translated request into one text, a line group for each message and a last one for
// the tools. A single user message "Hi" without tools gives "<|user|>\nHi". A value that isn't an
// object gives an empty text.
std::string tokenCountText(const JSONValue& request) {
  const auto* object = request.objectValue();
  if (!object) return {};
  std::vector<std::string> lines;
  if (auto it = object->find("messages"); it != object->end() && it->second.arrayValue())
    for (const auto& element : *it->second.arrayValue()) {
      // An element that isn't an object adds nothing, while an object without a string role still
      // adds a line, with an empty role marker.
      const auto* message = element.objectValue();
      if (!message) continue;
      std::string role;
      if (auto r = message->find("role"); r != message->end() && r->second.stringValue())
        role = *r->second.stringValue();
      std::string content;
      if (auto c = message->find("content"); c != message->end()) {
        if (const auto* text = c->second.stringValue()) {
          content = *text;
        } else if (const auto* parts = c->second.arrayValue()) {
          // Only parts with a string `text` add to the count, joined by line breaks, so "a" and
          // "b" give "a\nb". The image parts that imagePart builds have no such member and add
          // nothing.
          std::vector<std::string> texts;
          for (const auto& part : *parts)
            if (const auto* p = part.objectValue())
              if (auto t = p->find("text"); t != p->end() && t->second.stringValue())
                texts.push_back(*t->second.stringValue());
          for (std::size_t i = 0; i < texts.size(); ++i) content += (i ? "\n" : "") + texts[i];
        }
      }
      // Tool calls are appended as JSON right behind the content, so an assistant message that
      // holds only calls is still counted.
      if (auto calls = message->find("tool_calls"); calls != message->end())
        content += compact(JSONValue(JSONValue::Object{{"c", calls->second}}));
      lines.push_back("<|" + role + "|>\n" + content);
    }
  if (auto tools = object->find("tools"); tools != object->end()) {
    try {
      lines.push_back(compact(JSONValue(JSONValue::Object{{"tools", tools->second}})));
    } catch (...) {
      // A value that cannot be written is left out of the count.
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

http::Response countTokens(http::RequestContext& request, const RouteEnvironment& environment) {
  RequestBody body = readJSONObjectBody(request);
  std::optional<std::string> name;
  // A `model` that isn't a string is treated like a missing one, and the resolver then gets no
  // name.
  if (auto it = body.find("model"); it != body.end() && it->second.stringValue()) name = *it->second.stringValue();
  const ModelResolver resolver{environment.engines, environment.catalog,
                               [environment] { return environment.aliases(); }, environment.logger};
  const ResolvedModel resolved = resolver.resolve(name, true);
  requireTextModel(resolved, *environment.catalog);
  // Noted before the translation, so the annotations name the model even when translateRequest
  // refuses the body.
  if (auto& notes = APIRequestContext::of(request).annotations) notes->setModelID(resolved.id());

  TranslationOptions options;
  options.requireMaxTokens = false;
  // Without known capabilities the option keeps its default. The translation refuses images only
  // on an explicit false.
  if (const auto capabilities = capabilitiesOf(resolved, *environment.catalog))
    options.supportsVision = capabilities->vision;
  JSONValue::Object translated = translateRequest(body, resolved.id(), options);

  const EngineTarget target = makeEngineTarget(resolved, request, environment);
  std::int64_t count = 0;
  // APIError derives from std::exception, so its handler has to come first; otherwise an error
  // that already has its own status would be wrapped into a 500 here.
  try {
    count = countPrompt(target, std::move(translated));
  } catch (const APIError&) {
    throw;
  } catch (const std::exception& e) {
    throw APIError(500, statusReason(500), APIError::Kind::server, std::string("Couldn't count tokens: ") + e.what());
  }

  return compactJSONReply(JSONValue(JSONValue::Object{{"input_tokens", JSONValue(count)}}));
}

}  // namespace APIServerKit::AnthropicRoutes
