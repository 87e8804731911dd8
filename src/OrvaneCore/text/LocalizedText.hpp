// Text comparisons as a person expects them in their locale (LC_ALL,
// LC_COLLATE or LANG): names ordered without regard to letter case and with
// runs of digits compared by value ("Model 9" before "Model 10"), and search
// by case-folded containment. Built on ICU; the collator is made once.
#pragma once

#include <string_view>

namespace OrvaneCore::LocalizedText {

// Negative, zero or positive as a orders before, with or after b.
int compare(std::string_view a, std::string_view b);
// Whether `text` contains `needle`, both case-folded.
bool containsIgnoringCase(std::string_view text, std::string_view needle);
// Whether `text` contains `needle` as the user's locale compares letters,
// without regard to letter case (accents still count). An empty needle is
// never found.
bool localizedContainsIgnoringCase(std::string_view text, std::string_view needle);

}  // namespace OrvaneCore::LocalizedText
