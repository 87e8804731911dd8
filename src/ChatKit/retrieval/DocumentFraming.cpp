#include <ChatKit/retrieval/DocumentFraming.hpp>

#include <ChatKit/documents/DocumentExtractor.hpp>

namespace ChatKit::DocumentFraming {

std::string escape(std::string_view name) {
  std::string escaped;
  escaped.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '\n': escaped += ' '; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string frame(std::string_view name, std::string_view text) {
  std::string out = "<document name=\"" + escape(name) + "\">\n";
  out += text;
  out += "\n</document>";
  return out;
}

std::string frame(const std::vector<std::pair<std::string, std::string>>& documents, std::string_view message) {
  if (documents.empty()) return std::string(message);
  std::string out;
  for (const auto& [name, text] : documents) {
    out += frame(name, text);
    out += "\n\n";
  }
  out += message;
  return out;
}

std::string frameDocuments(const std::vector<ExtractedDocument>& documents, std::string_view message) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(documents.size());
  for (const auto& document : documents) pairs.emplace_back(document.filename, document.text);
  return frame(pairs, message);
}

}  // namespace ChatKit::DocumentFraming
