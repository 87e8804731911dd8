/*
 * Reduces a model folder to at most one chat template and one parser name. `load` reads both files
 * on each call; the template inside the JSON configuration wins when it resolves to a text, and
 * the text of the Jinja file fills in otherwise. Decoding throws on wrong shapes, but
 * `readConfigurationFile` catches this, so a malformed configuration looks the same to `load` as a
 * missing one.
 */
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/toolcalls/TokenizerToolCallConfiguration.hpp>

#include <textcoding/UTF8.hpp>

#include <fstream>
#include <sstream>

namespace LMCommon {

namespace {

// The parts of "tokenizer_config.json" that matter here; other keys are
// ignored. A null entry counts as absent.
struct ConfigurationFile {
  std::optional<TokenizerToolCallConfiguration::ChatTemplate> chatTemplate;
  std::optional<std::string> toolParserType;

  // One wrongly typed entry rejects the whole file: the exception leaves before `file` is
  // returned, so a valid entry beside it is dropped too.
  static ConfigurationFile decode(const PlainValue& json) {
    if (!json.is_object()) throw DecodingError::typeMismatch({}, "a keyed container");
    ConfigurationFile file;
    if (auto it = json.find("chat_template"); it != json.end() && !it->is_null())
      file.chatTemplate = TokenizerToolCallConfiguration::ChatTemplate::decode(*it);
    if (auto it = json.find("tool_parser_type"); it != json.end() && !it->is_null()) {
      if (!it->is_string()) throw DecodingError::typeMismatch({"tool_parser_type"}, "String");
      file.toolParserType = it->get<std::string>();
    }
    return file;
  }
};

std::optional<ConfigurationFile> readConfigurationFile(const std::filesystem::path& file) {
  try {
    return ConfigurationFile::decode(JSON5Reader::readFile(file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The whole file as UTF-8 text; nothing when it is missing, unreadable or
// not UTF-8.
std::optional<std::string> readText(const std::filesystem::path& file) {
  // The overload taking an error code reports a failed lookup as false instead of throwing.
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the failbit of `text` here, not the badbit of `stream`, so it isn't taken
  // for a read error.
  text << stream.rdbuf();
  if (stream.bad()) return std::nullopt;
  auto contents = text.str();
  if (!textcoding::isValidUTF8(contents)) return std::nullopt;
  return contents;
}

}  // namespace

TokenizerToolCallConfiguration::ChatTemplate TokenizerToolCallConfiguration::ChatTemplate::decode(
    const PlainValue& json) {
  if (json.is_string()) return {json.get<std::string>()};
  if (!json.is_array()) throw DecodingError::typeMismatch({"chat_template"}, "an unkeyed container");
  std::vector<Named> named;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto& entry = json[i];
    // Names the failing element: a second entry without "name" is reported under "chat_template",
    // "Index 1".
    std::vector<std::string> path = {"chat_template", "Index " + std::to_string(i)};
    if (!entry.is_object()) throw DecodingError::typeMismatch(path, "a keyed container");
    auto name = entry.find("name");
    auto text = entry.find("template");
    if (name == entry.end()) throw DecodingError::keyNotFound(path, "name");
    if (text == entry.end()) throw DecodingError::keyNotFound(path, "template");
    if (!name->is_string() || !text->is_string()) throw DecodingError::typeMismatch(path, "String");
    named.push_back({name->get<std::string>(), text->get<std::string>()});
  }
  return {std::move(named)};
}

std::optional<std::string> TokenizerToolCallConfiguration::ChatTemplate::resolved() const {
  if (const auto* single = std::get_if<std::string>(&value)) return *single;
  const auto& named = std::get<std::vector<Named>>(value);
  // The wanted names form the outer loop, so "tool_use" wins even when "default" is listed before
  // it.
  for (const char* wanted : {"tool_use", "default"})
    for (const auto& entry : named)
      if (entry.name == wanted) return entry.templateText;
  return std::nullopt;
}

TokenizerToolCallConfiguration TokenizerToolCallConfiguration::load(const std::filesystem::path& directory) {
  auto file = readConfigurationFile(directory / "tokenizer_config.json");
  auto jinja = readText(directory / "chat_template.jinja");
  if (!file) return {jinja, std::nullopt};
  std::optional<std::string> chatTemplate;
  if (file->chatTemplate) chatTemplate = file->chatTemplate->resolved();
  // Presence decides, not content: an empty template text in the configuration still takes
  // precedence over the Jinja file.
  return {chatTemplate ? chatTemplate : jinja, file->toolParserType};
}

}  // namespace LMCommon
