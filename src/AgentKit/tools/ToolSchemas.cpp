/*
 * Builds the JSON that tells a model which built-in tools exist and how to call them. definition()
 * supplies a tool's wording, its parameter properties and the required names; schema() takes that
 * value, may add a `risk` argument and wraps the result. exploreSchema and delegateSchema start
 * from the same definitions and add an optional `agent` argument limited to the names of the
 * user's agents. availableTools chooses tools for a situation and takes no part in building
 * schemas. Apart from the constant list in limitedTools, nothing is kept between calls, so each
 * definition is a fresh value that its caller may change.
 */
#include <AgentKit/tools/ToolSchemas.hpp>

#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/shell/AgentShell.hpp>
#include <AgentKit/tools/ExternalToolProvider.hpp>

#include <algorithm>

namespace AgentKit::ToolSchemas {

using EngineKit::JSONValue;
using Object = JSONValue::Object;

namespace {

// The base of the scalar helpers below. `type` must be a JSON Schema type name; it is copied into
// the result without a check.
JSONValue typed(const char* type, std::string description) {
  return JSONValue::object({{"type", type}, {"description", std::move(description)}});
}
JSONValue string(std::string description) { return typed("string", std::move(description)); }
JSONValue integer(std::string description) { return typed("integer", std::move(description)); }
JSONValue boolean(std::string description) { return typed("boolean", std::move(description)); }
// The schema limits only the element type. A count such as "1 to 3" is stated in the description
// text alone, as no minItems or maxItems is set here.
JSONValue stringArray(std::string description) {
  return JSONValue::object(
      {{"type", "array"}, {"description", std::move(description)}, {"items", JSONValue::object({{"type", "string"}})}});
}

// Wording shared by several tools, so that for example edit_file and the entries of a multi-edit
// describe `old`, `new` and `replace_all` in the same words.
const char* const pathDescription = "File path relative to the project root.";
const char* const oldDescription = "Exact text to find.";
const char* const newDescription = "Replacement text.";
const char* const replaceAllDescription = "Replace every occurrence. Default false.";

// An item must carry all three fields, and `status` is a closed list, so a new state has to be
// added to the enum here before a model can be expected to send it.
JSONValue todoItems() {
  auto item = JSONValue::object({
      {"type", "object"},
      {"properties",
       JSONValue::object({
           {"id", string("Short stable identifier for the task.")},
           {"content", string("Short description of the task.")},
           {"status", JSONValue::object(
                          {{"type", "string"}, {"enum", JSONValue::array({"pending", "in_progress", "completed"})}})},
       })},
      {"required", JSONValue::array({"id", "content", "status"})},
  });
  return JSONValue::object({{"type", "array"}, {"description", "Ordered list of todo items."}, {"items", item}});
}

// `replace_all` is left out of `required`; its description tells the model that leaving it out
// means false. The array order carries meaning, since the edits are applied one after another.
JSONValue edits() {
  auto item = JSONValue::object({
      {"type", "object"},
      {"properties", JSONValue::object({
                         {"old", string(oldDescription)},
                         {"new", string(newDescription)},
                         {"replace_all", boolean(replaceAllDescription)},
                     })},
      {"required", JSONValue::array({"old", "new"})},
  });
  return JSONValue::object({{"type", "array"}, {"description", "The replacements, in order."}, {"items", item}});
}

// schema() and exploreSchema both wrap their parts here. delegateSchema passes through it
// indirectly and then takes the finished object apart again, so it depends on the shape returned
// by this call.
JSONValue functionSchema(std::string_view name, std::string description, Object properties,
                         const std::vector<std::string>& required) {
  return ExternalToolSchema::function(name, description, std::move(properties), required);
}

// Keeps the caller's order and stops at 12: of 15 agents the last 3 are left out, of 3 all are
// kept. The pointers refer to elements of `agents`, so they hold only while that vector lives and
// is not changed. An empty result is the callers' signal to return the plain schema.
std::vector<const AgentPersona*> firstAgents(const std::vector<AgentPersona>& agents) {
  std::vector<const AgentPersona*> out;
  for (std::size_t i = 0; i < agents.size() && i < 12; ++i) out.push_back(&agents[i]);
  return out;
}

// The separator depends on the text so far, not on the position, so a single agent gives just its
// name and two give "tester, writer".
std::string joinedNames(const std::vector<const AgentPersona*>& agents) {
  std::string out;
  for (auto* a : agents) {
    if (!out.empty()) out += ", ";
    out += a->name;
  }
  return out;
}

// Entries are split by "; " because a description may itself contain commas. An agent without a
// description adds its name alone: "tester: runs the tests; writer".
std::string joinedEntries(const std::vector<const AgentPersona*>& agents) {
  std::string out;
  for (auto* a : agents) {
    if (!out.empty()) out += "; ";
    out += a->name;
    if (!a->description.empty()) out += ": " + a->description;
  }
  return out;
}

// Pass the same shortened list here as to joinedNames and joinedEntries; otherwise the text would
// name agents that the enum does not permit, or the reverse.
JSONValue nameEnum(const std::vector<const AgentPersona*>& agents) {
  JSONValue::Array names;
  for (auto* a : agents) names.emplace_back(a->name);
  return JSONValue(std::move(names));
}

}  // namespace

// Built on the first call and returned by reference, so callers share one list that lives until
// the program ends. availableTools does not read it directly but asks AgentToolNames::isLimited.
const std::vector<AgentToolName>& limitedTools() {
  static const std::vector<AgentToolName> tools{
      AgentToolName::listFiles,  AgentToolName::readFile, AgentToolName::search,    AgentToolName::glob,
      AgentToolName::writeFile,  AgentToolName::editFile, AgentToolName::multiEdit, AgentToolName::deleteFile,
      AgentToolName::runCommand, AgentToolName::gitCommit};
  return tools;
}

// Each return fills description, properties and required names, in that order. A property missing
// from the third list is optional, and its default is stated in words only, with no "default" key
// in the schema. A new tool needs a case here, or it gets the empty definition at the end.
Definition definition(AgentToolName tool) {
  switch (tool) {
    case AgentToolName::listFiles:
      return {
          "List files and folders under a directory of the project. Ignored files (.gitignore, .orvaneignore) are "
          "hidden.",
          {{"path", string("Directory relative to the project root. Use \".\" for the root.")},
           {"glob", string("Optional filter such as \"**/*.py\" or \"src/*.swift\", relative to path.")}},
          {"path"}};
    // `offset` counts lines from 1, in contrast to the session reader below, whose `offset` counts
    // messages from 0.
    case AgentToolName::readFile:
      return {
          "Read a text file of the project. Lines are numbered. Use offset and limit for long files. Also reads "
          "the text of PDF, Word, Excel, PowerPoint, RTF and EPUB files, and text shown in pictures and scanned "
          "pages.",
          {{"path", string(pathDescription)},
           {"offset", integer("First line to read, 1-based. Default 1.")},
           {"limit", integer("Number of lines to read. Default 400.")}},
          {"path"}};
    case AgentToolName::search:
      return {
          "Search the project's text files with a regular expression. Returns matching lines as path:line: text. "
          "Also searches the text of PDF, Word, Excel, PowerPoint, RTF and EPUB files.",
          {{"pattern", string("Regular expression to search for.")},
           {"glob", string("Optional file filter such as \"**/*.py\".")}},
          {"pattern"}};
    case AgentToolName::writeFile:
      return {"Create a file or replace its whole content. Prefer edit_file for changes to existing files.",
              {{"path", string(pathDescription)}, {"content", string("The complete new file content.")}},
              {"path", "content"}};
    case AgentToolName::editFile:
      return {
          "Replace exact text in a file. old must match the file exactly, including whitespace, and must be "
          "unique unless replace_all is true.",
          {{"path", string(pathDescription)},
           {"old", string(oldDescription)},
           {"new", string(newDescription)},
           {"replace_all", boolean(replaceAllDescription)}},
          {"path", "old", "new"}};
    case AgentToolName::deleteFile:
      return {"Delete a file of the project.", {{"path", string(pathDescription)}}, {"path"}};
    // The shell's path is looked up on each call and put into the text, which lets the model write
    // commands in the syntax of that shell.
    case AgentToolName::runCommand:
      return {"Run a shell command with " + AgentShell::path() +
                  " in the project folder, for example to run tests. Output is returned (last 100 KB).",
              {{"command", string("The shell command.")},
               {"cwd", string("Optional working directory relative to the project root.")},
               {"timeout_s", integer("Timeout in seconds. Default 120.")}},
              {"command"}};
    case AgentToolName::todoWrite:
      return {
          "Replace the session's task checklist. Use this to plan multi-step work and mark items in_progress or "
          "completed.",
          {{"items", todoItems()}},
          {"items"}};
    // The two empty braces mean no properties and no required names, so the call takes an empty
    // argument object.
    case AgentToolName::gitStatus:
      return {"Show the project's git branch and working tree status (read-only).", {}, {}};
    // Both arguments are optional: a call without them asks for the unstaged changes, with no path
    // to narrow them.
    case AgentToolName::gitDiff:
      return {"Show the project's git diff (read-only).",
              {{"path", string("Optional file or folder path relative to the project root.")},
               {"staged", boolean("Show staged changes instead of unstaged. Default false.")}},
              {}};
    case AgentToolName::gitLog:
      return {"Show recent git commits in one-line format (read-only).",
              {{"limit", integer("Number of commits to show (1-50). Default 15.")}},
              {}};
    case AgentToolName::listSkills: return {"List all enabled SKILL.md skills with their short descriptions.", {}, {}};
    case AgentToolName::readSkill:
      return {"Load the full instructions and supporting file list for a named skill.",
              {{"name", string("The skill name to load.")}},
              {"name"}};
    // The word 'self' shares the `session_id` argument with real ids, so the property stays a
    // plain string.
    case AgentToolName::readSession:
      return {"Read messages from another session (or 'self' for earlier compacted messages in this session).",
              {{"session_id", string("Session UUID, or 'self' for this session.")},
               {"offset", integer("0-based message index. Default 0.")},
               {"limit", integer("Max messages to return. Default 20.")}},
              {"session_id"}};
    case AgentToolName::glob:
      return {"Find project files matching a glob pattern such as '**/*.swift' or 'src/*.ts' (respects .gitignore).",
              {{"pattern", string("Glob pattern relative to the project root.")}},
              {"pattern"}};
    // exploreSchema reuses the `tasks` property from here but writes its own description, so a
    // change to this wording does not reach the variant that names agents.
    case AgentToolName::explore:
      return {
          "Launch up to 3 read-only exploration sub-agents in parallel to investigate separate parts of the "
          "codebase and return concise reports.",
          {{"tasks", stringArray("1 to 3 focused read-only investigation questions.")}},
          {"tasks"}};
    // Since each edit works on the result of the one before, a later `old` has to match the
    // already changed text: with a to b and then b to c, a file holding just "a" ends as "c".
    case AgentToolName::multiEdit:
      return {
          "Make several exact-text replacements in one file in a single step. Edits apply in order, each to the "
          "result of the one before; if any edit fails, nothing is changed.",
          {{"path", string(pathDescription)}, {"edits", edits()}},
          {"path", "edits"}};
    // `paths` is optional, and leaving it out widens the commit to every change, so the
    // description has to say so plainly.
    case AgentToolName::gitCommit:
      return {
          "Commit changes to the project's git repository. Stages the named paths (or every change in the "
          "project) and commits them. Never amends, pushes or rewrites history.",
          {{"message", string("The commit message: a short first line, then an optional body.")},
           {"paths", stringArray("Optional files or folders to commit, relative to the project root. Leave out to "
                                 "commit every change.")}},
          {"message"}};
    // The patch is one string argument, so the schema cannot express its form and the description
    // has to teach the whole grammar. The adjacent literals join into one text, which makes the
    // blanks at their ends count: '*** ' at the end of one and 'Delete File:' at the start of the
    // next form a single marker.
    case AgentToolName::applyPatch:
      return {
          "Change several files in one step with a patch: edit, add and delete files together. Every file is "
          "checked first; if any part does not match, nothing is changed. Form: '*** Begin Patch', then per file "
          "'*** Update File: <path>' followed by hunks ('@@' line, then lines starting with ' ' for unchanged "
          "context, '-' for removed, '+' for added), or '*** Add File: <path>' followed by '+' lines, or '*** "
          "Delete File: <path>'; to rename or move a file put '*** Move to: <new path>' on the line after its '*** "
          "Update File:' line (hunks are optional then; a folder of text files is moved the same way, without "
          "hunks); end with '*** End Patch'. A unified diff with '--- a/<path>' and '+++ b/<path>' lines is read "
          "too.",
          {{"patch", string("The whole patch text.")}},
          {"patch"}};
    // delegateSchema inserts the agents' names at the first full stop of this description. Keep
    // dots, as in a file name, out of the first sentence, or the insertion lands in the middle of
    // it.
    case AgentToolName::delegate:
      return {
          "Hand one separate piece of work to a sub-agent that can read, change files and run commands in this "
          "project, under the same approvals as you. It knows nothing of this conversation, so 'task' must say "
          "everything it needs. It reports what it did and which files it changed. Do small changes yourself.",
          {{"task", string("The whole task, with the files to work on and how to check the result.")}},
          {"task"}};
  }
  // Reached only for a value that no case names. It gives an empty description without parameters,
  // where running off the end of the function would be undefined behaviour.
  return {};
}

// `def` is this call's own copy, so the added argument does not leak into later calls. Both
// conditions must hold: a tool that changes nothing keeps its plain arguments even when `withRisk`
// is set.
JSONValue schema(AgentToolName tool, bool withRisk) {
  auto def = definition(tool);
  if (withRisk && AgentToolNames::isChanging(tool)) {
    def.properties["risk"] = JSONValue::object(
        {{"type", "string"},
         {"enum", JSONValue::array({"low", "high"})},
         {"description",
          "low: safe and easy to undo. high: destructive, irreversible, or reaches outside the project."}});
    // Appended after the tool's own names: {path, content} becomes {path, content, risk}. Without
    // this line the property would be offered but the model could leave it out.
    def.required.push_back("risk");
  }
  return functionSchema(AgentToolNames::rawValue(tool), std::move(def.description), std::move(def.properties),
                        def.required);
}

// The three filters add up, and a tool has to pass each one that is switched on. The result keeps
// the order of allCases().
std::vector<AgentToolName> availableTools(bool shell, bool readOnly, bool limited) {
  std::vector<AgentToolName> out;
  for (auto tool : AgentToolNames::allCases()) {
    // Of the git tools only the commit is tied to the shell here; status, diff and log pass this
    // test without it.
    if (!shell && (tool == AgentToolName::runCommand || tool == AgentToolName::gitCommit)) continue;
    if (readOnly && AgentToolNames::isChanging(tool)) continue;
    if (limited && !AgentToolNames::isLimited(tool)) continue;
    out.push_back(tool);
  }
  return out;
}

JSONValue exploreSchema(const std::vector<AgentPersona>& agents) {
  auto kept = firstAgents(agents);
  // An empty enum would permit no value at all, so without agents the schema has no `agent`
  // property.
  if (kept.empty()) return schema(AgentToolName::explore, false);
  auto def = definition(AgentToolName::explore);
  def.properties["agent"] =
      JSONValue::object({{"type", "string"},
                         {"enum", nameEnum(kept)},
                         {"description",
                          "Which of the user's agents does the tasks, following its own instructions. Leave out for a "
                          "plain explorer. " +
                              joinedEntries(kept)}});
  // The name is written out and must stay equal to the raw value of AgentToolName::explore, which
  // the plain schema uses. Only `tasks` is required, so leaving out `agent` still selects the
  // plain explorer.
  return functionSchema("explore",
                        "Give 1 to 3 read-only investigation tasks to sub-agents; they report back. 'agent' picks one "
                        "of the user's agents: " +
                            joinedNames(kept) + ".",
                        std::move(def.properties), {"tasks"});
}

// Works on the finished plain schema rather than on the definition, so the `risk` argument, when
// present, is carried over without being handled again.
JSONValue delegateSchema(const std::vector<AgentPersona>& agents, bool withRisk) {
  auto plain = schema(AgentToolName::delegate, withRisk);
  auto kept = firstAgents(agents);
  if (kept.empty()) return plain;
  // These three are copies, taken from the outside in. After the change they have to be put back
  // from the inside out, properties into parameters and parameters into function, or the new
  // argument would be lost. at() throws if the wrapped schema lacks one of these keys.
  auto function = *plain.objectValue()->at("function").objectValue();
  auto parameters = *function.at("parameters").objectValue();
  auto properties = *parameters.at("properties").objectValue();
  properties["agent"] = JSONValue::object(
      {{"type", "string"},
       {"enum", nameEnum(kept)},
       {"description",
        "Which of the user's agents does the task, following its own instructions and tool list. Leave "
        "out for a plain sub-agent. " +
            joinedEntries(kept)}});
  parameters["properties"] = JSONValue(std::move(properties));
  // A reference into `function`, used until the new description is complete; the assignment below
  // replaces the text it refers to.
  const std::string& text = *function.at("description").stringValue();
  // With agents tester and writer, "Hand ... as you. It knows ..." becomes "Hand ... as you;
  // 'agent' picks one of the user's agents: tester, writer. It knows ...". The rest starts after
  // the old full stop and keeps its leading blank. A text without a full stop stays as it is, and
  // the agents then appear only in the `agent` property.
  auto dot = text.find('.');
  std::string description = dot == std::string::npos
                                ? text
                                : text.substr(0, dot) +
                                      "; 'agent' picks one of the user's agents: " + joinedNames(kept) + "." +
                                      text.substr(dot + 1);
  function["description"] = JSONValue(std::move(description));
  function["parameters"] = JSONValue(std::move(parameters));
  // The outer object is rebuilt from these two keys alone, so any further top-level key added to
  // the plain schema would have to be copied here as well.
  return JSONValue::object({{"type", "function"}, {"function", JSONValue(std::move(function))}});
}

}  // namespace AgentKit::ToolSchemas
