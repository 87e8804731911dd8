/*
 * Decodes one entry of a model listing and derives facts from it that the entry does not state
 * outright. fromJSON fills the summary, using helpers for the gated flag, the dates and the
 * safetensors size. The summary's paramsB and isNonChat then pass its id and tags to HFModelName,
 * which works on text alone and can be used without a summary. Malformed dates and safetensors
 * blocks mostly become absent values, while a wrongly typed gated flag or date throws.
 */
#include <CatalogKit/HFModelSummary.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>

namespace CatalogKit {

namespace {

using OrvaneCore::DecodingError;
using OrvaneCore::JSON;

// The length is checked first, so a range reaching past the end is simply false and callers need
// no bounds test of their own.
bool digitsAt(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Plain comparisons keep these tests independent of the locale; bytes of non-ASCII characters
// count as neither letter nor digit.
bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowerSummaryText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view repoNameOf(std::string_view s) {
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// Types not listed, including the 8-bit ones, count as one byte per element. The name is
// upper-cased first, so "bf16" and "BF16" agree.
std::uint64_t bytesPerParameter(std::string type) {
  for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type == "F64" || type == "I64" || type == "U64") return 8;
  if (type == "F32" || type == "I32" || type == "U32") return 4;
  if (type == "F16" || type == "BF16" || type == "I16" || type == "U16") return 2;
  return 1;
}

// Adds up element count times element width over the types. For 1000 elements of BF16 and 10 of
// F32 that is 2000 + 40 = 2040 bytes. A total of 0 is reported as unknown.
std::optional<std::uint64_t> safetensorsTotal(const JSON& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("parameters");
  if (it == value.end() || !it->is_object()) return std::nullopt;
  std::uint64_t total = 0;
  for (auto p = it->begin(); p != it->end(); ++p) {
    // One fractional, non-numeric or negative count discards the whole total, since a partial sum
    // would understate the size. The sign is read only for values not stored as unsigned, because
    // a large unsigned one could look negative as a signed integer.
    if (!p->is_number_integer() || (!p->is_number_unsigned() && p->get<std::int64_t>() < 0)) return std::nullopt;
    std::uint64_t product = 0;
    // Totals beyond 64 bits come from no real repository; they stay at the largest count.
    if (__builtin_mul_overflow(p->get<std::uint64_t>(), bytesPerParameter(p.key()), &product) ||
        __builtin_add_overflow(total, product, &total))
      total = UINT64_MAX;
  }
  return total == 0 ? std::nullopt : std::optional(total);
}

// Missing and null give nothing, a non-string throws, and a string that parseHubDate rejects also
// gives nothing.
std::optional<OrvaneCore::Date> optionalDate(const JSON& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw DecodingError::typeMismatch(std::string("\"") + key + "\": Expected a string.");
  return parseHubDate(it->get_ref<const std::string&>());
}

}  // namespace

std::string_view title(HFSearchSort sort) {
  switch (sort) {
    case HFSearchSort::downloads: return "Most downloaded";
    case HFSearchSort::trending: return "Trending";
    case HFSearchSort::recentlyUpdated: return "Recently updated";
    case HFSearchSort::newest: return "Newest";
  }
  // Reached only by a value outside the enumerators; it also gives the function a return on every
  // path.
  return "Most downloaded";
}

// The flag arrives either as a boolean or as a string. True and strings other than "manual" and
// "false" map to automatic, so an unfamiliar word is treated as gated rather than open.
HFGated decodeHFGated(const JSON& value) {
  if (value.is_boolean()) return value.get<bool>() ? HFGated::automatic : HFGated::open;
  if (!value.is_string()) throw DecodingError::typeMismatch("\"gated\": Expected to decode String.");
  const auto& text = value.get_ref<const std::string&>();
  if (text == "manual") return HFGated::manual;
  if (text == "false") return HFGated::open;
  return HFGated::automatic;
}

// Checks the exact shape before handing the text to the ISO 8601 parser, so looser forms are
// turned away here. The digits are checked for position only; a month of 13 passes this test.
std::optional<OrvaneCore::Date> parseHubDate(std::string_view s) {
  // Twenty characters are the 19 of date and time plus at least one for the zone. Testing the
  // length first keeps the fixed indexes in range.
  bool shape = s.size() >= 20 && digitsAt(s, 0, 4) && s[4] == '-' && digitsAt(s, 5, 2) && s[7] == '-' &&
               digitsAt(s, 8, 2) && s[10] == 'T' && digitsAt(s, 11, 2) && s[13] == ':' && digitsAt(s, 14, 2) &&
               s[16] == ':' && digitsAt(s, 17, 2);
  if (!shape) return std::nullopt;
  std::size_t at = 19;
  // A fraction may have any number of digits but needs at least one. With ".000" the position
  // moves from 19 to 23, where the zone must start.
  if (at < s.size() && s[at] == '.') {
    std::size_t digits = 0;
    while (at + 1 + digits < s.size() && isASCIIDigit(s[at + 1 + digits])) ++digits;
    if (digits == 0) return std::nullopt;
    at += 1 + digits;
  }
  auto zone = s.substr(at);
  // The zone must take up the rest of the text: "Z" or a form such as "+02:00". Trailing
  // characters therefore fail.
  if (!(zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digitsAt(zone, 1, 2) &&
                        zone[3] == ':' && digitsAt(zone, 4, 2))))
    return std::nullopt;
  return OrvaneCore::parseISO8601(s);
}

HFModelSummary HFModelSummary::fromJSON(const JSON& json) {
  if (!json.is_object()) throw DecodingError::typeMismatch("Expected to decode a model summary from an object.");
  const OrvaneCore::JSONDecoder d;
  HFModelSummary s;
  s.id = d.field<std::string>(json, "id");
  s.downloads = d.optionalField<std::int64_t>(json, "downloads").value_or(0);
  s.likes = d.optionalField<std::int64_t>(json, "likes").value_or(0);
  s.tags = d.optionalField<std::vector<std::string>>(json, "tags").value_or(std::vector<std::string>{});
  s.pipelineTag = d.optionalField<std::string>(json, "pipeline_tag");
  s.libraryName = d.optionalField<std::string>(json, "library_name");
  if (auto it = json.find("gated"); it != json.end() && !it->is_null()) s.gated = decodeHFGated(*it);
  s.createdAt = optionalDate(json, "createdAt");
  s.lastModified = optionalDate(json, "lastModified");
  // This must follow both date reads. It also covers a modification date that was present but
  // could not be parsed.
  if (!s.lastModified) s.lastModified = s.createdAt;
  if (auto it = json.find("safetensors"); it != json.end() && !it->is_null())
    s.safetensorsBytes = safetensorsTotal(*it);
  return s;
}

// The first matching tag wins. The 8 is the length of "license:", so "license:mit" gives "mit".
std::optional<std::string> HFModelSummary::licence() const {
  for (const auto& tag : tags)
    if (tag.starts_with("license:")) return tag.substr(8);
  return std::nullopt;
}

std::optional<double> HFModelSummary::paramsB() const { return HFModelName::paramsB(id); }

// The pipeline tag is put in with the ordinary tags, so either place can mark the model as not for
// chat.
bool HFModelSummary::isNonChat() const {
  std::vector<std::string> all;
  if (pipelineTag) all.push_back(*pipelineTag);
  all.insert(all.end(), tags.begin(), tags.end());
  return HFModelName::isNonChat(id, all);
}

// Finds the largest number directly followed by B in the last path part, read as billions. In
// "model-2.5-7B-4bit", 2.5 has no B after it, 7 matches, and 4 is refused because a letter follows
// its b, so the result is 7. Nothing is returned without a match.
std::optional<double> HFModelName::paramsB(std::string_view name) {
  const std::string_view s = repoNameOf(name);
  std::optional<double> best;
  std::size_t i = 0;
  while (i < s.size()) {
    // A number must not begin right after a letter, digit or dot. This keeps the 5 of "2.5B" from
    // being read as a separate 5B, and skips digits that belong to a word.
    const bool start =
        isASCIIDigit(s[i]) && (i == 0 || !(isASCIILetter(s[i - 1]) || isASCIIDigit(s[i - 1]) || s[i - 1] == '.'));
    if (!start) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && isASCIIDigit(s[end])) ++end;
    const std::size_t whole = end;
    std::size_t fraction = whole;
    if (fraction + 1 < s.size() && s[fraction] == '.' && isASCIIDigit(s[fraction + 1])) {
      fraction += 1;
      while (fraction < s.size() && isASCIIDigit(s[fraction])) ++fraction;
    }
    // The number may keep its fraction or not; either way a B must follow,
    // and no letter after it.
    auto matchesAt = [&](std::size_t b) {
      return b < s.size() && (s[b] == 'B' || s[b] == 'b') && (b + 1 >= s.size() || !isASCIILetter(s[b + 1]));
    };
    // Zero can mean "no match" because a matched number ends at least one character after its
    // start.
    std::size_t numberEnd = 0;
    if (fraction != whole && matchesAt(fraction)) {
      numberEnd = fraction;
    } else if (matchesAt(whole)) {
      numberEnd = whole;
    }
    if (numberEnd == 0) {
      // Scanning resumes just after the whole digits; if a dot follows, the start test refuses the
      // fraction's digits.
      i = whole;
      continue;
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + numberEnd, value);
    // The number must be consumed in full and be above zero. Taking the maximum makes the order of
    // sizes in a name irrelevant.
    if (ec == std::errc() && ptr == s.data() + numberEnd && value > 0) best = std::max(best.value_or(0), value);
    i = numberEnd + 1;
  }
  return best;
}

// Tags must equal a listed one, ignoring case, while fragments may occur anywhere in the
// repository name. The owner part is left out, so an owner's name cannot mark its models.
bool HFModelName::isNonChat(std::string_view id, const std::vector<std::string>& tags) {
  static const std::array<std::string_view, 9> nonChatTags{"feature-extraction",
                                                           "sentence-similarity",
                                                           "text-ranking",
                                                           "sentence-transformers",
                                                           "automatic-speech-recognition",
                                                           "text-to-speech",
                                                           "text-to-audio",
                                                           "text-to-image",
                                                           "translation"};
  // Fragments must be lower case, as the name is lowered before the search. The array size must
  // match the entries: a spare slot would be an empty fragment, which is found in every name and
  // would mark all models as non-chat.
  static const std::array<std::string_view, 8> fragments{"embed", "rerank", "bge-",    "e5-",
                                                         "gte-",  "-asr",   "whisper", "-tts"};
  for (const auto& tag : tags)
    if (std::find(nonChatTags.begin(), nonChatTags.end(), lowerSummaryText(tag)) != nonChatTags.end()) return true;
  const std::string name = lowerSummaryText(repoNameOf(id));
  return std::any_of(fragments.begin(), fragments.end(),
                     [&](std::string_view f) { return name.find(f) != std::string::npos; });
}

}  // namespace CatalogKit
