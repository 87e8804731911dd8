// Plain text from HTML or XHTML: comments, scripts, styles, heads and
// drawings dropped, white space collapsed, breaks and blocks turned into line
// breaks, list items into "- " lines, cells into tabs, then every other tag
// removed and character references decoded. Each step is one linear pass.
#pragma once

#include <string>
#include <string_view>

namespace ChatKit::HTMLText {

std::string text(std::string_view html);
// Numeric references and the sixteen named ones; anything else stays as written.
std::string decodeEntities(std::string_view text);

}  // namespace ChatKit::HTMLText
