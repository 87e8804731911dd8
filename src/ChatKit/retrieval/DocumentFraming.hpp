// The wrapping of document text put in front of a model, so that it can tell
// documents apart from the user's own words:
//   <document name="notes &amp; plans.txt">
//   the text, unchanged
//   </document>
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ChatKit {
struct ExtractedDocument;
}

namespace ChatKit::DocumentFraming {

// A document name as it stands in the name attribute: "&", the double quote,
// "<" and ">" as entities, in that order, and line feeds as spaces.
std::string escape(std::string_view name);

// One document. The name is escaped (& " < > and line feeds) so it cannot end
// the attribute or the tag; the text is never changed.
std::string frame(std::string_view name, std::string_view text);
// The documents' frames joined by blank lines, then a blank line and the
// message; the message alone without documents.
std::string frame(const std::vector<std::pair<std::string, std::string>>& documents, std::string_view message);
// The same over extracted documents' file names and texts, in list order.
std::string frameDocuments(const std::vector<ExtractedDocument>& documents, std::string_view message);

}  // namespace ChatKit::DocumentFraming
