#include <ChatKit/documents/EpubText.hpp>
#include <textcoding/UTF8.hpp>

#include <map>
#include <optional>
#include <vector>

#include <ChatKit/DocumentExtractor.hpp>
#include <ChatKit/documents/HTMLText.hpp>
#include <ChatKit/documents/XmlEvents.hpp>
#include <ChatKit/documents/ZipArchive.hpp>
#include <OrvaneCore/TextUnits.hpp>

namespace ChatKit::EpubText {

namespace {

struct Element {
  std::string name;  // local name
  std::map<std::string, std::string> attributes;
};

// Every start tag of a document, whether or not the whole parses.
class Elements : public XmlEvents {
 public:
  std::vector<Element> found;
  void startElement(std::string_view, std::string_view name, const Attributes& attributes) override {
    Element e{std::string(localName(name)), {}};
    for (auto& [key, value] : attributes) e.attributes.emplace(std::string(key), std::string(value));
    found.push_back(std::move(e));
  }
  void endElement(std::string_view, std::string_view) override {}
  void characters(std::string_view) override {}
};

std::vector<Element> elementsOf(std::string_view document) {
  Elements elements;
  elements.parse(document, false);
  return std::move(elements.found);
}

std::optional<std::string> readPart(const ZipArchive& archive, std::string_view path) {
  const ZipArchive::Entry* entry = archive.entry(path);
  if (!entry) return std::nullopt;
  try {
    return archive.data(*entry);
  } catch (const ZipArchive::ZipError&) {
    return std::nullopt;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!textcoding::isValidUTF8(out)) return std::nullopt;
  return out;
}

}  // namespace

const char* EpubError::what() const noexcept {
  return kind_ == Kind::notAnEpub ? "not an EPUB book" : "the book's text is protected";
}

std::string normalizedPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

std::string text(std::string_view bytes) {
  ZipArchive archive(bytes);
  const auto container = readPart(archive, "META-INF/container.xml");
  if (!container) throw EpubError(EpubError::Kind::notAnEpub);

  std::optional<std::string> packagePath;
  for (const Element& e : elementsOf(*container)) {
    if (e.name != "rootfile") continue;
    auto path = e.attributes.find("full-path");
    if (path == e.attributes.end()) throw EpubError(EpubError::Kind::notAnEpub);
    packagePath = path->second;
    break;
  }
  if (!packagePath) throw EpubError(EpubError::Kind::notAnEpub);
  const auto package = readPart(archive, *packagePath);
  if (!package) throw EpubError(EpubError::Kind::notAnEpub);

  std::map<std::string, std::string> manifest;
  std::vector<std::string> spine;
  for (Element& e : elementsOf(*package)) {
    if (e.name == "item") {
      auto id = e.attributes.find("id");
      auto href = e.attributes.find("href");
      if (id != e.attributes.end() && href != e.attributes.end()) manifest[id->second] = href->second;
    } else if (e.name == "itemref") {
      auto idref = e.attributes.find("idref");
      if (idref != e.attributes.end()) spine.push_back(idref->second);
    }
  }
  const auto slash = packagePath->rfind('/');
  const std::string base = slash == std::string::npos ? std::string() : packagePath->substr(0, slash + 1);

  std::vector<std::string> chapters;
  std::int64_t characters = 0;
  std::int64_t budget = byteBudget;
  int unreadable = 0;
  const std::size_t walk = std::min<std::size_t>(spine.size(), maxChapters);
  for (std::size_t i = 0; i < walk; ++i) {
    auto item = manifest.find(spine[i]);
    if (item == manifest.end()) continue;
    if (characters >= maxCharacters) continue;
    std::string href = percentDecoded(item->second).value_or(item->second);
    if (auto hash = href.find('#'); hash != std::string::npos) href.resize(hash);
    const std::string path = normalizedPath(base + href);

    const ZipArchive::Entry* entry = archive.entry(path);
    std::optional<std::string> decoded;
    if (entry) {
      try {
        decoded = DocumentExtractor::decodeText(archive.data(path, budget));
      } catch (const ZipArchive::ZipError&) {
        // The work of a failed read is spent all the same: charge its declared
        // size, so that damaged entries named again and again cannot make the
        // reader inflate without end.
        if (budget >= entry->uncompressedSize) budget -= entry->uncompressedSize;
      }
    }
    if (!decoded) {
      ++unreadable;
      continue;
    }
    std::string chapter = HTMLText::text(*decoded);
    if (chapter.empty()) continue;
    characters += static_cast<std::int64_t>(OrvaneCore::TextUnits::characterCount(chapter));
    chapters.push_back(std::move(chapter));
  }

  if (!chapters.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += chapters[i];
    }
    return joined;
  }
  if (archive.entry("META-INF/encryption.xml") || unreadable > 0) throw EpubError(EpubError::Kind::isProtected);
  return {};
}

}  // namespace ChatKit::EpubText
