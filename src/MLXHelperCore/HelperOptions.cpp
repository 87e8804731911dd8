/*
 * Turns command-line arguments into HelperOptions and derives paths, the cache store and the
 * model's alias from them. One option table drives parsing, the usage line and the help text, so
 * names and help texts are written once. Parsing checks just the form of the arguments; `validate`
 * is a separate step that checks ranges and combinations, and the derived values expect it to have
 * passed. The version record is written and read here too, so both directions must agree on keys
 * and types.
 */
#include "MLXHelperCore/HelperOptions.hpp"

#include <jsontext/Parse.hpp>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace MLXHelperCore {

namespace {

// `text` and `optionalText` are parsed alike. `integer` makes `assign` parse a number, and `flag`
// means that no value is taken.
enum class Kind { text, optionalText, integer, flag };

struct OptionEntry {
  std::string_view name;       // without the dashes
  std::string_view valueName;  // shown as "<valueName>"
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // shown as "(default: ...)"
};

// In the order of the members; the help and the usage list them so.
constexpr OptionEntry optionTable[] = {
    {"model", "model", Kind::optionalText, "Model directory (config.json, *.safetensors, tokenizer).", ""},
    {"context", "context", Kind::integer, "Context length in tokens.", "4096"},
    {"host", "host", Kind::text, "Address to bind.", "127.0.0.1"},
    {"port", "port", Kind::integer, "Port to listen on.", "8080"},
    {"alias", "alias", Kind::optionalText, "Model ID reported by /v1/models.", ""},
    {"log-file", "log-file", Kind::optionalText, "Also append log lines to this file.", ""},
    {"prompt-cache-dir", "prompt-cache-dir", Kind::optionalText,
     "Save the KV cache of long shared prompt prefixes (system prompts) in this folder and reuse it across "
     "restarts. Off when not given.",
     ""},
    {"prompt-cache-max-mb", "prompt-cache-max-mb", Kind::integer,
     "Size limit of --prompt-cache-dir; least recently used files are deleted above it.", "2048"},
    {"draft-model", "draft-model", Kind::optionalText,
     "Folder of a small model from the same family. It proposes tokens that the main model checks (speculative "
     "decoding). Text models only.",
     ""},
    {"draft-tokens", "draft-tokens", Kind::integer, "How many tokens the draft model proposes in each round.", "2"},
    {"embeddings", "", Kind::flag, "Load an embedding model and serve /v1/embeddings instead of completions.", ""},
    {"version", "", Kind::flag, "Print the version and supported model types as JSON, then exit.", ""},
};

// Gives "--port <port>" for an option with a value and "--version" for a flag. Error messages,
// usage and help share it.
std::string synopsis(const OptionEntry& entry) {
  std::string s = "--" + std::string(entry.name);
  if (entry.kind != Kind::flag) s += " <" + std::string(entry.valueName) + ">";
  return s;
}

// Stores one parsed value in its member. The names here must match the table: an option added
// there without a branch here would be accepted and its value dropped. Flags do not come here;
// `parse` sets them itself.
void assign(HelperOptions& o, std::string_view name, const std::string& value, const OptionEntry& entry) {
  std::int64_t number = 0;
  if (entry.kind == Kind::integer) {
    // The number must use up the whole text. "80x" stops before the end, "" has no digits and a
    // value beyond 64 bits sets `ec`, so all three are refused. "-1" parses, and `validate` judges
    // its range.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
      throw OptionError("The value '" + value + "' is invalid for '" + synopsis(entry) + "'");
  }
  if (name == "model")
    o.model = value;
  else if (name == "context")
    o.context = number;
  else if (name == "host")
    o.host = value;
  else if (name == "port")
    o.port = number;
  else if (name == "alias")
    o.alias = value;
  else if (name == "log-file")
    o.logFile = value;
  else if (name == "prompt-cache-dir")
    o.promptCacheDir = value;
  else if (name == "prompt-cache-max-mb")
    o.promptCacheMaxMB = number;
  else if (name == "draft-model")
    o.draftModel = value;
  else if (name == "draft-tokens")
    o.draftTokens = number;
}

const OptionEntry* findOption(std::string_view name) {
  for (const auto& entry : optionTable)
    if (entry.name == name) return &entry;
  return nullptr;
}

// An empty `user` means the current one: HOME wins if it is set and not empty, then the password
// database is asked. An empty result means the folder is unknown, which `expandUserPath` checks
// for.
std::filesystem::path homeFolder(std::string_view user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
  }
  if (auto* pw = getpwnam(std::string(user).c_str()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Folder URLs carry no trailing separator in their path.
std::filesystem::path withoutTrailingSlash(std::filesystem::path path) {
  // "/models/a//" becomes "/models/a". The size test keeps the root "/" from becoming empty.
  auto text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Splits `text` into lines of at most `width` characters at spaces.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    auto word = text.substr(start, end - start);
    // The 1 counts the space that would join the word to the line. With width 10, "Model ID" (8)
    // and "reported" (8) would make 17, so a new line starts. A word longer than the width is not
    // split and gets a line to itself.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    start = end + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

std::filesystem::path expandUserPath(std::string_view path) {
  std::filesystem::path result;
  if (!path.empty() && path.front() == '~') {
    auto slash = path.find('/');
    // For "~user/models" the slash is at 5, so 4 characters from position 1 give "user". For "~"
    // and "~/models" the name is empty.
    auto user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    auto home = homeFolder(user);
    if (home.empty()) {
      result = std::string(path);  // an unknown user: left as written
    } else {
      result = home;
      // "~" and "~/" both give the home folder itself, with nothing joined to it.
      if (slash != std::string_view::npos && slash + 1 < path.size()) result /= std::string(path.substr(slash + 1));
    }
  } else {
    result = std::string(path);
  }
  // This also applies to a "~name" that was left as written: it becomes an entry of the working
  // folder. If the working folder cannot be read, the path stays relative and nothing is thrown.
  if (result.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) result = cwd / result;
  }
  return result;
}

void HelperOptions::validate() const {
  // Lets `--version` work alone, although a model is otherwise required.
  if (printVersion) return;
  if (!model || model->empty()) throw OptionError("--model is required");
  if (context < minimumContextLength)
    throw OptionError("--context must be at least " + std::to_string(minimumContextLength));
  // Port 0 is accepted; 65535 is the highest TCP port.
  if (port < 0 || port > 65535) throw OptionError("--port must be between 0 and 65535");
  if (promptCacheMaxMB < 1) throw OptionError("--prompt-cache-max-mb must be greater than 0");
  if (draftTokens < 1 || draftTokens > 16) throw OptionError("--draft-tokens must be between 1 and 16");
  // Not giving the option is fine, but giving it with an empty value is not: an empty path would
  // expand to the working folder.
  if (draftModel && draftModel->empty()) throw OptionError("--draft-model must not be empty");
  if (draftModel && embeddings) throw OptionError("--draft-model cannot be used with --embeddings");
  if (promptCacheDir && promptCacheDir->empty()) throw OptionError("--prompt-cache-dir must not be empty");
}

std::optional<std::filesystem::path> HelperOptions::modelURL() const {
  if (!model) return std::nullopt;
  return withoutTrailingSlash(expandUserPath(*model));
}

std::optional<std::filesystem::path> HelperOptions::draftModelURL() const {
  if (!draftModel) return std::nullopt;
  return withoutTrailingSlash(expandUserPath(*draftModel));
}

std::optional<PromptCacheStore> HelperOptions::promptCacheStore() const {
  if (!promptCacheDir) return std::nullopt;
  // The path is made absolute first, so the store does not depend on later changes of the working
  // folder.
  return PromptCacheStore::withMegabytes(withoutTrailingSlash(expandUserPath(*promptCacheDir)), promptCacheMaxMB);
}

// An alias that is not empty wins. Otherwise the last two parts of the model's path are used:
// "/models/org/name" gives "org/name". A folder directly under the root gives just its own name,
// so "/models" gives "models", and the root itself gives "/".
std::string HelperOptions::resolvedAlias() const {
  if (alias && !alias->empty()) return *alias;
  auto url = modelURL();
  if (!url) return "model";
  // Normalizing resolves "." and ".." by text alone, without looking at the disk. It can leave a
  // trailing slash ("/m/a/.." becomes "/m/"), which would make the file name empty, so the slash
  // is stripped again.
  auto folder = withoutTrailingSlash(url->lexically_normal());
  auto name = folder.filename().string();
  auto parent = folder.parent_path().filename().string();
  if (parent.empty() || parent == "/") return name.empty() ? folder.string() : name;
  return parent + "/" + name;
}

HelperCommandLine HelperCommandLine::parse(const std::vector<std::string>& arguments) {
  HelperCommandLine result;
  // A separate pass ahead of the parsing, so help is shown even when other arguments are wrong. It
  // looks at each argument by itself: in "--model -h" the "-h" still asks for help.
  for (const auto& argument : arguments)
    if (argument == "-h" || argument == "--help") {
      result.showHelp = true;
      return result;
    }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Long options are the sole accepted form. "-p" and a bare "--" are reported as unknown
    // options, while "-" and "file" are unexpected arguments.
    if (!argument.starts_with("--") || argument.size() == 2) {
      if (argument.starts_with("-") && argument.size() > 1) throw OptionError("Unknown option '" + argument + "'");
      throw OptionError("Unexpected argument '" + argument + "'");
    }
    std::string name = argument.substr(2);
    std::optional<std::string> attached;
    // Splits at the first "=", so "--alias=a=b" gives the value "a=b". The value is copied out
    // before `name` is cut, since the cut drops it.
    if (auto equals = name.find('='); equals != std::string::npos) {
      attached = name.substr(equals + 1);
      name.resize(equals);
    }
    const OptionEntry* entry = findOption(name);
    if (!entry) throw OptionError("Unknown option '--" + name + "'");
    if (entry->kind == Kind::flag) {
      if (attached) throw OptionError("The flag '--" + name + "' does not take a value");
      // The else branch stands for `--version`, the one other flag in the table. A third flag
      // needs a branch of its own.
      if (name == "embeddings")
        result.options.embeddings = true;
      else
        result.options.printVersion = true;
      continue;
    }
    std::string value;
    if (attached) {
      value = *attached;
    } else {
      // A value may start with one dash ("-1"), never with two.
      if (i + 1 >= arguments.size() || arguments[i + 1].starts_with("--"))
        throw OptionError("Missing value for '" + synopsis(*entry) + "'");
      // Moves `i` past the value so that the loop does not read it as an option. A value that
      // starts with two dashes has to be attached: "--alias=--x".
      value = arguments[++i];
    }
    // An option given twice overwrites its earlier value, so the last one counts.
    assign(result.options, name, value, *entry);
  }
  return result;
}

std::string HelperCommandLine::usage(std::string_view commandName) {
  std::string text = "Usage: " + std::string(commandName);
  for (const auto& entry : optionTable) text += " [" + synopsis(entry) + "]";
  text += "\n  See '" + std::string(commandName) + " --help' for more information.\n";
  return text;
}

std::string HelperCommandLine::help(std::string_view commandName, std::string_view abstract) {
  // Descriptions start at column 28 and are wrapped to the remaining 52 characters.
  constexpr std::size_t column = 28, width = 80;
  std::string text = "OVERVIEW: " + std::string(abstract) + "\n\nUSAGE: " + std::string(commandName);
  for (const auto& entry : optionTable) text += " [" + synopsis(entry) + "]";
  text += "\n\nOPTIONS:\n";
  auto entry = [&](const std::string& name, const std::string& description) {
    auto lines = wrap(description, width - column);
    std::string head = "  " + name;
    // At least two spaces must separate name and description. "  --port <port>" is 15 long and
    // shares its line; "  --prompt-cache-dir <prompt-cache-dir>" is 39, so it gets a line of its
    // own and the description starts below.
    if (head.size() + 2 > column) {
      text += head + "\n";
      head.clear();
    }
    // Runs at least once, so an entry without a description still shows its name.
    for (std::size_t i = 0; i < std::max<std::size_t>(lines.size(), 1); ++i) {
      std::string line = i == 0 ? head : std::string();
      line.resize(column, ' ');
      text += line + (i < lines.size() ? lines[i] : std::string()) + "\n";
    }
  };
  for (const auto& option : optionTable) {
    std::string description(option.help);
    if (!option.defaultText.empty()) description += " (default: " + std::string(option.defaultText) + ")";
    entry(synopsis(option), description);
  }
  entry("-h, --help", "Show help information.");
  return text;
}

std::string VersionInfo::json() const {
  try {
    nlohmann::json j = nlohmann::json::object();  // std::map: keys in byte order
    j["version"] = version;
    j["engine_api"] = engineAPI;
    j[std::string(runtimeVersionKey)] = runtimeVersion;
    j["model_types"] = modelTypes;
    j["capabilities"] = capabilities;
    // Indent -1 keeps the record on one line. Bytes that are not valid UTF-8 are replaced instead
    // of making `dump` throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "";
  }
}

// Reads what `json` writes. Keys beyond the five are ignored.
VersionInfo VersionInfo::decode(std::string_view text) {
  try {
    auto j = jsontext::parse(text);
    auto strings = [&](const char* key) {
      const auto& list = j.at(key);
      if (!list.is_array()) throw std::runtime_error(std::string("\"") + key + "\" must be a list");
      std::vector<std::string> out;
      for (const auto& item : list) {
        if (!item.is_string()) throw std::runtime_error(std::string("\"") + key + "\" must hold texts");
        out.push_back(item.get<std::string>());
      }
      return out;
    };
    auto text_ = [&](std::string_view key) {
      const auto& v = j.at(std::string(key));
      if (!v.is_string()) throw std::runtime_error("\"" + std::string(key) + "\" must be a text");
      return v.get<std::string>();
    };
    VersionInfo info;
    info.version = text_("version");
    const auto& api = j.at("engine_api");
    if (!api.is_number_integer()) throw std::runtime_error("\"engine_api\" must be a whole number");
    info.engineAPI = api.get<std::int64_t>();
    info.runtimeVersion = text_(runtimeVersionKey);
    info.modelTypes = strings("model_types");
    info.capabilities = strings("capabilities");
    return info;
  } catch (const nlohmann::json::exception& e) {
    // Reached for instance when `at` finds a key missing. The type errors thrown above are already
    // std::runtime_error and pass through unchanged.
    throw std::runtime_error(std::string("not a version record: ") + e.what());
  }
}

}  // namespace MLXHelperCore
