#include <ChatKit/DocumentFraming.hpp>

namespace ChatKit::DocumentFraming {

std::string frame(std::string_view name, std::string_view text) {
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
  std::string out = "<document name=\"" + escaped + "\">\n";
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

}  // namespace ChatKit::DocumentFraming
