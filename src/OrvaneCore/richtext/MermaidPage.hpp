// The self-contained page that draws one Mermaid diagram in a sealed web
// view: the diagram text embedded as a safe script literal, the library
// loaded from the program's private resource scheme, a strict
// Content-Security-Policy, and a script that reports the outcome and the
// drawn height back to the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace OrvaneCore::MermaidPage {

inline constexpr std::string_view scheme = "orvane-res";
inline constexpr std::string_view scriptURL = "orvane-res://mermaid/mermaid.min.js";
// The name under which the page's reports reach the program.
inline constexpr std::string_view messageHandlerName = "orvaneMermaid";
// Longer diagram texts (in characters) are shown as text only.
inline constexpr std::size_t maxSourceCharacters = 20000;

// Scripts only from the resource scheme or inline, styles inline, images and
// fonts from data addresses, nothing else.
const std::string& contentSecurityPolicy();

// A JavaScript string literal (quotes included) holding `text`, safe inside an
// inline script element: it can neither close the element nor break a line.
std::string javaScriptLiteral(std::string_view text);

// The whole page; `dark` picks the library's dark theme over the neutral one.
// The page posts its reports to
// window.webkit.messageHandlers.<messageHandlerName>; the web view provides
// that object. Reports: {ok: true, height} once drawn and after every size
// change, {ok: false, error} when drawing fails.
std::string html(std::string_view source, bool dark);

}  // namespace OrvaneCore::MermaidPage
