#include <OrvaneCore/LocalizedText.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include <unicode/coll.h>
#include <unicode/locid.h>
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

}  // namespace OrvaneCore::LocalizedText
