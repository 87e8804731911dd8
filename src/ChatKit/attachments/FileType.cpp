/*
 * Maps a file name's extension to a type identifier, a MIME type and a family that tells how to
 * treat the file. A path is first reduced to its lower-case extension, which is then looked up by
 * binary search in a table fixed at compile time. Only the name counts: no file is opened, so a
 * wrongly named file gets the type of its name. The lookup by extension reports an unknown one as
 * nothing, while the lookup by path falls back to a general type.
 */
#include <ChatKit/attachments/FileType.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace ChatKit {

namespace {

// One row of the table. The extension is the search key and must be written in lower case without
// its dot, because keys are lowered before the search and a row in capitals would never be found.
struct Entry {
  std::string_view extension;
  // Identifier, MIME type and family, in that order. The MIME type may be absent, as for "rtfd",
  // so users need a fallback of their own.
  FileType type;
};

using F = FileType::Family;

// Sorted by extension for a binary search.
constexpr auto table = std::to_array<Entry>({
    {"avif", {"public.avif", "image/avif", F::image}},
    {"bash", {"public.bash-script", "application/x-sh", F::sourceCode}},
    {"bat", {"com.microsoft.batch-file", "application/bat", F::sourceCode}},
    {"bmp", {"com.microsoft.bmp", "image/bmp", F::image}},
    {"c", {"public.c-source", "text/x-c", F::sourceCode}},
    {"cc", {"public.c-plus-plus-source", "text/x-c++", F::sourceCode}},
    {"cfg", {"public.plain-text", "text/plain", F::plainText}},
    {"cjs", {"com.netscape.javascript-source", "text/javascript", F::sourceCode}},
    {"conf", {"public.plain-text", "text/plain", F::plainText}},
    {"cpp", {"public.c-plus-plus-source", "text/x-c++", F::sourceCode}},
    {"cs", {"com.microsoft.csharp-source", "text/x-csharp", F::sourceCode}},
    {"css", {"public.css", "text/css", F::text}},
    {"csv", {"public.comma-separated-values-text", "text/csv", F::text}},
    {"cxx", {"public.c-plus-plus-source", "text/x-c++", F::sourceCode}},
    {"doc", {"com.microsoft.word.doc", "application/msword", F::document}},
    {"docx",
     {"org.openxmlformats.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document", F::document}},
    {"epub", {"org.idpf.epub-container", "application/epub+zip", F::document}},
    {"gif", {"com.compuserve.gif", "image/gif", F::image}},
    {"go", {"public.source-code", "text/x-go", F::sourceCode}},
    {"h", {"public.c-header", "text/x-c", F::sourceCode}},
    {"heic", {"public.heic", "image/heic", F::image}},
    {"heif", {"public.heif", "image/heif", F::image}},
    {"hpp", {"public.c-plus-plus-header", "text/x-c++", F::sourceCode}},
    {"htm", {"public.html", "text/html", F::text}},
    {"html", {"public.html", "text/html", F::text}},
    {"ico", {"com.microsoft.ico", "image/vnd.microsoft.icon", F::image}},
    {"ini", {"public.plain-text", "text/plain", F::plainText}},
    {"java", {"com.sun.java-source", "text/x-java-source", F::sourceCode}},
    {"jpeg", {"public.jpeg", "image/jpeg", F::image}},
    {"jpg", {"public.jpeg", "image/jpeg", F::image}},
    {"js", {"com.netscape.javascript-source", "text/javascript", F::sourceCode}},
    {"json", {"public.json", "application/json", F::text}},
    {"jsx", {"com.netscape.javascript-source", "text/javascript", F::sourceCode}},
    {"kt", {"public.source-code", "text/x-kotlin", F::sourceCode}},
    {"log", {"com.apple.log", "text/plain", F::text}},
    {"m", {"public.objective-c-source", "text/x-objc", F::sourceCode}},
    {"markdown", {"net.daringfireball.markdown", "text/markdown", F::text}},
    {"md", {"net.daringfireball.markdown", "text/markdown", F::text}},
    {"mjs", {"com.netscape.javascript-source", "text/javascript", F::sourceCode}},
    {"mm", {"public.objective-c-plus-plus-source", "text/x-objc++", F::sourceCode}},
    {"odt", {"org.oasis-open.opendocument.text", "application/vnd.oasis.opendocument.text", F::document}},
    {"pdf", {"com.adobe.pdf", "application/pdf", F::pdf}},
    {"php", {"public.php-script", "application/x-php", F::sourceCode}},
    {"pl", {"public.perl-script", "text/x-perl", F::sourceCode}},
    {"plist", {"com.apple.property-list", "application/x-plist", F::text}},
    {"png", {"public.png", "image/png", F::image}},
    {"pptx",
     {"org.openxmlformats.presentationml.presentation",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation", F::document}},
    {"py", {"public.python-script", "text/x-python-script", F::sourceCode}},
    {"rb", {"public.ruby-script", "text/x-ruby-script", F::sourceCode}},
    {"rs", {"public.source-code", "text/x-rust", F::sourceCode}},
    {"rtf", {"public.rtf", "text/rtf", F::rtf}},
    {"rtfd", {"com.apple.rtfd", std::nullopt, F::rtfd}},
    {"sh", {"public.shell-script", "application/x-sh", F::sourceCode}},
    {"sql", {"public.source-code", "application/sql", F::sourceCode}},
    {"svg", {"public.svg-image", "image/svg+xml", F::svg}},
    {"swift", {"public.swift-source", "text/x-swift", F::sourceCode}},
    {"text", {"public.plain-text", "text/plain", F::plainText}},
    {"tif", {"public.tiff", "image/tiff", F::image}},
    {"tiff", {"public.tiff", "image/tiff", F::image}},
    {"toml", {"public.toml", "application/toml", F::text}},
    {"ts", {"public.source-code", "text/x-typescript", F::sourceCode}},
    {"tsv", {"public.tab-separated-values-text", "text/tab-separated-values", F::text}},
    {"tsx", {"public.source-code", "text/x-typescript", F::sourceCode}},
    {"txt", {"public.plain-text", "text/plain", F::plainText}},
    {"webp", {"org.webmproject.webp", "image/webp", F::image}},
    {"xlsx",
     {"org.openxmlformats.spreadsheetml.sheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      F::document}},
    {"xml", {"public.xml", "application/xml", F::text}},
    {"yaml", {"public.yaml", "application/x-yaml", F::text}},
    {"yml", {"public.yaml", "application/x-yaml", F::text}},
    {"zsh", {"public.zsh-script", "text/x-shellscript", F::sourceCode}},
});
// The binary search needs this order, so a row put in the wrong place stops the build instead of
// hiding entries at run time. The order goes by character code, with a prefix first: "c", "cc",
// "cfg". Two rows with the same extension would pass, and the search would find the first.
static_assert(std::is_sorted(table.begin(), table.end(),
                             [](const Entry& a, const Entry& b) { return a.extension < b.extension; }));

}  // namespace

// Only the last extension counts: "notes.tar.gz" gives "gz". A name without one, such as "README",
// gives an empty string, and so does ".bashrc", whose leading dot belongs to the name. The
// attachment store also names its copies with this result, so "Report.PDF" is kept with the ending
// ".pdf".
std::string lowercaseExtension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  // Taking the character as unsigned matters: std::tolower is undefined for negative values, which
  // bytes of a non-ASCII name can be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Accepts either case, so "PNG" finds "png", but expects no leading dot: ".png" finds nothing. An
// empty extension finds nothing either.
std::optional<FileType> FileType::forExtension(std::string_view extension) {
  std::string key(extension);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  // Gives the first row that is not less than the key, which need not be a match: "jp" lands on
  // "jpeg". The equality test below is therefore needed, and the end must be tested before it,
  // since a key such as "zzz" lies past the last row.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Entry& e, const std::string& k) { return e.extension < k; });
  if (it == table.end() || it->extension != key) return std::nullopt;
  return it->type;
}

// For callers that need some type in every case; those that must tell an unknown extension apart
// use the lookup by extension.
FileType FileType::forPath(const std::filesystem::path& path) {
  auto type = forExtension(lowercaseExtension(path));
  return type ? *type : data();
}

}  // namespace ChatKit
