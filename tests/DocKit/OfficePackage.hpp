// Reading back what the Word and Excel writers made: an entry's text, and
// whether an XML text parses.
#pragma once

#include <string>

#include <libxml/parser.h>

#include <ChatKit/documents/ZipArchive.hpp>

namespace DocKitTests {

inline std::string entryText(const std::string& package, const std::string& path) {
  ChatKit::ZipArchive zip(package);
  const auto* entry = zip.entry(path);
  return entry ? zip.data(*entry) : std::string("<missing " + path + ">");
}

inline bool parsesAsXML(const std::string& text) {
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "part.xml", nullptr, XML_PARSE_NONET);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}

}  // namespace DocKitTests
