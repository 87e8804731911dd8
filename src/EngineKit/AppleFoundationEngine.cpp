/*
 * Answers a chat request with the on-device model and streams the reply as chunks. streamChat
 * builds the tools and a Conversation, opens a session on the transcript made from both, then
 * either asks for one answer bound to a schema or follows growing snapshots and sends what each
 * one adds. The tools and the closing chunk share one CaughtCalls: a tool records its call there
 * under the lock before the throw that ends generation, and finalChunk reads the list afterwards.
 * Errors go through mapError before they leave the stream.
 */
#include "EngineKit/AppleFoundationEngine.hpp"

#include "EngineKit/EngineClientError.hpp"

#include <OrvaneCore/ids/UUID.hpp>
#include <conc/CancellationToken.hpp>
#include <conc/ProducerStream.hpp>

#include <utf8proc.h>

#include <algorithm>
#include <map>

namespace EngineKit {

namespace FoundationModels {

std::string jsonString(const GeneratedContent& content) { return toJSON(content, OrvaneCore::JSONEncoder{}).dump(); }

// Text that does not parse, or that parses to something other than an object, gives nothing
// instead of an exception.
std::optional<GenerationSchema> GenerationSchema::decode(const std::string& jsonText) {
  try {
    JSONValue v;
    fromJSON(OrvaneCore::JSONDecoder::parse(jsonText), OrvaneCore::JSONDecoder{}, v);
    if (!v.objectValue()) return std::nullopt;
    return GenerationSchema{std::move(v)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace FoundationModels

namespace AppleOnDeviceModel {

namespace {
const std::string questionNeeded = "The on-device model needs a question to answer.";
const std::string followUpText =
    "Look at the tool results above. If a step of the request has not been done by a tool yet, call the tool for "
    "that step now. When every step is done, reply to the user in a sentence or two and call no more tools.";
}  // namespace

std::string message(Unavailable reason) {
  switch (reason) {
    case Unavailable::systemTooOld: return "The operating system has no on-device model";
    case Unavailable::deviceNotEligible: return "This computer can't run the operating system's on-device model";
    case Unavailable::appleIntelligenceNotEnabled: return "The operating system's on-device model is turned off";
    case Unavailable::modelNotReady: return "The operating system's on-device model is still downloading";
  }
  // Reached only by a value outside the enumeration, since each named case returns above.
  return "";
}

std::optional<Unavailable> availability(const FoundationModels::SystemLanguageModel* model) {
  if (!model) return Unavailable::systemTooOld;
  auto reason = model->availability();
  if (!reason) return std::nullopt;
  using R = FoundationModels::SystemLanguageModel::UnavailableReason;
  switch (*reason) {
    case R::deviceNotEligible: return Unavailable::deviceNotEligible;
    case R::appleIntelligenceNotEnabled: return Unavailable::appleIntelligenceNotEnabled;
    // Any reason other than the two above is reported as a model that is not ready.
    default: return Unavailable::modelNotReady;
  }
}

std::shared_ptr<AppleFoundationEngine> availableEngine(
    conc::Executor& executor, std::shared_ptr<const FoundationModels::SystemLanguageModel> model) {
  // A null model counts as unavailable, so an engine made here has a model to call; streamChat
  // uses the pointer without checking it.
  if (availability(model.get())) return nullptr;
  return std::make_shared<AppleFoundationEngine>(executor, std::move(model));
}

// System messages are gathered into the instructions wherever they stand, and the last remaining
// turn decides the prompt. System "A", user "B", assistant "C", user "D" give instructions "A", a
// history of B and C, and the prompt "D".
Conversation::Conversation(const std::vector<ChatMessage>& messages, bool nativeTools) {
  std::string joined;
  bool any = false;
  for (const auto& m : messages) {
    if (m.role != ChatRole::system || m.content.empty()) continue;
    if (any) joined += "\n\n";
    joined += m.content;
    any = true;
  }
  if (any) instructions = joined;

  // The tool name for a result is looked up by call id among the assistant turns before it, so a
  // result placed ahead of its call finds no name.
  std::map<std::string, std::string> toolNames;
  std::vector<Turn> turns;
  for (const auto& m : messages) {
    switch (m.role) {
      case ChatRole::system: break;
      case ChatRole::user: turns.push_back({Speaker::user, m.content, {}, {}, {}}); break;
      case ChatRole::assistant: {
        std::vector<ChatToolCall> calls;
        // Without native tools the calls are dropped here, which also leaves toolNames empty and
        // turns the results that follow into user text.
        if (nativeTools && m.toolCalls) calls = *m.toolCalls;
        for (const auto& c : calls) toolNames.insert_or_assign(c.id, c.function.name);
        turns.push_back({Speaker::assistant, m.content, std::move(calls), {}, {}});
        break;
      }
      case ChatRole::tool: {
        auto found = m.toolCallID ? toolNames.find(*m.toolCallID) : toolNames.end();
        // A match implies that toolCallID is set, so the dereference below is covered. A result
        // with no known call becomes user text, such as "Tool result: 42".
        if (nativeTools && found != toolNames.end())
          turns.push_back({Speaker::tool, m.content, {}, *m.toolCallID, found->second});
        else
          turns.push_back({Speaker::user, "Tool result: " + m.content, {}, {}, {}});
        break;
      }
    }
  }
  // Also reached when the list holds nothing but system messages.
  if (turns.empty()) throw EngineClientError::server(questionNeeded);
  switch (turns.back().speaker) {
    case Speaker::user:
      prompt = turns.back().text;
      // The prompt is sent on its own, so leaving it in the history would give the model the same
      // question twice.
      turns.pop_back();
      break;
    case Speaker::assistant: throw EngineClientError::server(questionNeeded);
    // Tool results stay in the history, where the transcript carries them. The prompt instead
    // repeats the latest user text and tells the model to go on or finish.
    case Speaker::tool: {
      std::optional<std::string> request;
      for (auto it = turns.rbegin(); it != turns.rend(); ++it)
        if (it->speaker == Speaker::user) {
          request = it->text;
          break;
        }
      prompt = followUpPrompt(request);
      break;
    }
  }
  history = std::move(turns);
}

std::string Conversation::followUpPrompt(const std::optional<std::string>& request) {
  if (!request) return followUpText;
  return "The request was: \"" + *request + "\"\n" + followUpText;
}

// A count of 5000 without a limit reads "The request (5000 tokens) exceeds the maximum context of
// the on-device model, 4096 tokens."
std::string contextOverflowMessage(std::optional<std::int64_t> tokenCount, std::optional<std::int64_t> limit) {
  std::string out = "The request";
  if (tokenCount) out += " (" + std::to_string(*tokenCount) + " tokens)";
  out += " exceeds the maximum context of the on-device model, ";
  out += std::to_string(limit.value_or(AppleFoundationEngine::contextLength)) + " tokens.";
  return out;
}

}  // namespace AppleOnDeviceModel

namespace {

std::string newID() { return OrvaneCore::UUID::random().uuidString(); }

// Byte offsets at which user-perceived characters end.
std::vector<std::size_t> graphemeEnds(std::string_view s) {
  std::vector<std::size_t> ends;
  // The state is carried from one code point to the next, because some breaks depend on more than
  // the two neighbours, as in runs of flag symbols.
  utf8proc_int32_t state = 0, previous = -1;
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {  // a stray byte is a character of its own
      n = 1;
      cp = -1;
    }
    // An "a", an "e" and a two-byte combining accent give the ends 1 and 4: the accent belongs to
    // the "e", so offset 2 is not an end. An invalid byte on either side forces a break.
    if (i > 0 && (cp < 0 || previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state))) ends.push_back(i);
    previous = cp;
    i += static_cast<std::size_t>(n);
  }
  if (!s.empty()) ends.push_back(s.size());
  return ends;
}

// The text a cumulative snapshot adds to what was sent, when it grows it.
std::optional<std::string> delta(const std::string& sent, const std::string& snapshot) {
  // A snapshot that rewrites earlier text or adds none has no delta.
  if (!snapshot.starts_with(sent) || snapshot.size() == sent.size()) return std::nullopt;
  if (!sent.empty()) {
    auto ends = graphemeEnds(snapshot);
    // The sent text must end where a character of the snapshot ends. If "e" was sent and the
    // snapshot is "e" with a combining accent, offset 1 is no such end and the result is nothing.
    if (std::find(ends.begin(), ends.end(), sent.size()) == ends.end()) return std::nullopt;
  }
  return snapshot.substr(sent.size());
}

ChatChunk contentChunk(std::string text) { return ChatChunk{std::move(text), "", {}, {}, {}, {}, {}}; }

// The finish reason depends only on whether a call was recorded: "stop" for none, "tool_calls"
// otherwise.
ChatChunk finalChunk(AppleFoundationEngine::CaughtCalls& caught) {
  std::vector<ChatToolCall> calls;
  {
    // The list is copied under the lock, so a tool recording on another thread cannot change it
    // while the chunk is built.
    std::lock_guard guard(caught.lock);
    calls = caught.calls;
  }
  ChatChunk c;
  if (calls.empty()) {
    c.finishReason = "stop";
    return c;
  }
  // Each call goes out whole in a single delta, with its place in the list as the index.
  for (std::size_t i = 0; i < calls.size(); ++i)
    c.toolCalls.push_back(
        ChatToolCallDelta{static_cast<std::int64_t>(i), calls[i].id, "function",
                          ChatToolCallDelta::Function{calls[i].function.name, calls[i].function.arguments}});
  c.finishReason = "tool_calls";
  return c;
}

// An exception_ptr shows its type only when rethrown, so the cause is thrown and caught again
// here. A missing cause or one of another type gives false, and the caller then treats the error
// as a real failure.
bool isCaughtCall(const FoundationModels::ToolCallError& e) {
  try {
    if (e.underlying) std::rethrow_exception(e.underlying);
  } catch (const AppleFoundationEngine::CaughtCall&) {
    return true;
  } catch (...) {}
  return false;
}

}  // namespace

void AppleFoundationEngine::CaughtCalls::record(const std::string& toolName, const std::string& arguments) {
  // The first eight characters of a UUID string are the hex digits before its first dash.
  calls.emplace_back("call_" + newID().substr(0, 8), ChatToolCall::Function{toolName, arguments});
}

std::string AppleFoundationEngine::CatchingTool::call(const FoundationModels::GeneratedContent& arguments) {
  // Converted before the lock is taken, so other tools do not wait for it and a failed conversion
  // records nothing.
  auto text = FoundationModels::jsonString(arguments);
  {
    std::lock_guard guard(caught_->lock);
    caught_->record(name_, text);
  }
  // The call must be recorded by now, as nothing runs after this. streamChat recognises the
  // exception as the cause inside a ToolCallError.
  throw CaughtCall{};
}

// Entries keep the order of the conversation, with the instructions first. The prompt is left out,
// as streamChat hands it to the session separately.
FoundationModels::Transcript AppleFoundationEngine::makeTranscript(
    const AppleOnDeviceModel::Conversation& conversation, const std::vector<std::shared_ptr<CatchingTool>>& tools) {
  using FoundationModels::TranscriptEntry;
  using Kind = TranscriptEntry::Kind;
  using Speaker = AppleOnDeviceModel::Conversation::Speaker;
  FoundationModels::Transcript out;
  auto entry = [](Kind kind, const std::string& text) {
    TranscriptEntry e;
    e.kind = kind;
    e.id = newID();
    e.segments.push_back({newID(), text});
    return e;
  };
  // Tool definitions hang on the instructions entry, so tools alone are enough to create one, with
  // empty text.
  if (conversation.instructions || !tools.empty()) {
    auto e = entry(Kind::instructions, conversation.instructions.value_or(""));
    for (const auto& t : tools) e.toolDefinitions.push_back({t->name(), t->description(), t->parameters()});
    out.push_back(std::move(e));
  }
  for (const auto& turn : conversation.history) {
    switch (turn.speaker) {
      case Speaker::user: out.push_back(entry(Kind::prompt, turn.text)); break;
      case Speaker::tool: {
        auto e = entry(Kind::toolOutput, turn.text);
        e.toolCallID = turn.callID.value_or("");
        e.toolName = turn.toolName.value_or("");
        out.push_back(std::move(e));
        break;
      }
      case Speaker::assistant: {
        // A turn with both text and calls becomes two entries, text first. A turn with neither
        // still gets an empty response, so it keeps its place between the prompts.
        if (!turn.text.empty() || turn.calls.empty()) out.push_back(entry(Kind::response, turn.text));
        if (!turn.calls.empty()) {
          TranscriptEntry e;
          e.kind = Kind::toolCalls;
          e.id = newID();
          for (const auto& c : turn.calls) {
            JSONValue arguments{JSONValue::Object{}};
            try {
              fromJSON(OrvaneCore::JSONDecoder::parse(c.function.arguments), OrvaneCore::JSONDecoder{}, arguments);
            } catch (const std::exception&) {
              // Unreadable arguments in an earlier call become an empty object, so they do not
              // fail the whole request. Assigning afresh also clears whatever a failed conversion
              // may have left.
              arguments = JSONValue(JSONValue::Object{});
            }
            e.calls.push_back({c.id, c.function.name, std::move(arguments)});
          }
          out.push_back(std::move(e));
        }
        break;
      }
    }
  }
  return out;
}

// Cancellation and errors already in the engine's own type pass unchanged, so callers can still
// tell them apart. The framework's two error types become server errors, with a message of their
// own for an overflowing context; anything else is passed on as it is.
std::exception_ptr AppleFoundationEngine::mapError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const conc::CancellationError&) {
    return error;
  } catch (const EngineClientError&) {
    return error;
  } catch (const FoundationModels::LanguageModelError& e) {
    if (e.kind == FoundationModels::LanguageModelError::Kind::contextSizeExceeded)
      return std::make_exception_ptr(
          EngineClientError::server(AppleOnDeviceModel::contextOverflowMessage(e.tokenCount, e.contextSize)));
    return std::make_exception_ptr(EngineClientError::server(e.localizedDescription));
  } catch (const FoundationModels::GenerationError& e) {
    // No counts are passed for this error, so the message names the default limit and no request
    // size.
    if (e.kind == FoundationModels::GenerationError::Kind::exceededContextWindowSize)
      return std::make_exception_ptr(
          EngineClientError::server(AppleOnDeviceModel::contextOverflowMessage(std::nullopt, std::nullopt)));
    return std::make_exception_ptr(EngineClientError::server(e.localizedDescription));
  } catch (...) {
    return error;
  }
}

// The task captures the request and a share of the model but not the engine, so it does not touch
// this object after the call returns.
conc::AsyncStream<ChatChunk> AppleFoundationEngine::streamChat(ChatRequest request) const {
  return conc::producerStream<ChatChunk>(
      *executor_,
      [request = std::move(request),
       model = model_](conc::AsyncStream<ChatChunk>::Continuation out) -> conc::Task<void> {
        try {
          auto caught = std::make_shared<CaughtCalls>();
          auto tools = makeTools(request.tools.value_or(std::vector<JSONValue>{}), caught);
          // Native tools depend on what makeTools could convert, not on what was requested. If
          // every tool was dropped, earlier calls and results are flattened to plain turns too.
          AppleOnDeviceModel::Conversation conversation(request.messages, !tools.empty());
          // A copy under the base type, because makeTranscript still needs the original list on
          // the next line.
          std::vector<std::shared_ptr<FoundationModels::Tool>> offered(tools.begin(), tools.end());
          auto session = model->makeSession(std::move(offered), makeTranscript(conversation, tools));
          FoundationModels::GenerationOptions options{request.temperature, request.maxTokens};

          // The response format counts only when no tools are offered. A schema that cannot be
          // converted leads to an ordinary text reply.
          auto schema = tools.empty() ? generationSchema(request.responseFormat) : std::nullopt;
          if (schema) {
            auto content = co_await session->respond(conversation.prompt, *schema, false, options);
            out.yield(contentChunk(FoundationModels::jsonString(content)));
            // There are no tools on this path, so this chunk says "stop".
            out.yield(finalChunk(*caught));
            co_return;
          }

          auto snapshots = session->streamResponse(conversation.prompt, options);
          // Holds the text yielded so far. The snapshots "Hel" and "Hello" go out as "Hel" and
          // "lo".
          std::string sent;
          try {
            while (auto snapshot = co_await snapshots.next()) {
              if (auto d = delta(sent, *snapshot)) {
                // Must come before the move below, which may leave the string empty.
                sent += *d;
                out.yield(contentChunk(std::move(*d)));
              }
            }
          } catch (const FoundationModels::ToolCallError& e) {
            // A caught call ends the reply like the last snapshot.
            if (!isCaughtCall(e)) throw;
          }
          // Reached both when the snapshots run out and after a caught call, so either way the
          // reply closes with a finish reason.
          out.yield(finalChunk(*caught));
        } catch (...) {
          // Thrown out of the task again, so the stream ends with the mapped error and not with a
          // finish reason.
          std::rethrow_exception(mapError(std::current_exception()));
        }
      });
}

}  // namespace EngineKit
