/*
 * Turns the name and JSON text of a model's tool call into a typed payload, or into an error
 * message the model can act on. parse() finds the tool, decodes the text and constructs a
 * ToolInvocation, whose constructor first rejects unknown argument names and then lets build()
 * read and check each value. The helpers in between throw ToolCallError, and parse() catches it
 * and returns it as a value. Reading is lenient about types where the meaning is clear, such as a
 * number sent as a string, and strict about missing or empty values that a tool needs.
 */
#include <AgentKit/tools/ToolInvocation.hpp>

#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/tools/ToolSchemas.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace AgentKit {

using EngineKit::JSONValue;
using Object = JSONValue::Object;
namespace TextUnits = OrvaneCore::TextUnits;

namespace {

constexpr std::size_t maxEdits = 50;
constexpr std::size_t maxCommitMessage = 4000;

ToolCallError fail(std::string message) { return ToolCallError(std::move(message)); }

// The argument's value; a JSON null counts as missing.
const JSONValue* argument(const Object& arguments, std::string_view key) {
  auto it = arguments.find(std::string(key));
  if (it == arguments.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

// Reads single arguments under one shared rule: a missing or null value gives an empty result or a
// default, and a value that cannot be converted throws with the argument's name. It keeps a
// reference to the arguments, so it must not outlive them.
class Reader {
 public:
  Reader(AgentToolName tool, const Object& arguments) : wire_(AgentToolNames::rawValue(tool)), arguments_(arguments) {}

  std::optional<std::string> optionalString(std::string_view key) const {
    const JSONValue* v = argument(arguments_, key);
    if (!v) return std::nullopt;
    if (auto s = v->stringValue()) return *s;
    // A whole number is accepted where text is expected, so 42 becomes "42"; booleans, arrays and
    // objects are refused.
    if (auto i = v->intValue()) return std::to_string(*i);
    throw fail("'" + std::string(key) + "' must be a string.");
  }

  // Only absence is an error here. An empty string passes, which write_file needs for empty
  // content, so callers that cannot use one test for it themselves.
  std::string string(std::string_view key) const {
    auto s = optionalString(key);
    if (!s) throw fail(std::string(wire_) + " needs a string argument '" + std::string(key) + "'.");
    return *s;
  }

  // Accepts 3, 3.0 and " +3 " alike as 3, while 3.5 and "3.5" throw. Ranges such as "at least 1"
  // are left to build().
  std::optional<std::int64_t> integer(std::string_view key) const {
    const JSONValue* v = argument(arguments_, key);
    if (!v) return std::nullopt;
    if (auto i = v->intValue()) return *i;
    // The whole-number and range tests come before the cast, because converting a double that does
    // not fit into an int64 is undefined behaviour.
    if (auto d = v->doubleValue()) {
      // 2^63 itself does not fit; -2^63 does.
      if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
        return static_cast<std::int64_t>(*d);
    } else if (auto s = v->stringValue()) {
      // An optional "+" or "-", then decimal digits only.
      auto text = DefinitionText::trimSpacesAndTabs(*s);
      // At most one sign is skipped, so for "+-5" the digits are "-5" and the check below refuses
      // them.
      auto digits = text.substr(!text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0);
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t value = 0;
        // std::from_chars reads a leading minus but not a plus, so only the plus is stepped over;
        // the minus has to stay or the value would lose its sign.
        const char* first = text[0] == '+' ? text.data() + 1 : text.data();
        auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
        // A number too large for 64 bits sets ec, so it falls through to the error instead of
        // being clamped.
        if (ec == std::errc() && end == text.data() + text.size()) return value;
      }
    }
    throw fail("'" + std::string(key) + "' must be an integer.");
  }

  // A missing flag is false. Of strings, only "true" in any letter case is true, so "yes" and "1"
  // read as false without an error, whereas the number 1 throws.
  bool boolean(std::string_view key) const {
    const JSONValue* v = argument(arguments_, key);
    if (!v) return false;
    if (auto b = v->boolValue()) return *b;
    if (auto s = v->stringValue()) return TextUnits::lowercased(*s) == "true";
    throw fail("'" + std::string(key) + "' must be true or false.");
  }

  // The `agent` of explore and delegate: trimmed, lower-cased, "none" and
  // blank meaning no agent.
  std::optional<std::string> agent() const {
    auto s = optionalString("agent");
    if (!s) return std::nullopt;
    auto name = TextUnits::lowercased(TextUnits::trimmed(*s));
    if (name.empty() || name == "none") return std::nullopt;
    return name;
  }

  std::string_view wire() const { return wire_; }
  const Object& arguments() const { return arguments_; }

 private:
  std::string_view wire_;
  const Object& arguments_;
};

bool isBlank(std::string_view text) { return TextUnits::trimmed(text).empty(); }

// Names of an object's members, ascending (objects keep the order they were written in).
std::vector<std::string> ascendingMemberNames(const Object& object) {
  std::vector<std::string> names;
  names.reserve(object.size());
  for (const auto& member : object) names.push_back(member.first);
  // Sorting makes the messages independent of the order in which the model wrote its arguments.
  std::sort(names.begin(), names.end());
  return names;
}

// Refuses the first unknown name in ascending order and lists the valid ones, so the model can
// correct a misspelt optional argument that would otherwise be ignored. "risk" is let through for
// each tool because parse() reads it, and "agent" for explore and delegate even when their schema
// does not list it.
void checkArgumentNames(AgentToolName tool, const Object& arguments) {
  auto properties = ToolSchemas::definition(tool).properties;
  bool takesAgent = tool == AgentToolName::explore || tool == AgentToolName::delegate;
  for (const auto& name : ascendingMemberNames(arguments)) {
    if (properties.count(name) || name == "risk" || (takesAgent && name == "agent")) continue;
    std::string list;
    for (const auto& property : ascendingMemberNames(properties)) {
      if (!list.empty()) list += ", ";
      list += property;
    }
    throw fail(std::string(AgentToolNames::rawValue(tool)) + " has no argument '" + name + "'. Arguments: " + list +
               ".");
  }
}

// Reads the edits in the order given and fails as a whole on the first bad one, so no partial list
// reaches the payload. Positions in the messages count from 0, as in the JSON array.
std::vector<FileEdit> readEdits(const Object& arguments) {
  const JSONValue* v = argument(arguments, "edits");
  const JSONValue::Array* array = v ? v->arrayValue() : nullptr;
  if (!array || array->empty())
    throw fail("multi_edit needs a non-empty array argument 'edits', each {\"old\": …, \"new\": …}.");
  if (array->size() > maxEdits)
    throw fail("multi_edit takes at most " + std::to_string(maxEdits) + " edits in one call.");
  std::vector<FileEdit> edits;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const Object* element = (*array)[i].objectValue();
    const JSONValue* old = element ? argument(*element, "old") : nullptr;
    const JSONValue* replacement = element ? argument(*element, "new") : nullptr;
    // Both texts must be strings, without the number conversion that Reader offers. An empty "new"
    // is valid and stands for removing the old text.
    if (!element || element->empty() || !old || !old->stringValue() || !replacement || !replacement->stringValue())
      throw fail("edits[" + std::to_string(i) + "] must be an object with string 'old' and 'new'.");
    if (old->stringValue()->empty()) throw fail("edits[" + std::to_string(i) + "].old is empty.");
    bool replaceAll = false;
    // This lookup is more lenient than Reader::boolean: a null, a number or any other type leaves
    // replaceAll false instead of throwing.
    if (auto flag = element->find("replace_all"); flag != element->end()) {
      if (auto b = flag->second.boolValue()) replaceAll = *b;
      if (auto s = flag->second.stringValue()) replaceAll = TextUnits::lowercased(*s) == "true";
    }
    edits.push_back({*old->stringValue(), *replacement->stringValue(), replaceAll});
  }
  return edits;
}

// Accepts a list or a single string. A missing value and "" give no paths and "a.txt" gives one,
// but an empty string inside a list is an error.
std::vector<std::string> readPaths(const Object& arguments) {
  const JSONValue* v = argument(arguments, "paths");
  if (!v) return {};
  if (auto s = v->stringValue()) return s->empty() ? std::vector<std::string>{} : std::vector<std::string>{*s};
  if (auto array = v->arrayValue()) {
    std::vector<std::string> paths;
    for (const auto& element : *array) {
      auto s = element.stringValue();
      if (!s || s->empty()) throw fail("'paths' must be a list of strings.");
      paths.push_back(*s);
    }
    return paths;
  }
  throw fail("'paths' must be a list of strings.");
}

// Produces the payload alternative that belongs to the tool. The order of the reads decides which
// problem is reported when a call has several, since the first throw ends the work.
ToolInvocation::Payload build(AgentToolName tool, const Object& arguments) {
  Reader r(tool, arguments);
  using I = ToolInvocation;
  switch (tool) {
    case AgentToolName::listFiles: {
      auto path = r.optionalString("path");
      return I::ListFiles{path.value_or("."), r.optionalString("glob")};
    }
    case AgentToolName::readFile: {
      auto offset = r.integer("offset");
      auto limit = r.integer("limit");
      // Both bounds are tested before the path is read, so an offset of 0 is reported even when
      // the path is missing too.
      if (offset && *offset < 1) throw fail("'offset' is 1-based and must be at least 1.");
      if (limit && *limit < 1) throw fail("'limit' must be at least 1.");
      return I::ReadFile{r.string("path"), offset, limit};
    }
    case AgentToolName::search: {
      auto pattern = r.string("pattern");
      if (pattern.empty()) throw fail("'pattern' is empty.");
      return I::Search{std::move(pattern), r.optionalString("glob")};
    }
    case AgentToolName::writeFile: {
      auto path = r.string("path");
      return I::WriteFile{std::move(path), r.string("content")};
    }
    case AgentToolName::editFile: {
      auto old = r.string("old");
      // Only a truly empty text is refused; white space alone is a valid search text. The
      // replacement below may be empty, which deletes the match.
      if (old.empty()) throw fail("'old' is empty. To create a file use write_file.");
      auto path = r.string("path");
      auto replacement = r.string("new");
      return I::EditFile{std::move(path), std::move(old), std::move(replacement), r.boolean("replace_all")};
    }
    case AgentToolName::deleteFile: return I::DeleteFile{r.string("path")};
    case AgentToolName::runCommand: {
      auto command = r.string("command");
      // The blank test trims a view only, and the command is stored exactly as it was sent.
      if (isBlank(command)) throw fail("'command' is empty.");
      auto timeout = r.integer("timeout_s");
      if (timeout && *timeout < 1) throw fail("'timeout_s' must be at least 1.");
      return I::RunCommand{std::move(command), r.optionalString("cwd"), timeout};
    }
    case AgentToolName::todoWrite: return I::TodoWrite{ToolInvocation::todoItems(arguments, "todo_write")};
    case AgentToolName::gitStatus: return I::GitStatus{};
    case AgentToolName::gitDiff: {
      auto path = r.optionalString("path");
      return I::GitDiff{std::move(path), r.boolean("staged")};
    }
    case AgentToolName::gitLog: {
      auto limit = r.integer("limit");
      if (limit && *limit < 1) throw fail("'limit' must be at least 1.");
      return I::GitLog{limit};
    }
    case AgentToolName::listSkills: return I::ListSkills{};
    case AgentToolName::readSkill: return I::ReadSkill{r.string("name")};
    case AgentToolName::readSession: {
      auto id = r.string("session_id");
      auto offset = r.integer("offset");
      return I::ReadSession{std::move(id), offset, r.integer("limit")};
    }
    case AgentToolName::glob: {
      auto pattern = r.string("pattern");
      if (pattern.empty()) throw fail("'pattern' is empty.");
      return I::Glob{std::move(pattern)};
    }
    case AgentToolName::explore: {
      const JSONValue* v = argument(arguments, "tasks");
      const JSONValue::Array* array = v ? v->arrayValue() : nullptr;
      if (!array) throw fail("explore needs an array argument 'tasks'.");
      std::vector<std::string> tasks;
      // Elements that are blank or not strings are skipped, and the call fails only if nothing is
      // left. For example ["a", "", 5, "b"] yields the tasks a and b.
      for (const auto& element : *array)
        if (auto s = element.stringValue(); s && !isBlank(*s)) tasks.push_back(*s);
      if (tasks.empty()) throw fail("explore 'tasks' must contain at least one non-empty string.");
      auto agent = r.agent();
      // Tasks after the third are dropped without an error. Skipping comes first, so blank entries
      // do not use up any of the three places.
      if (tasks.size() > 3) tasks.resize(3);
      return I::Explore{std::move(tasks), std::move(agent)};
    }
    case AgentToolName::multiEdit: {
      auto edits = readEdits(arguments);
      return I::MultiEdit{r.string("path"), std::move(edits)};
    }
    case AgentToolName::gitCommit: {
      // Trimming comes before both tests, so outer white space neither passes for a message nor
      // counts toward the limit of 4000 characters.
      auto message = std::string(TextUnits::trimmed(r.string("message")));
      if (message.empty()) throw fail("'message' is empty.");
      if (TextUnits::characterCount(message) > maxCommitMessage)
        throw fail("'message' is longer than " + std::to_string(maxCommitMessage) + " characters.");
      return I::GitCommit{std::move(message), readPaths(arguments)};
    }
    case AgentToolName::applyPatch: {
      auto patch = r.string("patch");
      // The patch itself keeps its outer white space, because only this test trims.
      if (isBlank(patch)) throw fail("'patch' is empty.");
      return I::ApplyPatch{std::move(patch)};
    }
    case AgentToolName::delegate: {
      // Unlike the command and patch texts, the task is stored trimmed.
      auto task = std::string(TextUnits::trimmed(r.string("task")));
      if (task.empty()) throw fail("'task' is empty. Say what the sub-agent should do.");
      return I::Delegate{std::move(task), r.agent()};
    }
  }
  // Reached only by a tool value that has no case above, so a tool added without a case here fails
  // with this message.
  throw fail("Unknown tool.");
}

}  // namespace

// ListFiles is a placeholder that lets the name check run before build() replaces it; if either
// throws, no object comes into being. toolName() is derived from the index of the payload, so
// build() has to return the alternative that stands at the tool's position in the enum.
ToolInvocation::ToolInvocation(AgentToolName name, const Object& arguments) : payload(ListFiles{}) {
  checkArgumentNames(name, arguments);
  payload = build(name, arguments);
}

// An empty array is valid here and gives an empty list, unlike the edits of multi_edit. The first
// bad item fails the whole call.
std::vector<AgentTodoItem> ToolInvocation::todoItems(const Object& arguments, std::string_view toolName) {
  const JSONValue* v = argument(arguments, "items");
  const JSONValue::Array* array = v ? v->arrayValue() : nullptr;
  if (!array) throw fail(std::string(toolName) + " needs an array argument 'items'.");
  std::vector<AgentTodoItem> items;
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto index = std::to_string(i);
    const Object* element = (*array)[i].objectValue();
    if (!element) throw fail("items[" + index + "] must be an object.");
    const JSONValue* content = argument(*element, "content");
    if (!content || !content->stringValue() || isBlank(*content->stringValue()))
      throw fail("items[" + index + "] needs a non-empty 'content'.");
    AgentTodoItem item;
    item.content = *content->stringValue();
    const JSONValue* id = argument(*element, "id");
    // Without a usable id an item gets its position counted from 1, so the first one becomes "1".
    // A numeric id is not a string and is replaced in the same way.
    item.id = id && id->stringValue() && !id->stringValue()->empty() ? *id->stringValue() : std::to_string(i + 1);
    // A missing or non-string status keeps the default of AgentTodoItem, while a string that names
    // no known status is an error.
    if (const JSONValue* status = argument(*element, "status"); status && status->stringValue()) {
      auto parsed = AgentTodoItem::statusFromRawValue(*status->stringValue());
      if (!parsed) throw fail("items[" + index + "].status must be pending, in_progress, or completed.");
      item.status = *parsed;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::variant<ToolInvocation::Parsed, ToolCallError> ToolInvocation::parse(std::string_view name,
                                                                          std::string_view argumentsJSON) {
  auto trimmedName = DefinitionText::trimSpacesAndTabs(name);
  auto tool = AgentToolNames::fromRawValue(trimmedName);
  // The message lists the known tools so that the model can pick a valid one in its next call.
  if (!tool) {
    std::string names;
    for (auto t : AgentToolNames::allCases()) {
      if (!names.empty()) names += ", ";
      names += AgentToolNames::rawValue(t);
    }
    return fail("Unknown tool '" + std::string(trimmedName) + "'. Available tools: " + names + ".");
  }
  std::string wire(AgentToolNames::rawValue(*tool));
  Object arguments;
  auto text = TextUnits::trimmed(argumentsJSON);
  // Blank text leaves the arguments empty instead of failing as bad JSON, so tools such as
  // git_status can be called with none; a required argument is then reported as missing.
  if (!text.empty()) {
    JSONValue value;
    try {
      value = OrvaneCore::JSONDecoder{}.decode<JSONValue>(text);
    } catch (const std::exception&) {
      return fail("Arguments for " + wire +
                  " are not valid JSON. Send a JSON object such as {\"path\": \"README.md\"}.");
    }
    if (!value.objectValue()) return fail("Arguments for " + wire + " must be a JSON object.");
    arguments = *value.objectValue();
  }
  try {
    ToolInvocation invocation(*tool, arguments);
    // The rating is read only after the call has passed its checks. A missing or non-string one
    // leaves risk empty and does not fail the call, and PermissionPolicy::decision does not treat
    // an empty risk as low.
    std::optional<CallRisk> risk;
    if (auto it = arguments.find("risk"); it != arguments.end())
      if (auto s = it->second.stringValue()) risk = callRiskFromRawValue(TextUnits::lowercased(*s));
    return Parsed{std::move(invocation), risk};
  } catch (const ToolCallError& e) {
    return e;
  }
}

}  // namespace AgentKit
