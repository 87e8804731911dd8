/*
 * Follows the chain of names inside an EPUB archive: the container names the package document,
 * whose manifest maps ids to addresses and whose spine lists those ids in reading order. Each
 * listed chapter is inflated, decoded and passed through HTMLText, and the texts are joined by
 * blank lines. Chapters that can't be read are skipped and remembered. Those records matter only
 * when no chapter yields text, for they then decide which error is thrown.
 */
#include <ChatKit/documents/EpubText.hpp>
#include <textcoding/UTF8.hpp>

#include <map>
#include <optional>
#include <vector>

#include <ChatKit/documents/DocumentExtractor.hpp>
#include <ChatKit/documents/DocumentLimits.hpp>
#include <ChatKit/documents/HTMLText.hpp>
#include <ChatKit/documents/XmlEvents.hpp>
#include <ChatKit/documents/ZipArchive.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit::EpubText {

namespace {

// The package document named by the container's first rootfile.
class RootFile : public XmlEvents {
 public:
  std::optional<std::string> path;
  bool named = false;  // a rootfile was found, with or without a path
  void startElement(std::string_view, std::string_view name, const Attributes& attributes) override {
    // Names are compared without their prefix, since the XML is parsed without namespace handling
    // and the prefix is the book's choice.
    if (localName(name) != "rootfile") return;
    named = true;
    for (auto& [key, value] : attributes)
      if (key == "full-path") path = std::string(value);
    // The first rootfile decides, even when it has no path; later ones are not considered.
    stop();
  }
  void endElement(std::string_view, std::string_view) override {}
  void characters(std::string_view) override {}
};

// The manifest (id to address) and the reading order. Only what can be used
// is kept: an archive holds at most 65,535 entries for the manifest to name,
// and no more than maxChapters chapters are read.
class PackageWalk : public XmlEvents {
 public:
  static constexpr std::size_t maxManifestItems = 65'535;
  std::map<std::string, std::string> manifest;
  std::vector<std::string> spine;
  void startElement(std::string_view, std::string_view qualified, const Attributes& attributes) override {
    const std::string_view name = localName(qualified);
    // Once the map is full, further items are ignored, including those that repeat a known id.
    if (name == "item" && manifest.size() < maxManifestItems) {
      std::optional<std::string_view> id, href;
      for (auto& [key, value] : attributes) {
        if (key == "id") id = value;
        if (key == "href") href = value;
      }
      // An item lacking either attribute is unusable and left out. When an id is repeated, the
      // later address wins.
      if (id && href) manifest.insert_or_assign(std::string(*id), std::string(*href));
    } else if (name == "itemref" && spine.size() < static_cast<std::size_t>(maxChapters)) {
      for (auto& [key, value] : attributes)
        if (key == "idref") {
          // The order of itemref elements is the reading order. An id may stand here twice, and
          // its chapter is then read twice.
          spine.emplace_back(value);
          break;
        }
    }
  }
  void endElement(std::string_view, std::string_view) override {}
  void characters(std::string_view) override {}
};

// A part that is missing and one that can't be inflated both come back as nothing, so the caller
// chooses the error.
std::optional<std::string> readPart(const ZipArchive& archive, std::string_view path) {
  const ZipArchive::Entry* entry = archive.entry(path);
  if (!entry) return std::nullopt;
  try {
    return archive.data(*entry);
  } catch (const ZipArchive::ZipError&) {
    return std::nullopt;
  }
}

// Returns -1 for anything but a hexadecimal digit, which percentDecoded takes as a malformed
// escape.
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
    // Both digits must exist: "%4" has size 2, so at i = 0 the test 2 >= 2 refuses it, while "%41"
    // passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Each escape yields one byte, not one character: "%C3" gives 12 * 16 + 3 = 195, and "%C3%A9"
    // together make one accented letter. Validity can therefore be checked only on the whole
    // result.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!textcoding::isValidUTF8(out)) return std::nullopt;
  return out;
}

}  // namespace

const char* EpubError::what() const noexcept {
  switch (kind_) {
    case Kind::notAnEpub: return "not an EPUB book";
    case Kind::isProtected: return "the book's text is protected";
    case Kind::damaged: return "the book's chapters are damaged";
  }
  return "the book can't be read";
}

// Splits at the slashes and keeps a stack of parts, which ".." pops:
// "OEBPS/text/../images/./a.png" becomes "OEBPS/images/a.png". The result has no slash at either
// end, as archive paths are looked up without one.
std::string normalizedPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The end of the path counts as a last separator, so the part after the final slash is handled
  // too; start then passes the size and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // At the top there is nothing to pop and ".." is ignored, so "../../a" gives "a".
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

  // One count of elements serves both the container and the package, so that the limit covers the
  // two together.
  std::int64_t elements = DocumentLimits::maxElements;
  RootFile root;
  root.spendElementsFrom(elements);
  // The result of the parse is not examined; what matters is whether a path was found.
  root.parse(*container, false);
  if (root.named && !root.path) throw EpubError(EpubError::Kind::notAnEpub);
  const std::optional<std::string> packagePath = root.path;
  if (!packagePath) throw EpubError(EpubError::Kind::notAnEpub);
  const auto package = readPart(archive, *packagePath);
  if (!package) throw EpubError(EpubError::Kind::notAnEpub);

  PackageWalk walkPackage;
  walkPackage.spendElementsFrom(elements);
  walkPackage.parse(*package, false);
  const auto& manifest = walkPackage.manifest;
  const auto& spine = walkPackage.spine;
  const auto slash = packagePath->rfind('/');
  // Addresses in the manifest are relative to the package document's folder. For
  // "OEBPS/content.opf" the slash is at 5 and the base is "OEBPS/"; a package at the root has an
  // empty base.
  const std::string base = slash == std::string::npos ? std::string() : packagePath->substr(0, slash + 1);

  std::vector<std::string> chapters;
  std::int64_t characters = 0;
  std::int64_t budget = byteBudget;
  int unreadable = 0;
  bool encrypted = false, outOfBudget = false;
  const std::size_t walk = std::min<std::size_t>(spine.size(), maxChapters);
  for (std::size_t i = 0; i < walk; ++i) {
    auto item = manifest.find(spine[i]);
    // A spine id without a manifest item is passed over and does not count as an unreadable
    // chapter.
    if (item == manifest.end()) continue;
    // The test comes before a chapter is read, so the chapter that crosses the limit is kept whole
    // and the ones after it are skipped.
    if (characters >= maxCharacters) continue;
    // An address that doesn't decode is tried as written, since some books put a bare "%" in a
    // name.
    std::string href = percentDecoded(item->second).value_or(item->second);
    if (auto hash = href.find('#'); hash != std::string::npos) href.resize(hash);
    const std::string path = normalizedPath(base + href);

    const ZipArchive::Entry* entry = archive.entry(path);
    std::optional<std::string> decoded;
    if (entry) {
      try {
        // The budget is shared by all chapters, so a large one leaves less for those that follow.
        decoded = DocumentExtractor::decodeText(archive.data(path, budget));
      } catch (const ZipArchive::ZipError& error) {
        encrypted = encrypted || error.kind() == ZipArchive::ZipError::Kind::encrypted;
        outOfBudget = outOfBudget || error.kind() == ZipArchive::ZipError::Kind::entryTooLarge;
        // The work of a failed read is spent all the same: charge its declared
        // size, so that damaged entries named again and again cannot make the
        // reader inflate without end.
        if (budget >= entry->uncompressedSize) budget -= entry->uncompressedSize;
      }
    }
    // Reached when the entry is missing, when reading it failed, or when its bytes could not be
    // decoded as text.
    if (!decoded) {
      ++unreadable;
      continue;
    }
    std::string chapter = HTMLText::text(*decoded);
    // A chapter without text, such as a page holding just a picture, is neither an error nor a
    // reason for a blank gap in the result.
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
  // Without text, only a book that declares encryption is called protected;
  // one that inflates past its budget, or whose chapters are damaged, is not.
  if (archive.entry("META-INF/encryption.xml") || encrypted) throw EpubError(EpubError::Kind::isProtected);
  if (outOfBudget) throw DocumentLimitError(DocumentLimitError::Kind::tooManyBytes);
  if (unreadable > 0) throw EpubError(EpubError::Kind::damaged);
  // No chapter had text and none failed, for instance with an empty spine: the book is readable
  // but empty.
  return {};
}

}  // namespace ChatKit::EpubText
