// Text recognition of pictures and of PDF pages that carry no text of their
// own, through Tesseract (LSTM engine, automatic page segmentation), and the
// rendering of PDF pages into bitmaps for it through poppler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <images/ImageDecoding.hpp>

#include <ChatKit/recognition/RecognizedLine.hpp>

namespace poppler {
class page;
}

namespace ChatKit {

// Recognition could not run (no language data, an engine that would not start).
class RecognitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace TextRecognizer {

struct Options {
  // Tesseract language codes in priority order ("eng", "deu"); empty means the
  // language of the user's locale, then English.
  std::vector<std::string> languages;
  // Called before each PDF page that recognition is tried on, with its
  // 1-based number and the page count. Picture files do not call it.
  std::function<void(int page, int pageCount)> progress;
};

inline constexpr double pageImageLongSide = 2400.0;
inline constexpr double largestPageScale = 4.0;
inline constexpr int minimumPageCharacters = 12;
inline constexpr int maximumRecognizedPages = 100;
// The longer side of a decoded picture file, in pixels.
inline constexpr std::int64_t imageFileLongSide = 4000;

// The installed Tesseract languages without "osd", read once per process;
// empty when Tesseract cannot start.
const std::vector<std::string>& supportedLanguages();

// The languages for the user's setting `identifier` (empty for automatic):
// nothing when it is empty or not supported, else the identifier followed by
// the first supported English language when that is another one.
std::vector<std::string> recognitionLanguages(std::string_view identifier);
std::vector<std::string> recognitionLanguages(std::string_view identifier, const std::vector<std::string>& supported);

// What an empty language list stands for: the installed language of the
// locale name (such as "de_DE.UTF-8"), then English, those that are
// installed; else the first installed language.
std::vector<std::string> automaticLanguages(const std::vector<std::string>& supported, std::string_view localeName);

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The bitmap size of a page of `width` × `height` points turned by `rotation`
// degrees: 2400 pixels on the longer side, at most 4 pixels a point; nothing
// for a page of 1 point or less either way.
std::optional<PixelSize> pageImageSize(double width, double height, int rotation);

// The page drawn on white at that size, its own rotation applied; nothing
// when it has no size or cannot be drawn.
std::optional<images::Bitmap> pageImage(const poppler::page& page);

// The lines Tesseract finds, boxes normalised with the origin at the lower
// left. Languages that are not installed are left out. Throws RecognitionError.
std::vector<RecognizedLine> recognize(const images::Bitmap& bitmap, const std::vector<std::string>& languages);
// The recognised lines laid out as text.
std::string text(const images::Bitmap& bitmap, const std::vector<std::string>& languages);
// A picture file's text: decoded, turned upright and scaled to 4000 pixels at
// most. Throws OrvaneCore::UserFacingError (imageUnreadable) or RecognitionError.
std::string text(const std::filesystem::path& imageFile, const Options& options);

}  // namespace TextRecognizer

// How the PDF reader turns a page without enough text of its own into lines:
// Tesseract on the rendered page in use, a scripted stand-in in tests.
class PageRecognizer {
 public:
  virtual ~PageRecognizer() = default;
  // May throw; the page then has no recognised text.
  virtual std::vector<RecognizedLine> recognize(const poppler::page& page,
                                                const std::vector<std::string>& languages) const = 0;

  // Renders the page and runs Tesseract on it.
  static const PageRecognizer& tesseract();
};

}  // namespace ChatKit
