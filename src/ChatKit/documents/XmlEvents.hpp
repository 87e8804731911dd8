// The event-driven XML walk under the document readers, on libxml2's SAX
// interface with safe settings: no external DTD or entity is loaded, no
// network is reached, nesting depth stays limited, and a document type
// declaration is refused outright, because the parser expands an internal
// entity anew on every reference however small the document is. A walk can
// spend its start tags from an element budget shared by the parts of one
// document. A document is pushed through in slices, so it never exists as a
// tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ChatKit {

class XmlEvents {
 public:
  using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

  virtual ~XmlEvents() = default;
  // `uri` is the namespace URI with namespace processing on, empty otherwise;
  // `name` is the local name with it on, the qualified name as written otherwise.
  virtual void startElement(std::string_view uri, std::string_view name, const Attributes& attributes) = 0;
  virtual void endElement(std::string_view uri, std::string_view name) = 0;
  // Character data outside CDATA sections.
  virtual void characters(std::string_view text) = 0;

  // Parses `document`; false when it is not well formed. stop() from a
  // callback ends the walk early (the result is then true). Throws
  // DocumentLimitError for a document type declaration, and when the element
  // budget runs out (the callbacks have then seen the elements before it).
  bool parse(std::string_view document, bool namespaces);
  void stop() { stopRequested_ = true; }
  // Every start tag from now on spends one of `remaining`, which outlives the walks.
  void spendElementsFrom(std::int64_t& remaining) { elements_ = &remaining; }

 private:
  bool stopRequested_ = false;
  std::int64_t* elements_ = nullptr;
  std::optional<int> limit_;  // the DocumentLimitError kind that ended the walk
  void* context_ = nullptr;
  Attributes scratch_;  // reused for every start tag, so a walk allocates it once
  friend struct XmlEventsAccess;
};

// The part of a qualified name after its last colon (the whole name when none).
std::string_view localName(std::string_view qualified);

}  // namespace ChatKit
