#include <OrvaneCore/text/LocalizedText.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>
#include <unicode/unistr.h>

namespace OrvaneCore::LocalizedText {

namespace {

// "de_DE.UTF-8@euro" -> "de_DE"; "C" and "POSIX" mean no particular language:
// the root order (not ICU's POSIX order, which ranks every capital before
// every small letter).
std::string localeName() {
  for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string name(value);
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX") return {};
    return name;
  }
  return {};
}

const icu::Collator* collator() {
  // Const methods of an ICU collator may be called from several threads.
  static const std::unique_ptr<icu::Collator> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const std::string name = localeName();
    std::unique_ptr<icu::Collator> c(
        icu::Collator::createInstance(name.empty() ? icu::Locale::getRoot() : icu::Locale(name.c_str()), status));
    if (U_FAILURE(status) || !c) {
      status = U_ZERO_ERROR;
      c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (c) {
      status = U_ZERO_ERROR;
      c->setStrength(icu::Collator::SECONDARY);  // letter case does not count
      c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    return c;
  }();
  return instance.get();
}

// The collator of the user's locale that string search matches with: letter
// case does not count, accents do. Made once; searches use clones of it.
const icu::RuleBasedCollator* searchCollator() {
  static const std::unique_ptr<icu::RuleBasedCollator> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const std::string name = localeName();
    std::unique_ptr<icu::Collator> c(
        icu::Collator::createInstance(name.empty() ? icu::Locale::getRoot() : icu::Locale(name.c_str()), status));
    auto* rules = dynamic_cast<icu::RuleBasedCollator*>(c.get());
    if (U_FAILURE(status) || rules == nullptr) return std::unique_ptr<icu::RuleBasedCollator>();
    rules->setStrength(icu::Collator::SECONDARY);
    c.release();
    return std::unique_ptr<icu::RuleBasedCollator>(rules);
  }();
  return instance.get();
}

icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

int compare(std::string_view a, std::string_view b) {
  const icu::Collator* c = collator();
  if (c == nullptr) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  auto result = c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                               icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b);
  return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
  auto haystack = unicode(text).foldCase();
  auto wanted = unicode(needle).foldCase();
  return haystack.indexOf(wanted) >= 0;
}

bool localizedContainsIgnoringCase(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  const icu::RuleBasedCollator* base = searchCollator();
  if (base == nullptr) return containsIgnoringCase(text, needle);
  // A search changes its collator's state: each one works on a clone.
  std::unique_ptr<icu::RuleBasedCollator> collator(base->clone());
  if (!collator) return containsIgnoringCase(text, needle);
  const auto pattern = unicode(needle);
  const auto haystack = unicode(text);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringSearch search(pattern, haystack, collator.get(), nullptr, status);
  if (U_FAILURE(status)) return containsIgnoringCase(text, needle);
  const int32_t found = search.first(status);
  return U_SUCCESS(status) && found != USEARCH_DONE;
}

}  // namespace OrvaneCore::LocalizedText
