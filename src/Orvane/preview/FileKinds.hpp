// How the file preview treats a file, decided by its extension (what follows
// the last dot of its name, lower-cased): which files show a picture, a PDF,
// a web page, a table or rendered Markdown, which offer the text that the
// document extractor reads from them, and which can be edited.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace Orvane::FileKinds {

inline constexpr std::array<std::string_view, 8> imageExtensions{"png",  "jpg",  "jpeg", "gif",
                                                                 "webp", "heic", "tiff", "bmp"};
inline constexpr std::array<std::string_view, 7> readableDocumentExtensions{"docx", "xlsx", "pptx", "rtf",
                                                                            "doc",  "odt",  "epub"};
// Files the desktop's own viewer shows best: the preview names them and
// offers to open them.
inline constexpr std::array<std::string_view, 11> quickLookExtensions{"docx", "xlsx", "pptx", "key", "pages", "numbers",
                                                                      "mp3",  "m4a",  "wav",  "mp4", "mov"};

// The lower-cased extension of the file name; empty when it has none.
std::string extension(const std::filesystem::path& file);

bool isImage(std::string_view extension);
bool isQuickLook(std::string_view extension);
bool isMarkdown(std::string_view extension);
bool isWebPage(std::string_view extension);
bool isTable(std::string_view extension);
// Pictures, PDFs and the readable documents offer the read-text switch.
bool hasReadableText(std::string_view extension);
// Whether the preview loads the file's text at all.
bool loadsText(std::string_view extension);
// Text that may be edited and saved: not a picture, PDF or desktop-viewer
// file, and not shown rendered (Markdown only while its source is edited).
bool isEditable(std::string_view extension, bool isEditing);

}  // namespace Orvane::FileKinds
