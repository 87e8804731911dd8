/*
 * Converts the agent API records to JSON text and back. For writing, each text() overload puts the
 * required members in a tree, adds the optional ones that are set, and hands the tree to one
 * shared dump. For reading, each read() specialisation parses the text to an object and then pulls
 * members through small checked readers that throw a DecodingError naming the key. Unset optionals
 * are left out on writing, and null counts as absent for optional members on reading. Unknown
 * members are ignored.
 */
#include <APIServerKit/agent/HeadlessAgentJSON.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <jsontext/Parse.hpp>

#include <limits>

namespace APIServerKit::HeadlessAgentJSON {

namespace {

using OrvaneCore::DecodingError;
using OrvaneCore::UUID;
// A plain map-backed tree: its objects are written with sorted keys.
using Tree = nlohmann::json;

// Compact output, with non-ASCII characters left as they are. Invalid UTF-8 in a string becomes a
// replacement character; the default handler would throw and lose the whole reply.
std::string dump(const Tree& tree) { return tree.dump(-1, ' ', false, Tree::error_handler_t::replace); }

// Declared ahead because the tree() overloads below call it, while its own body needs those
// overloads.
template <class T>
void put(Tree& object, const char* key, const std::optional<T>& value);

Tree tree(const UUID& id) { return id.uuidString(); }
Tree tree(const std::string& s) { return s; }
Tree tree(bool b) { return b; }
Tree tree(std::int64_t i) { return i; }
// The library writes NaN and infinities as null, so an optional number holding one reads back as
// absent.
Tree tree(double d) { return d; }

// A braced list of pairs that each start with a string becomes a JSON object rather than an array;
// the other braced trees here rely on the same rule.
Tree tree(const PendingApproval& a) { return Tree{{"call_id", a.callID}, {"kind", a.kind}, {"summary", a.summary}}; }

Tree tree(const GenerationMetrics& m) {
  // Starts as an explicit object, so metrics with no field set are written as {} and not as null.
  Tree out = Tree::object();
  put(out, "tokens_per_second", m.tokensPerSecond);
  put(out, "prefill_tokens_per_second", m.prefillTokensPerSecond);
  put(out, "ttft_ms", m.ttftMs);
  put(out, "prompt_tokens", m.promptTokens);
  put(out, "completion_tokens", m.completionTokens);
  put(out, "cached_tokens", m.cachedTokens);
  return out;
}

Tree tree(const Message::ToolCall& c) { return Tree{{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}}; }

// These two must be declared before the vector template. Their record types live in another
// namespace, so argument-dependent lookup wouldn't find overloads declared after it.
Tree tree(const Message& m);
Tree tree(const Project& p);

template <class T>
Tree tree(const std::vector<T>& items) {
  // An explicit array makes an empty list come out as [] where a default tree would be null.
  Tree out = Tree::array();
  for (const auto& item : items) out.push_back(tree(item));
  return out;
}

Tree tree(const Message& m) {
  Tree out{{"role", m.role}, {"content", m.content}};
  put(out, "tool_calls", m.toolCalls);
  put(out, "tool_call_id", m.toolCallID);
  put(out, "name", m.name);
  return out;
}

Tree tree(const Project& p) { return Tree{{"id", p.id.uuidString()}, {"name", p.name}}; }

// Leaves the key out when there is no value, so null is never written for an unset field. A set
// but empty list is still written, as [].
template <class T>
void put(Tree& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = tree(*value);
}

// --- reading ---

std::string where(const std::string& key) { return " for key \"" + key + "\"."; }

Tree parse(std::string_view json) {
  Tree document;
  try {
    // Library parse errors are turned into DecodingError, so callers of read() have one error type
    // to handle for malformed text and for wrong members.
    document = jsontext::parse(json);
  } catch (const Tree::exception& e) {
    throw DecodingError::dataCorrupted(std::string("The given data was not valid JSON: ") + e.what());
  }
  if (!document.is_object()) throw DecodingError::typeMismatch("Expected a JSON object at the top level.");
  return document;
}

// The member, or nothing when it is absent or null.
const Tree* member(const Tree& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Unlike member(), this tells a missing key from a null one, with a different error for each. The
// result refers into `object`, which must outlive it.
const Tree& required(const Tree& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) throw DecodingError::keyNotFound(key);
  if (it->is_null()) throw DecodingError::valueNotFound(key);
  return *it;
}

std::string asString(const Tree& value, const std::string& key) {
  if (!value.is_string()) throw DecodingError::typeMismatch("Expected a string" + where(key));
  return value.get<std::string>();
}

// The library keeps unsigned and signed integers apart and counts unsigned ones as integers too,
// so the unsigned case is tested first with its upper bound. 9223372036854775807 passes,
// 9223372036854775808 is rejected rather than wrapped to a negative number, and 5.0 is rejected
// because it is stored as floating point.
std::int64_t asInt(const Tree& value, const std::string& key) {
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  throw DecodingError::typeMismatch("Expected a 64-bit integer" + where(key));
}

// Accepts integers as well, so 42 reads as 42.0.
double asDouble(const Tree& value, const std::string& key) {
  if (!value.is_number()) throw DecodingError::typeMismatch("Expected a number" + where(key));
  return value.get<double>();
}

bool asBool(const Tree& value, const std::string& key) {
  if (!value.is_boolean()) throw DecodingError::typeMismatch("Expected a Boolean" + where(key));
  return value.get<bool>();
}

// A value that isn't a string is a type mismatch, while a string that doesn't parse as a UUID is
// reported as corrupted data.
UUID asUUID(const Tree& value, const std::string& key) {
  auto id = UUID::parse(asString(value, key));
  if (!id) throw DecodingError::dataCorrupted("Expected a UUID" + where(key));
  return *id;
}

// Checks the kind and hands back the same reference without copying, so the result lives only as
// long as the tree it came from. asArray works the same way.
const Tree& asObject(const Tree& value, const std::string& key) {
  if (!value.is_object()) throw DecodingError::typeMismatch("Expected an object" + where(key));
  return value;
}

const Tree& asArray(const Tree& value, const std::string& key) {
  if (!value.is_array()) throw DecodingError::typeMismatch("Expected an array" + where(key));
  return value;
}

// Applies `read` only when the member is there and not null. A present value of the wrong kind
// still throws, so optional means it may be missing, not that it may be malformed. The result type
// follows from what `read` returns.
template <class F>
auto optional(const Tree& object, const std::string& key, F read) -> std::optional<decltype(read(object, key))> {
  if (const Tree* value = member(object, key)) return read(*value, key);
  return std::nullopt;
}

// The key passed in names the approval in the enclosing object and is used only if the value isn't
// an object; errors inside it name the inner key.
PendingApproval readApproval(const Tree& value, const std::string& key) {
  const Tree& o = asObject(value, key);
  return {asString(required(o, "call_id"), "call_id"), asString(required(o, "kind"), "kind"),
          asString(required(o, "summary"), "summary")};
}

GenerationMetrics readMetrics(const Tree& value, const std::string& key) {
  const Tree& o = asObject(value, key);
  GenerationMetrics m;
  m.tokensPerSecond = optional(o, "tokens_per_second", asDouble);
  m.prefillTokensPerSecond = optional(o, "prefill_tokens_per_second", asDouble);
  m.ttftMs = optional(o, "ttft_ms", asDouble);
  m.promptTokens = optional(o, "prompt_tokens", asInt);
  m.completionTokens = optional(o, "completion_tokens", asInt);
  m.cachedTokens = optional(o, "cached_tokens", asInt);
  return m;
}

Message readMessage(const Tree& value, const std::string& key) {
  const Tree& o = asObject(value, key);
  Message m;
  m.role = asString(required(o, "role"), "role");
  m.content = asString(required(o, "content"), "content");
  // An absent or null list leaves `toolCalls` unset, while [] gives a set, empty list, so the two
  // stay distinct when written again. One malformed call fails the whole message.
  m.toolCalls = optional(o, "tool_calls", [](const Tree& calls, const std::string& k) {
    std::vector<Message::ToolCall> out;
    for (const auto& c : asArray(calls, k)) {
      const Tree& call = asObject(c, k);
      out.push_back({asString(required(call, "id"), "id"), asString(required(call, "name"), "name"),
                     asString(required(call, "arguments"), "arguments")});
    }
    return out;
  });
  m.toolCallID = optional(o, "tool_call_id", asString);
  m.name = optional(o, "name", asString);
  return m;
}

// The text of an input message's `content`: a string as it stands; the texts
// of the text parts (type "text" or none) joined by line feeds; otherwise
// empty. Nothing in `content` fails the body.
std::string contentText(const Tree* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::vector<std::string> texts;
  for (const auto& part : *content) {
    // A malformed part discards the texts already gathered, so the result is never a partial
    // message.
    if (!part.is_object()) return {};
    const Tree* type = member(part, "type");
    const Tree* text = member(part, "text");
    if ((type && !type->is_string()) || (text && !text->is_string())) return {};
    // Parts of another type are skipped without spoiling the rest: text "a", an image part, then
    // an untyped part with text "b" give "a" and "b" on two lines.
    if (type && type->get<std::string>() != "text") continue;
    if (text) texts.push_back(text->get<std::string>());
  }
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
  return joined;
}

// `role` is strict and `content` lenient: a message without a role fails the body, but one with
// unusable content just has empty text.
CreateSessionRequest::InputMessage readInputMessage(const Tree& value, const std::string& key) {
  const Tree& o = asObject(value, key);
  return {asString(required(o, "role"), "role"), contentText(member(o, "content"))};
}

}  // namespace

// `prompt` is written even when empty, so reading this text back takes the prompt and never looks
// for messages.
std::string text(const CreateSessionRequest& r) {
  Tree out{{"prompt", r.prompt}};
  put(out, "project_id", r.projectID);
  put(out, "project_path", r.projectPath);
  put(out, "model", r.model);
  put(out, "shell_mode", r.shellMode);
  put(out, "agent", r.agent);
  return dump(out);
}

std::string text(const SessionResponse& r) {
  Tree out{
      {"session_id", r.sessionID.uuidString()}, {"status", r.status}, {"effective_shell_mode", r.effectiveShellMode}};
  put(out, "can_approve", r.canApprove);
  put(out, "model", r.model);
  return dump(out);
}

// `messages` is written even when empty, because the matching reader requires it.
std::string text(const SessionStatus& s) {
  Tree out{{"session_id", s.sessionID.uuidString()}, {"status", s.status}, {"messages", tree(s.messages)}};
  put(out, "pending_approval", s.pendingApproval);
  put(out, "error", s.error);
  put(out, "next_cursor", s.nextCursor);
  put(out, "generation_metrics", s.generationMetrics);
  return dump(out);
}

std::string text(const ProjectList& l) { return dump(Tree{{"object", l.object}, {"data", tree(l.data)}}); }
std::string text(const MessageRequest& r) { return dump(Tree{{"text", r.text}}); }
std::string text(const ApprovalDecisionRequest& r) { return dump(Tree{{"decision", r.decision}}); }

// Writes whichever fields are set without consulting `type`. Keys come out sorted, so `type` isn't
// first: a prefill event of 256 of 1024 with 128 cached gives
// {"cached":128,"done":256,"total":1024,"type":"prefill"}.
std::string text(const ProgressEvent& e) {
  Tree out{{"type", e.type}};
  put(out, "model", e.model);
  put(out, "phase", e.phase);
  put(out, "done", e.done);
  put(out, "total", e.total);
  put(out, "cached", e.cached);
  put(out, "call_id", e.callID);
  put(out, "name", e.name);
  put(out, "summary", e.summary);
  put(out, "outcome", e.outcome);
  put(out, "approval", e.approval);
  put(out, "text", e.text);
  put(out, "metrics", e.metrics);
  put(out, "status", e.status);
  put(out, "error", e.error);
  return dump(out);
}

// The prompt may come directly or as a list of chat messages. When neither gives a text, `prompt`
// stays empty and nothing is thrown, so a caller that needs one must check for it.
template <>
CreateSessionRequest read<CreateSessionRequest>(std::string_view json) {
  const Tree o = parse(json);
  CreateSessionRequest r;
  r.projectID = optional(o, "project_id", asUUID);
  r.projectPath = optional(o, "project_path", asString);
  r.model = optional(o, "model", asString);
  r.shellMode = optional(o, "shell_mode", asString);
  r.agent = optional(o, "agent", asString);
  // A `prompt` that is present wins even when it is an empty string, and `messages` is then not
  // even checked for form.
  if (auto prompt = optional(o, "prompt", asString)) {
    r.prompt = std::move(*prompt);
    return r;
  }
  auto messages = optional(o, "messages", [](const Tree& list, const std::string& key) {
    std::vector<CreateSessionRequest::InputMessage> out;
    for (const auto& m : asArray(list, key)) out.push_back(readInputMessage(m, key));
    return out;
  });
  // Searches from the end for the latest user message: for user "a", assistant "b", user "c" the
  // prompt is "c". Its text is taken even when empty, without falling back to an earlier one. The
  // other messages aren't used, though each had to have a valid form.
  if (messages)
    for (auto it = messages->rbegin(); it != messages->rend(); ++it)
      if (it->role == "user") {
        r.prompt = it->text;
        break;
      }
  return r;
}

template <>
MessageRequest read<MessageRequest>(std::string_view json) {
  // The parsed tree is a temporary that lives to the end of this full expression, and asString
  // copies the text out before then. Keeping the reference from required() in a variable would
  // leave it dangling.
  return {asString(required(parse(json), "text"), "text")};
}

// Any string is accepted; whether it is one of the known decisions isn't checked here.
template <>
ApprovalDecisionRequest read<ApprovalDecisionRequest>(std::string_view json) {
  return {asString(required(parse(json), "decision"), "decision")};
}

template <>
SessionResponse read<SessionResponse>(std::string_view json) {
  const Tree o = parse(json);
  SessionResponse r;
  r.sessionID = asUUID(required(o, "session_id"), "session_id");
  r.status = asString(required(o, "status"), "status");
  r.effectiveShellMode = asString(required(o, "effective_shell_mode"), "effective_shell_mode");
  r.canApprove = optional(o, "can_approve", asBool);
  r.model = optional(o, "model", asString);
  return r;
}

template <>
SessionStatus read<SessionStatus>(std::string_view json) {
  // Kept in a named variable because the readers below return references into it, including the
  // array the loop walks over.
  const Tree o = parse(json);
  SessionStatus s;
  s.sessionID = asUUID(required(o, "session_id"), "session_id");
  s.status = asString(required(o, "status"), "status");
  // The list must be present but may be empty. Order is kept, which matters because the paging
  // cursor counts messages from the front.
  for (const auto& m : asArray(required(o, "messages"), "messages")) s.messages.push_back(readMessage(m, "messages"));
  s.pendingApproval = optional(o, "pending_approval", readApproval);
  s.error = optional(o, "error", asString);
  s.nextCursor = optional(o, "next_cursor", asInt);
  s.generationMetrics = optional(o, "generation_metrics", readMetrics);
  return s;
}

template <>
ProjectList read<ProjectList>(std::string_view json) {
  const Tree o = parse(json);
  ProjectList l;
  // Must be a string, but its value isn't compared with "list".
  l.object = asString(required(o, "object"), "object");
  for (const auto& p : asArray(required(o, "data"), "data")) {
    const Tree& project = asObject(p, "data");
    l.data.push_back({asUUID(required(project, "id"), "id"), asString(required(project, "name"), "name")});
  }
  return l;
}

// Only `type` is required, and it isn't checked against the known kinds, so an event of a new kind
// still reads. Which other fields belong to the type isn't checked either; a field that is present
// must still have the right JSON kind.
template <>
ProgressEvent read<ProgressEvent>(std::string_view json) {
  const Tree o = parse(json);
  ProgressEvent e;
  e.type = asString(required(o, "type"), "type");
  e.model = optional(o, "model", asString);
  e.phase = optional(o, "phase", asString);
  e.done = optional(o, "done", asInt);
  e.total = optional(o, "total", asInt);
  e.cached = optional(o, "cached", asInt);
  e.callID = optional(o, "call_id", asString);
  e.name = optional(o, "name", asString);
  e.summary = optional(o, "summary", asString);
  e.outcome = optional(o, "outcome", asString);
  e.approval = optional(o, "approval", readApproval);
  e.text = optional(o, "text", asString);
  e.metrics = optional(o, "metrics", readMetrics);
  e.status = optional(o, "status", asString);
  e.error = optional(o, "error", asString);
  return e;
}

}  // namespace APIServerKit::HeadlessAgentJSON
