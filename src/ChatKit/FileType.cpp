#include <ChatKit/FileType.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace ChatKit {

namespace {

struct Entry {
  std::string_view extension;
  FileType type;
};

constexpr FileType image(std::string_view id, std::string_view mime) { return FileType{id, mime, true, false}; }
constexpr FileType text(std::string_view id, std::string_view mime) { return FileType{id, mime, false, true}; }
constexpr FileType other(std::string_view id, std::string_view mime) { return FileType{id, mime, false, false}; }

// Sorted by extension for a binary search.
constexpr auto table = std::to_array<Entry>({
    {"avif", image("public.avif", "image/avif")},
    {"bash", text("public.bash-script", "application/x-sh")},
    {"bmp", image("com.microsoft.bmp", "image/bmp")},
    {"c", text("public.c-source", "text/x-c")},
    {"cc", text("public.c-plus-plus-source", "text/x-c++")},
    {"cfg", text("public.plain-text", "text/plain")},
    {"conf", text("public.plain-text", "text/plain")},
    {"cpp", text("public.c-plus-plus-source", "text/x-c++")},
    {"cs", text("com.microsoft.csharp-source", "text/x-csharp")},
    {"css", text("public.css", "text/css")},
    {"csv", text("public.comma-separated-values-text", "text/csv")},
    {"cxx", text("public.c-plus-plus-source", "text/x-c++")},
    {"doc", other("com.microsoft.word.doc", "application/msword")},
    {"docx", other("org.openxmlformats.wordprocessingml.document",
                   "application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
    {"epub", other("org.idpf.epub-container", "application/epub+zip")},
    {"gif", image("com.compuserve.gif", "image/gif")},
    {"go", text("public.source-code", "text/x-go")},
    {"h", text("public.c-header", "text/x-c")},
    {"heic", image("public.heic", "image/heic")},
    {"heif", image("public.heif", "image/heif")},
    {"hpp", text("public.c-plus-plus-header", "text/x-c++")},
    {"htm", text("public.html", "text/html")},
    {"html", text("public.html", "text/html")},
    {"ico", image("com.microsoft.ico", "image/vnd.microsoft.icon")},
    {"ini", text("public.plain-text", "text/plain")},
    {"java", text("com.sun.java-source", "text/x-java-source")},
    {"jpeg", image("public.jpeg", "image/jpeg")},
    {"jpg", image("public.jpeg", "image/jpeg")},
    {"js", text("com.netscape.javascript-source", "text/javascript")},
    {"json", text("public.json", "application/json")},
    {"jsx", text("com.netscape.javascript-source", "text/javascript")},
    {"kt", text("public.source-code", "text/x-kotlin")},
    {"log", text("com.apple.log", "text/plain")},
    {"m", text("public.objective-c-source", "text/x-objc")},
    {"markdown", text("net.daringfireball.markdown", "text/markdown")},
    {"md", text("net.daringfireball.markdown", "text/markdown")},
    {"mm", text("public.objective-c-plus-plus-source", "text/x-objc++")},
    {"pdf", other("com.adobe.pdf", "application/pdf")},
    {"php", text("public.php-script", "application/x-php")},
    {"pl", text("public.perl-script", "text/x-perl")},
    {"png", image("public.png", "image/png")},
    {"pptx", other("org.openxmlformats.presentationml.presentation",
                   "application/vnd.openxmlformats-officedocument.presentationml.presentation")},
    {"py", text("public.python-script", "text/x-python-script")},
    {"rb", text("public.ruby-script", "text/x-ruby-script")},
    {"rs", text("public.source-code", "text/x-rust")},
    {"rtf", other("public.rtf", "text/rtf")},
    {"sh", text("public.shell-script", "application/x-sh")},
    {"sql", text("public.source-code", "application/sql")},
    {"svg", image("public.svg-image", "image/svg+xml")},
    {"swift", text("public.swift-source", "text/x-swift")},
    {"tif", image("public.tiff", "image/tiff")},
    {"tiff", image("public.tiff", "image/tiff")},
    {"toml", text("public.toml", "application/toml")},
    {"ts", text("public.source-code", "text/x-typescript")},
    {"tsv", text("public.tab-separated-values-text", "text/tab-separated-values")},
    {"txt", text("public.plain-text", "text/plain")},
    {"webp", image("org.webmproject.webp", "image/webp")},
    {"xlsx", other("org.openxmlformats.spreadsheetml.sheet",
                   "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
    {"xml", text("public.xml", "application/xml")},
    {"yaml", text("public.yaml", "application/x-yaml")},
    {"yml", text("public.yaml", "application/x-yaml")},
    {"zsh", text("public.zsh-script", "text/x-shellscript")},
});
static_assert(std::is_sorted(table.begin(), table.end(),
                             [](const Entry& a, const Entry& b) { return a.extension < b.extension; }));

}  // namespace

std::string lowercaseExtension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::optional<FileType> FileType::forExtension(std::string_view extension) {
  std::string key(extension);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Entry& e, const std::string& k) { return e.extension < k; });
  if (it == table.end() || it->extension != key) return std::nullopt;
  return it->type;
}

FileType FileType::forPath(const std::filesystem::path& path) {
  auto type = forExtension(lowercaseExtension(path));
  return type ? *type : data();
}

}  // namespace ChatKit
