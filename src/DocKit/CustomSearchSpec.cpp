// A custom JSON search API: its request built from the user's templates and
// its results read along the user's dotted paths.
#include <DocKit/WebSearchSource.hpp>

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include <DocKit/WebSearchClient.hpp>
#include <DocKit/WebSearchError.hpp>
#include <OrvaneCore/coding/JSONSlashes.hpp>
#include <OrvaneCore/text/TextEdits.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/net/URLParts.hpp>

namespace DocKit {

namespace {

// What a query allows less & = + ? # /, on top of the unreserved marks.
constexpr std::string_view querySafe = "!$'()*,;:@";

// The query goes in last, so a query that itself contains "{key}" or "{limit}" keeps those words
// as typed and never pulls the key into the text. Callers encode key and query for the target
// format first; this only substitutes.
std::string filled(std::string text, std::string_view key, std::string_view limit, std::string_view query) {
  text = OrvaneCore::TextUnits::replacingAll(text, "{key}", key);
  text = OrvaneCore::TextUnits::replacingAll(text, "{limit}", limit);
  return OrvaneCore::TextUnits::replacingAll(text, "{query}", query);
}

// Characters that no part of a URL may hold (a space in the template's own
// text, say) percent-encoded; the rest as written.
std::string withURLCharacters(std::string_view text) {
  // "%" counts as allowed because the inserted values are already percent-encoded; encoding it
  // again would turn "%26" into "%2526". Any other byte outside the list is written as two hex
  // digits taken from its high and low four bits: a space, 0x20, becomes "%20".
  static constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (allowed.find(static_cast<char>(c)) != std::string_view::npos && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A header value carries no line break or NUL, whatever the query holds, so
// that text from outside cannot add header fields of its own.
std::string headerSafe(std::string value) {
  for (char& c : value)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return value;
}

// An optional single sign and then at least one ASCII digit: "7", "+7" and "-7" pass, while "",
// "+" and "1a" don't. It checks only the form; the range is left to the caller.
bool isDecimalInteger(std::string_view piece) {
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) piece.remove_prefix(1);
  if (piece.empty()) return false;
  for (char c : piece)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Checks the address first and the key second, so a bad template is reported even when the key is
// missing too. Each place gets its own encoding of key and query: percent-encoding in the URL,
// JSON escaping in the body, and plain text with line breaks blanked in headers.
http::ClientRequest CustomSearchSpec::makeRequest(std::string_view query, std::string_view key,
                                                  std::size_t limit) const {
  const std::string limitText = std::to_string(limit);
  // Values are encoded before they are put in, so a query "a&b" arrives as "a%26b" and can't start
  // another parameter. The pass over the whole address comes afterwards and leaves those escapes
  // as they are.
  const std::string address = withURLCharacters(filled(urlTemplate, OrvaneCore::percentEncoded(key, querySafe),
                                                       limitText, OrvaneCore::percentEncoded(query, querySafe)));
  const auto parts = OrvaneCore::URLParts::parse(address);
  // An address that can't be parsed gives an empty scheme and so ends in the same error as a
  // scheme other than http or https.
  const std::string scheme = parts ? OrvaneCore::TextUnits::lowercased(parts->scheme) : "";
  if (scheme != "http" && scheme != "https") {
    throw WebSearchClient::searchError(label() + ": the URL template isn't an http(s) address.");
  }

  // The key is demanded only if some template mentions "{key}", so a service without keys works
  // with an empty one. The URL, the header values and the body are joined just for this search.
  std::string templates = urlTemplate;
  for (const auto& [name, value] : headers) templates += value;
  templates += bodyTemplate.value_or("");
  if (key.empty() && templates.find("{key}") != std::string::npos) {
    throw WebSearchClient::searchError(label() + " needs an API key (Settings → Web Search).");
  }

  http::ClientRequest request;
  request.url = address;
  request.timeout = std::chrono::seconds(60);
  std::string upper = method;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The method is matched without regard to case: "post" gives POST, and any other word, "PUT"
  // included, gives GET.
  request.method = upper == "POST" ? "POST" : "GET";
  // Cleaning comes after filling, so that line breaks brought in by the key or the query are
  // caught as well as those in the template.
  for (const auto& [name, value] : headers) request.headers.set(name, headerSafe(filled(value, key, limitText, query)));
  if (request.method == "POST" && bodyTemplate && !bodyTemplate->empty()) {
    request.body = filled(*bodyTemplate, jsonEscaped(key), limitText, jsonEscaped(query));
    // The user's headers are already set at this point, so a Content-Type of their own wins over
    // this default.
    if (!request.headers.contains("Content-Type")) request.headers.set("Content-Type", "application/json");
  }
  return request;
}

// The text as it stands between the quotes of a JSON string. The body template supplies the quotes
// itself: for {"q":"{query}"} the text a"b is dumped as "a\"b", loses its outer quotes and goes in
// as a\"b. Empty text gives an empty result.
std::string CustomSearchSpec::jsonEscaped(std::string_view text) {
  try {
    const std::string literal = OrvaneCore::escapingSlashes(
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    return literal.substr(1, literal.size() - 2);
  } catch (const nlohmann::json::exception&) {
    return std::string(text);
  }
}

// Walks one step per dotted piece and returns a pointer into `in`, valid only while that document
// lives unchanged. In an object a piece is a member name, even if it looks like a number; in an
// array it is an index counted from zero. "results.0.url" takes the member "results", its first
// element, then "url". Null means that some step didn't exist.
const nlohmann::json* CustomSearchSpec::value(std::string_view path, const nlohmann::json& in) {
  const nlohmann::json* current = &in;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    const auto piece = path.substr(start, dot - start);
    start = dot + 1;
    // Empty pieces are skipped, so "a..b" reads like "a.b" and an empty path gives `in` itself.
    if (piece.empty()) continue;
    if (current->is_object()) {
      const auto found = current->find(std::string(piece));
      if (found == current->end()) return nullptr;
      current = &*found;
    } else if (current->is_array()) {
      if (!isDecimalInteger(piece)) return nullptr;
      long long index = 0;
      // from_chars accepts a minus sign but no plus sign, so the plus is cut off first.
      const auto digits = piece.front() == '+' ? piece.substr(1) : piece;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // The bounds have to be checked here because operator[] on a const array has undefined
      // behaviour past the end. An index too large for long long sets `error` and also gives null.
      if (error != std::errc() || end != digits.data() + digits.size() || index < 0 ||
          static_cast<unsigned long long>(index) >= current->size()) {
        return nullptr;
      }
      current = &(*current)[static_cast<std::size_t>(index)];
    } else {
      // A string, number, boolean or null has nothing below it, so a path with pieces left over
      // fails.
      return nullptr;
    }
  }
  return current;
}

// Elements without a non-empty string at urlPath are skipped one by one; a results path that leads
// to no array gives an empty list rather than an error. An empty urlPath reads the element itself,
// which suits a list of bare address strings.
std::vector<WebSearchResult> CustomSearchSpec::parseResults(const nlohmann::json& reply) const {
  const nlohmann::json* list = resultsPath.empty() ? &reply : value(resultsPath, reply);
  std::vector<WebSearchResult> out;
  if (!list || !list->is_array()) return out;
  for (const auto& element : *list) {
    const auto* url = value(urlPath, element);
    if (!url || !url->is_string() || url->get_ref<const std::string&>().empty()) continue;
    const auto* title = value(titlePath, element);
    const auto* snippet = value(snippetPath, element);
    WebSearchResult result;
    result.url = url->get<std::string>();
    // The address stands in for a title that is missing or not a string, while a missing snippet
    // just stays empty.
    result.title =
        WebSearchClient::plainText(title && title->is_string() ? title->get_ref<const std::string&>() : result.url);
    result.snippet =
        WebSearchClient::plainText(snippet && snippet->is_string() ? snippet->get_ref<const std::string&>() : "");
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace DocKit
