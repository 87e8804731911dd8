/*
 * Finds out what an installed engine supports, from one of two sources. The first runs the
 * engine's executable with "--version" and reads a JSON object from its output; the second looks
 * up the installed version in a manifest and starts no process. Both answer with nothing when they
 * cannot tell, so a caller must read that as unknown rather than as an empty set.
 */
#include "UpdaterKit/EngineProbe.hpp"

#include <nlohmann/json.hpp>

#include <EngineKit/EngineAdapter.hpp>
#include <EngineKit/EngineJSON.hpp>
#include <jsontext/Parse.hpp>

#include "UpdaterKit/TimedProcess.hpp"

namespace UpdaterKit::EngineProbe {

namespace {

// A list of strings, or nothing when the member is null; anything else is a
// decoding error.
std::optional<std::vector<std::string>> probeStringList(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) throw std::invalid_argument("not a list");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) throw std::invalid_argument("not a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Walks the output backwards line by line and takes the last line that starts with "{", so log
// lines around it do no harm. For "log\n{}\n" the first candidate is the empty text after the
// final newline, the second is "{}". Only that line is parsed: if it is malformed, earlier ones
// are not tried.
std::optional<Report> parse(std::string_view output) {
  std::string_view line;
  bool found = false;
  std::size_t end = output.size();
  while (!found && end > 0) {
    const std::size_t newline = output.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view candidate = output.substr(start, end - start);
    if (candidate.starts_with('{')) {
      line = candidate;
      found = true;
    }
    // The first line has been examined, so the search must stop here: npos is no usable end for
    // another round.
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  if (!found) return std::nullopt;

  const auto document = jsontext::parseOrDiscarded(line);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  std::optional<std::vector<std::string>> types, words;
  try {
    for (const auto& [key, value] : document.items()) {
      const std::string field = EngineKit::camelCaseKey(key);
      if (field == "modelTypes") types = probeStringList(value);
      if (field == "capabilities") words = probeStringList(value);
    }
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  Report report;
  // An empty list leaves the model types unset, the same as a null or absent member.
  if (types && !types->empty()) report.modelTypes = std::set<std::string>(types->begin(), types->end());
  report.capabilities = EngineKit::MLXHelperAdapter::capabilities(words);
  return report;
}

std::optional<Report> report(const EngineKit::EngineInstall& install, double timeoutSeconds) {
  if (install.id != OrvaneCore::EngineID::mlx) return std::nullopt;
  try {
    const auto run = runTimedProcess(install.executableURL, {"--version"}, timeoutSeconds);
    // Output from a run that failed or timed out is dropped, even if it holds a complete JSON
    // line.
    if (run.status != 0 || run.timedOut) return std::nullopt;
    return parse(run.output);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Nothing can mean that the probe failed or that the report named no model types; the two are not
// told apart.
std::optional<std::set<std::string>> modelTypes(const EngineKit::EngineInstall& install, double timeoutSeconds) {
  const auto found = report(install, timeoutSeconds);
  return found ? found->modelTypes : std::nullopt;
}

std::optional<std::set<std::string>> manifestArchitectures(const EngineKit::EngineInstall& install,
                                                           const std::optional<EngineManifest>& manifest) {
  if (!manifest) return std::nullopt;
  const auto* engine = manifest->engine(install.id);
  if (!engine) return std::nullopt;
  for (const auto& release : engine->releases) {
    // The first release with the installed version decides. If it has no list, the answer is
    // nothing, and later entries with the same version are not consulted.
    if (!(release.version == install.version)) continue;
    if (!release.supportsArchitectures || release.supportsArchitectures->empty()) return std::nullopt;
    return std::set<std::string>(release.supportsArchitectures->begin(), release.supportsArchitectures->end());
  }
  return std::nullopt;
}

}  // namespace UpdaterKit::EngineProbe
