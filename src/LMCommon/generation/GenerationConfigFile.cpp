/*
 * Reads the optional generation settings of a model folder and merges them into a resolved
 * configuration. Loading goes through decode, which is strict about the ids and lenient about stop
 * strings, and apply then carries the result over.
 */
#include <LMCommon/generation/GenerationConfigFile.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/JSON5Reader.hpp>

namespace LMCommon {

namespace {
void addStopStrings(const PlainValue& json, const char* key, std::set<std::string>& out) {
  auto it = json.find(key);
  if (it == json.end()) return;
  if (it->is_string()) {
    out.insert(it->get<std::string>());
    return;
  }
  if (!it->is_array()) return;
  // The whole list is checked before anything is inserted, so ["a", 5] adds nothing, not just "a".
  for (const auto& member : *it)
    if (!member.is_string()) return;  // one non-string spoils the whole list
  for (const auto& member : *it) out.insert(member.get<std::string>());
}
}  // namespace

GenerationConfigFile GenerationConfigFile::decode(const PlainValue& json) {
  ConfigurationDecoding::requireObject(json, {});
  GenerationConfigFile file;
  if (const auto* eos = ConfigurationDecoding::optionalMember(json, "eos_token_id"))
    file.eosTokenIds = IntOrIntArray::decode(*eos, {"eos_token_id"});
  addStopStrings(json, "stop_strings", file.stopStrings);
  // Both keys feed one set, so a string listed under both is kept once.
  addStopStrings(json, "stop", file.stopStrings);
  return file;
}

PlainValue GenerationConfigFile::encode() const {
  PlainValue object = PlainValue::object();
  if (eosTokenIds) object["eos_token_id"] = eosTokenIds->encode();
  // Strings that were read from "stop" are written under "stop_strings" too; decoding the result
  // gives the same set.
  if (!stopStrings.empty()) {
    PlainValue list = PlainValue::array();
    for (const auto& s : stopStrings) list.push_back(s);  // std::set iterates in ascending order
    object["stop_strings"] = std::move(list);
  }
  return object;
}

std::optional<GenerationConfigFile> GenerationConfigFile::load(const std::filesystem::path& folder) {
  auto file = folder / "generation_config.json";
  std::error_code ec;
  // With the error_code overload a failed lookup counts as a missing file and does not throw.
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  // Only these two error types mean no file; any other exception reaches the caller.
  try {
    return decode(JSON5Reader::readFile(file));
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

void GenerationConfigFile::apply(ResolvedModelConfiguration& configuration) const {
  if (eosTokenIds)
    configuration.eosTokenIds = std::set<TokenID>(eosTokenIds->values.begin(), eosTokenIds->values.end());
  configuration.stopStrings.insert(stopStrings.begin(), stopStrings.end());
}

}  // namespace LMCommon
