// The event-driven XML walk under the document readers, on libxml2's SAX
// interface with safe settings: no external DTD or entity is loaded, no
// network is reached, entity amplification and nesting depth stay limited.
// A document is pushed through in slices, so it never exists as a tree.
#pragma once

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
  // callback ends the walk early (the result is then true).
  bool parse(std::string_view document, bool namespaces);
  void stop() { stopRequested_ = true; }

 private:
  bool stopRequested_ = false;
  void* context_ = nullptr;
  Attributes scratch_;  // reused for every start tag, so a walk allocates it once
  friend struct XmlEventsAccess;
};

// The part of a qualified name after its last colon (the whole name when none).
std::string_view localName(std::string_view qualified);

}  // namespace ChatKit
