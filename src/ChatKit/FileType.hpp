// What a file's name says it holds: a uniform type identifier, its preferred
// MIME type, and whether it is a picture or text. Only the extension is looked
// at, never the contents; an extension that no known type claims has no type.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ChatKit {

struct FileType {
  std::string_view identifier;  // "public.png", "public.plain-text", ...
  std::optional<std::string_view> preferredMIME;
  bool isImage = false;
  bool isText = false;  // read as plain text (prose, data and source code)

  // The generic type of bytes with nothing known about them.
  static FileType data() { return FileType{"public.data", std::nullopt, false, false}; }

  // The type of a lower- or mixed-case extension without its dot, or none.
  static std::optional<FileType> forExtension(std::string_view extension);
  // The type of a file's extension; the generic data type when it has none known.
  static FileType forPath(const std::filesystem::path& path);

  bool operator==(const FileType&) const = default;
};

// The file's extension without the dot, in lower case ("" when it has none).
std::string lowercaseExtension(const std::filesystem::path& path);

}  // namespace ChatKit
