/*
 * Cleans, stores and looks up chat presets and each model's default. Both ways of filling a
 * library, the constructor and decoded, end in save and setDefault, so stored data passes the same
 * checks as a single edit. save compares names through nameKey, and setDefault accepts only an id
 * that is held, which keeps defaults from pointing at nothing. matching cleans its input with the
 * same helpers as normalized, so the two sides can be compared directly.
 */
#include <ChatKit/settings/ChatPreset.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace ChatKit {

namespace {

std::string firstCharacters(std::string_view text, std::size_t count) {
  return std::string(OrvaneCore::TextUnits::leadingCharacters(text, count));
}

// Decomposed, case-folded and without combining marks: two names match when
// these are equal.
icu::UnicodeString nameKey(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  if (U_FAILURE(status)) return text.foldCase();
  // "É" becomes "E" plus an accent, then "e" plus an accent, and the loop below drops the accent,
  // leaving "e". The second normalization is needed because case folding can produce text that is
  // not decomposed.
  icu::UnicodeString folded = nfd->normalize(text, status).foldCase();
  folded = nfd->normalize(folded, status);
  icu::UnicodeString out;
  for (int32_t i = 0; i < folded.length();) {
    UChar32 c = folded.char32At(i);
    auto type = u_charType(c);
    if (type != U_NON_SPACING_MARK && type != U_COMBINING_SPACING_MARK && type != U_ENCLOSING_MARK) out.append(c);
    // Characters outside the basic plane take two UTF-16 units, so the step depends on the
    // character just read.
    i += U16_LENGTH(c);
  }
  return out;
}

std::string twoDecimals(double value) {
  char buffer[64];
  // to_chars does not consult the locale, and 0.2 comes out as "0.20". It writes no terminating
  // null, so result.ptr marks the end.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  return std::string(buffer, result.ptr);
}

// Shared by normalized and matching, so a stored prompt and a looked-up one are cut alike.
// Trimming comes first, so whitespace at the ends does not use up the length limit, and a blank
// prompt counts as absent.
std::optional<std::string> normalizedPrompt(const std::optional<std::string>& prompt) {
  if (!prompt) return std::nullopt;
  auto trimmed = OrvaneCore::TextUnits::trimmed(*prompt);
  if (trimmed.empty()) return std::nullopt;
  return firstCharacters(trimmed, ChatPreset::maxPromptLength);
}

}  // namespace

bool presetNamesMatch(std::string_view a, std::string_view b) { return nameKey(a) == nameKey(b); }

ChatPreset ChatPreset::normalized() const {
  ChatPreset out = *this;
  std::string oneLine = name;
  // Done before trimming, so line feeds at either end become spaces and are trimmed off with the
  // rest.
  std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
  out.name = firstCharacters(OrvaneCore::TextUnits::trimmed(oneLine), maxNameLength);
  out.systemPrompt = normalizedPrompt(systemPrompt);
  out.sampling = sampling.clamped();
  return out;
}

std::string ChatPreset::summary() const {
  std::vector<std::string> parts;
  if (systemPrompt) parts.push_back("System prompt");
  if (sampling.temperature) parts.push_back("Temperature " + twoDecimals(*sampling.temperature));
  if (sampling.topP) parts.push_back(*sampling.topP >= 1 ? "Top P off" : "Top P " + twoDecimals(*sampling.topP));
  if (sampling.maxTokens)
    parts.push_back(*sampling.maxTokens == 0 ? "No reply limit"
                                             : "Up to " + std::to_string(*sampling.maxTokens) + " tokens");
  if (parts.empty()) return "App settings";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " \u00B7 ";
    out += parts[i];
  }
  return out;
}

ChatPresetLibrary::ChatPresetLibrary(const std::vector<ChatPreset>& given,
                                     const std::map<std::string, UUID>& defaults) {
  // Presets go in before defaults because setDefault ignores an id that is not held yet. If two
  // given presets share a name, the later one takes over the earlier one's id, and a default
  // naming the later id is dropped.
  for (const auto& preset : given) save(preset);
  for (const auto& [model, id] : defaults) setDefault(id, model);
}

const ChatPresetLibrary& ChatPresetLibrary::builtIn() {
  // Built once, on the first call, and shared by reference afterwards. The ids are fixed, so a
  // stored model default can still find its built-in preset in a later run. Each literal has to
  // parse, as the result is dereferenced unchecked.
  static const ChatPresetLibrary library = [] {
    auto id = [](const char* text) { return *UUID::parse(text); };
    return ChatPresetLibrary(
        {
            ChatPreset{id("00000000-0000-4000-8000-000000000001"), "Precise",
                       "Answer accurately and briefly. If you are not sure, say so instead of guessing.",
                       ThreadSampling{0.2, std::nullopt, std::nullopt}},
            ChatPreset{
                id("00000000-0000-4000-8000-000000000002"), "Creative writer",
                "You are a creative writing partner. Offer vivid, original ideas and prose, and vary your style.",
                ThreadSampling{1.0, 0.95, std::nullopt}},
            ChatPreset{
                id("00000000-0000-4000-8000-000000000003"), "Code reviewer",
                "You are a careful code reviewer. Point out bugs, risks and simpler alternatives, most important "
                "first, with short code examples.",
                ThreadSampling{0.3, std::nullopt, std::nullopt}},
        },
        {});
  }();
  return library;
}

std::optional<ChatPreset> ChatPresetLibrary::save(const ChatPreset& preset) {
  // Cleaning comes before the lookups, so a name that differs from a held one just by spaces at
  // its ends still counts as the same. A name that is blank after cleaning is refused.
  ChatPreset candidate = preset.normalized();
  if (candidate.name.empty()) return std::nullopt;
  auto key = nameKey(candidate.name);
  auto byName =
      std::find_if(presets.begin(), presets.end(), [&](const ChatPreset& p) { return nameKey(p.name) == key; });
  auto byID = std::find_if(presets.begin(), presets.end(), [&](const ChatPreset& p) { return p.id == candidate.id; });
  if (byID != presets.end()) {
    // A preset may keep its own name or change its case, but not take another's, which would leave
    // two presets with one name.
    if (byName != presets.end() && byName->id != candidate.id) return std::nullopt;
    *byID = candidate;
    return candidate;
  }
  if (byName != presets.end()) {
    // Keeping the held id leaves model defaults that point to it valid. The returned preset can
    // therefore carry another id than the one passed in.
    candidate.id = byName->id;
    *byName = candidate;
    return candidate;
  }
  // Checked after both replacements, so a full library can still be edited.
  if (presets.size() >= maxPresets) return std::nullopt;
  presets.push_back(candidate);
  return candidate;
}

void ChatPresetLibrary::remove(const UUID& id) {
  std::erase_if(presets, [&](const ChatPreset& p) { return p.id == id; });
  // Without this, a model could keep a default whose preset is gone.
  std::erase_if(modelDefaults, [&](const auto& entry) { return entry.second == id; });
}

void ChatPresetLibrary::setDefault(const std::optional<UUID>& presetID, const std::string& model) {
  if (model.empty()) return;
  if (!presetID) {
    modelDefaults.erase(model);
    return;
  }
  // An unknown id leaves the model's earlier default in place instead of clearing it.
  if (!preset(*presetID)) return;
  modelDefaults.insert_or_assign(model, *presetID);
}

std::optional<ChatPreset> ChatPresetLibrary::preset(const UUID& id) const {
  for (const auto& p : presets)
    if (p.id == id) return p;
  return std::nullopt;
}

std::optional<ChatPreset> ChatPresetLibrary::presetForModel(const std::optional<std::string>& model) const {
  if (!model || modelDefaults.empty()) return std::nullopt;
  auto it = modelDefaults.find(*model);
  if (it == modelDefaults.end()) return std::nullopt;
  return preset(it->second);
}

std::optional<ChatPreset> ChatPresetLibrary::matching(const std::optional<std::string>& systemPrompt,
                                                      const ThreadSampling& sampling) const {
  // An absent or blank prompt matches just those presets that have no prompt. If several presets
  // fit, list order decides.
  auto prompt = normalizedPrompt(systemPrompt);
  auto clamped = sampling.clamped();
  for (const auto& p : presets)
    if (p.systemPrompt == prompt && p.sampling == clamped) return p;
  return std::nullopt;
}

std::string ChatPresetLibrary::encoded() const {
  try {
    JSONEncoder encoder;
    encoder.sortedKeys = true;
    JSON defaults = JSON::object();
    for (const auto& [model, id] : modelDefaults) defaults[model] = id.uuidString();
    JSON list = JSON::array();
    for (const auto& p : presets) list.push_back(encoder.value(p));
    JSON root = JSON::object();
    root["modelDefaults"] = std::move(defaults);
    root["presets"] = std::move(list);
    return encoder.text(root);
  } catch (const std::exception&) {
    // Text with neither key decodes to an empty library, not to the built-in one.
    return "{}";
  }
}

ChatPresetLibrary ChatPresetLibrary::decoded(const std::optional<std::string>& data) {
  if (!data) return builtIn();
  try {
    JSONDecoder decoder;
    JSON root = JSONDecoder::parse(*data);
    auto list = decoder.optionalField<std::vector<ChatPreset>>(root, "presets").value_or(std::vector<ChatPreset>{});
    auto defaults = decoder.optionalField<std::map<std::string, UUID>>(root, "modelDefaults")
                        .value_or(std::map<std::string, UUID>{});
    // Going through the constructor applies the name, size and default rules to stored data again.
    // An exception anywhere in the block gives the built-in library as a whole, never a partly
    // read one.
    return ChatPresetLibrary(list, defaults);
  } catch (const std::exception&) {
    return builtIn();
  }
}

JSON toJSON(const ChatPreset& p, const JSONEncoder& e) {
  JSON out = JSON::object();
  e.put(out, "id", p.id);
  e.put(out, "name", p.name);
  e.put(out, "systemPrompt", p.systemPrompt);
  e.put(out, "sampling", p.sampling);
  return out;
}

// Reads the values as they stand; cleaning is left to the library's constructor. The keys must
// stay the same as in toJSON, or presets already stored would no longer be read.
void fromJSON(const JSON& j, const JSONDecoder& d, ChatPreset& p) {
  p.id = d.field<UUID>(j, "id");
  p.name = d.field<std::string>(j, "name");
  p.systemPrompt = d.optionalField<std::string>(j, "systemPrompt");
  p.sampling = d.field<ThreadSampling>(j, "sampling");
}

}  // namespace ChatKit
