// The text of an EPUB book, chapter by chapter in reading order, with a
// byte budget on what is decompressed so that a small hostile book cannot
// make the reader inflate gigabytes.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace ChatKit::EpubText {

class EpubError : public std::exception {
 public:
  // isProtected: no text, and the book declares encryption or has encrypted
  // chapters; damaged: no text, and chapters that could not be read.
  enum class Kind { notAnEpub, isProtected, damaged };
  explicit EpubError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;
  bool operator==(const EpubError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

inline constexpr int maxChapters = 3000;
inline constexpr std::int64_t maxCharacters = 40'000'000;
inline constexpr std::int64_t byteBudget = 536'870'912;

// The book's chapter texts joined by blank lines, possibly empty. Throws
// EpubError, ZipArchive::ZipError (damage of the archive itself) and
// DocumentLimitError (a document type declaration in the container or the
// package, too many elements, or a book without text that inflates past its
// byte budget).
std::string text(std::string_view bytes);
// A slash-separated path with empty parts and "." dropped and ".." applied.
std::string normalizedPath(std::string_view path);

}  // namespace ChatKit::EpubText
