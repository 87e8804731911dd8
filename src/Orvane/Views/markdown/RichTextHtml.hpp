// Text put into Qt rich text safely: every character that could start markup
// or an entity is written as an entity, so a reply's text can never add
// markup of its own (no tags, no images, nothing that loads).
#pragma once

#include <string>
#include <string_view>

namespace OrvaneViews {

// For text and attribute values: &, <, >, " and ' as entities.
std::string escapedHtml(std::string_view text);
// As escapedHtml, and white space kept as it stands: spaces as no-break
// spaces, tabs as four of them, line feeds as line breaks.
std::string escapedPreformatted(std::string_view text);

}  // namespace OrvaneViews
