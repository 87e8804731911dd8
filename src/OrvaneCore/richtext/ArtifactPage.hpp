// Which fenced code blocks of a reply are documents that can be previewed
// as a web page or an SVG drawing, and the view-free rules of that sealed
// preview: the document it loads, the Content-Security-Policy and headers it
// is served with, the request blocking rules and the navigation rule.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvaneCore/richtext/ArtifactKind.hpp"

namespace OrvaneCore::ArtifactPage {

// The private scheme previews are served under, and the one address a
// preview ever loads.
inline constexpr std::string_view scheme = "orvane-artifact";
inline constexpr std::string_view previewURL = "orvane-artifact://preview/";
// The largest artifact source in UTF-8 bytes.
inline constexpr std::size_t maxSourceBytes = 500000;

// The kind of preview for a block with fence word `language` (any case) and
// text `source`; nothing when the block stays ordinary code.
std::optional<ArtifactKind> kind(std::string_view language, std::string_view source);

// Nothing is fetched from anywhere; inline scripts run only in HTML pages.
std::string contentSecurityPolicy(ArtifactKind kind);
// The five header fields of the response that serves the preview, in order.
std::vector<std::pair<std::string, std::string>> responseHeaders(ArtifactKind kind);
// The complete HTML document the preview loads.
std::string document(ArtifactKind kind, std::string_view source);
// `document` as it is served where the response cannot carry headers: the
// Content-Security-Policy first in the head as a meta element.
std::string documentWithPolicy(ArtifactKind kind, std::string_view source);
// The request blocking rules as JSON text: every "scheme://" address is
// blocked except the preview address.
const std::string& contentRules();
// Whether a request to `address` passes the blocking rules (`alsoAllowed`
// names one more exact address that passes, such as a library's).
bool passesContentRules(std::string_view address, std::string_view alsoAllowed = {});
// Whether the preview may perform a navigation: only a main-frame load of the
// preview address itself that no link, form, history move or reload started.
bool allowsNavigation(std::optional<std::string_view> address, bool typeIsNotOther, bool isMainFrame);

}  // namespace OrvaneCore::ArtifactPage
