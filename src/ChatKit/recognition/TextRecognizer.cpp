/*
 * Turns picture files and PDF pages into lines of text with Tesseract. A file is decoded and
 * scaled, a page is rendered by `pageImage`, and both bitmaps end in `recognize`, which settles
 * the languages, runs an engine of its own and cuts the words into segments with normalised boxes.
 * For pictures the lines then go through `RecognizedLayout::text`; the page recogniser hands them
 * back as they are. Only the list of installed languages and the page recogniser object outlive a
 * call.
 */
#include <ChatKit/recognition/TextRecognizer.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unicode/locid.h>

#include <images/Thumbnail.hpp>

#include <ChatKit/recognition/RecognizedLayout.hpp>
#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKit {

namespace {

using OrvaneCore::UserFacingError;

constexpr int wideGapInLineHeights = 2;

// A Tesseract engine started on the given "+"-joined languages, quiet.
std::unique_ptr<tesseract::TessBaseAPI> startEngine(const std::string& languages) {
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // Set before `Init`, so that messages printed while the language data loads are silenced too.
  api->SetVariable("debug_file", "/dev/null");
  if (api->Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
  return api;
}

// The engine has to be started before it can list languages, since `Init` settles the data
// directory that is searched. "osd" is dropped because it is data for detecting orientation and
// script, not a language to read text in.
std::vector<std::string> readSupportedLanguages() {
  std::vector<std::string> languages;
  auto api = startEngine("eng");
  if (!api) return languages;
  api->GetAvailableLanguagesAsVector(&languages);
  std::erase(languages, "osd");
  api->End();
  return languages;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string firstEnglish(const std::vector<std::string>& supported) {
  for (const auto& language : supported)
    if (language.starts_with("en")) return language;
  return {};
}

}  // namespace

const std::vector<std::string>& TextRecognizer::supportedLanguages() {
  // Concurrent first callers wait for the one read. The result stays for the life of the process,
  // even an empty one, so languages installed later are not seen until a restart.
  static const std::vector<std::string> languages = readSupportedLanguages();
  return languages;
}

std::vector<std::string> TextRecognizer::recognitionLanguages(std::string_view identifier) {
  return recognitionLanguages(identifier, supportedLanguages());
}

std::vector<std::string> TextRecognizer::recognitionLanguages(std::string_view identifier,
                                                              const std::vector<std::string>& supported) {
  // An empty result is no error: `recognize` takes it as the automatic choice. With "deu" and
  // "eng" installed, "deu" gives "deu", "eng", while "eng" gives just itself.
  if (identifier.empty() || !contains(supported, identifier)) return {};
  const std::string english = firstEnglish(supported);
  if (english.empty() || english == identifier) return {std::string(identifier)};
  return {std::string(identifier), english};
}

std::vector<std::string> TextRecognizer::automaticLanguages(const std::vector<std::string>& supported,
                                                            std::string_view localeName) {
  std::vector<std::string> chosen;
  // Cuts the encoding and modifier off: "de_DE.UTF-8" becomes "de_DE", for which ICU gives "deu",
  // the form Tesseract's codes take. "C" and "POSIX" name no language and are passed over.
  std::string name(localeName.substr(0, localeName.find_first_of(".@")));
  if (!name.empty() && name != "C" && name != "POSIX") {
    const std::string local = icu::Locale(name.c_str()).getISO3Language();
    if (!local.empty() && contains(supported, local)) chosen.push_back(local);
  }
  if (contains(supported, "eng") && !contains(chosen, "eng")) chosen.push_back("eng");
  if (chosen.empty() && !supported.empty()) chosen.push_back(supported.front());
  return chosen;
}

std::optional<TextRecognizer::PixelSize> TextRecognizer::pageImageSize(double width, double height, int rotation) {
  double w = std::abs(width), h = std::abs(height);
  // Adding 180 before the second remainder makes negative angles work: -90 gives 90, so the sides
  // are swapped, as they are for 90 and 270.
  if (((rotation % 180) + 180) % 180 != 0) std::swap(w, h);
  // Written as a negated test so that a NaN size is refused as well.
  if (!(w > 1 && h > 1)) return std::nullopt;
  // A page of 595 × 842 points is scaled by about 2.85 to 1696 × 2400 pixels. One of 300 × 200
  // would need a factor of 8, is held to 4 and becomes 1200 × 800.
  const double scale = std::min(pageImageLongSide / std::max(w, h), largestPageScale);
  return PixelSize{static_cast<int>(std::round(w * scale)), static_cast<int>(std::round(h * scale))};
}

std::optional<images::Bitmap> TextRecognizer::pageImage(const poppler::page& page) {
  const poppler::rectf media = page.page_rect(poppler::media_box);
  int rotation = 0;
  switch (page.orientation()) {
    case poppler::page::landscape: rotation = 90; break;
    case poppler::page::upside_down: rotation = 180; break;
    case poppler::page::seascape: rotation = 270; break;
    case poppler::page::portrait: break;
  }
  const auto size = pageImageSize(media.width(), media.height(), rotation);
  if (!size) return std::nullopt;
  const double longSide = std::max(std::abs(media.width()), std::abs(media.height()));
  // A point is 1/72 inch, so 72 dpi draws one pixel a point. The factor must stay the same as in
  // `pageImageSize`, or the drawing no longer matches the computed size; the longer side is the
  // same before and after a quarter turn.
  const double dpi = 72.0 * std::min(pageImageLongSide / longSide, largestPageScale);

  poppler::page_renderer renderer;
  renderer.set_paper_color(0xffffffff);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_argb32);
  const poppler::image drawn = renderer.render_page(&page, dpi, dpi);
  // The copy below reads four bytes a pixel in a fixed order, so another format cannot be let
  // through.
  if (!drawn.is_valid() || drawn.format() != poppler::image::format_argb32) return std::nullopt;

  // Cropped or padded with white to exactly the computed size.
  images::Bitmap bitmap{size->width, size->height,
                        std::vector<std::uint8_t>(static_cast<std::size_t>(size->width) * size->height * 4, 255)};
  // The smaller of both sizes keeps the loops inside both buffers.
  const int rows = std::min(size->height, drawn.height()), columns = std::min(size->width, drawn.width());
  for (int y = 0; y < rows; ++y) {
    // Rows are found by the image's own stride, which may be larger than four bytes times its
    // width.
    const auto* source = reinterpret_cast<const std::uint8_t*>(drawn.const_data()) +
                         static_cast<std::size_t>(y) * static_cast<std::size_t>(drawn.bytes_per_row());
    std::uint8_t* target = &bitmap.rgba[static_cast<std::size_t>(y) * size->width * 4];
    for (int x = 0; x < columns; ++x) {
      // ARGB32 words in native (little-endian) order: bytes B, G, R, A.
      target[x * 4 + 0] = source[x * 4 + 2];
      target[x * 4 + 1] = source[x * 4 + 1];
      target[x * 4 + 2] = source[x * 4 + 0];
      target[x * 4 + 3] = 255;
    }
  }
  return bitmap;
}

std::vector<RecognizedLine> TextRecognizer::recognize(const images::Bitmap& bitmap,
                                                      const std::vector<std::string>& languages) {
  const auto& supported = supportedLanguages();
  std::vector<std::string> chosen;
  // Keeps the caller's order and drops repeats, so the joined string names each language once, as
  // in "deu+eng".
  for (const auto& language : languages)
    if (contains(supported, language) && !contains(chosen, language)) chosen.push_back(language);
  if (chosen.empty()) {
    const char* locale = std::getenv("LANG");
    chosen = automaticLanguages(supported, locale ? locale : "");
  }
  if (chosen.empty()) throw RecognitionError("no text recognition languages are installed");
  std::string joined;
  for (const auto& language : chosen) joined += (joined.empty() ? "" : "+") + language;
  // Checked before the costly engine start. The upper bound also keeps the casts to `int` and the
  // row length of four bytes a pixel in range.
  if (bitmap.width <= 0 || bitmap.height <= 0 || bitmap.width > 32767 || bitmap.height > 32767)
    throw RecognitionError("the picture has no size Tesseract can read");

  auto api = startEngine(joined);
  if (!api) throw RecognitionError("Tesseract could not start with " + joined);
  api->SetPageSegMode(tesseract::PSM_AUTO);
  // A raw pixel buffer carries no resolution, so one is given instead of leaving Tesseract to
  // estimate it.
  api->SetVariable("user_defined_dpi", "300");
  api->SetImage(bitmap.rgba.data(), static_cast<int>(bitmap.width), static_cast<int>(bitmap.height), 4,
                static_cast<int>(bitmap.width * 4));
  if (api->Recognize(nullptr) != 0) throw RecognitionError("Tesseract could not read the picture");

  // Tesseract reads a row of table cells as one line; Vision-style layout
  // wants each cell on its own. A line is therefore cut where the gap between
  // two words is wider than twice the line's height, a width that ordinary
  // word spacing never reaches.
  std::vector<RecognizedLine> lines;
  const double width = static_cast<double>(bitmap.width), height = static_cast<double>(bitmap.height);
  std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
  if (!it) return lines;
  struct Segment {
    std::string text;
    int left, top, right, bottom;
    double confidence;
    int words;
  };
  std::optional<Segment> current;
  int lineHeight = 0;
  // Closes the open segment, if there is one. Tesseract counts pixels down from the top, `TextBox`
  // up from the bottom: in a picture 2000 pixels high, a segment from 200 to 240 gets y = 0.88 and
  // height 0.02. Word confidences of 90 and 80 average to 0.85.
  auto finish = [&] {
    if (!current) return;
    const Segment& s = *current;
    lines.push_back(RecognizedLine{
        s.text,
        TextBox{s.left / width, 1.0 - s.bottom / height, (s.right - s.left) / width, (s.bottom - s.top) / height},
        s.confidence / s.words / 100.0});
    current.reset();
  };
  do {
    // In a do-while loop `continue` goes on to the condition, so `Next` still moves to the
    // following word.
    if (it->Empty(tesseract::RIL_WORD)) continue;
    int left = 0, top = 0, right = 0, bottom = 0;
    if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      // Ends the previous line's segment first, so that words of two lines are never joined.
      finish();
      if (it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) lineHeight = bottom - top;
    }
    // Tesseract hands over an array made with `new[]`, which the caller must free.
    std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
    if (!word || !it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
    const double confidence = it->Confidence(tesseract::RIL_WORD);
    // The height is that of the whole text line, not of the word, so short words do not make the
    // limit smaller.
    if (current && left - current->right > wideGapInLineHeights * lineHeight) finish();
    if (!current) {
      current = Segment{word.get(), left, top, right, bottom, confidence, 1};
    } else {
      current->text += ' ';
      current->text += word.get();
      current->left = std::min(current->left, left);
      current->top = std::min(current->top, top);
      current->right = std::max(current->right, right);
      current->bottom = std::max(current->bottom, bottom);
      current->confidence += confidence;
      ++current->words;
    }
  } while (it->Next(tesseract::RIL_WORD));
  // No further line start follows the last segment, so it is closed here.
  finish();
  api->End();
  return lines;
}

std::string TextRecognizer::text(const images::Bitmap& bitmap, const std::vector<std::string>& languages) {
  return RecognizedLayout::text(recognize(bitmap, languages));
}

std::string TextRecognizer::text(const std::filesystem::path& imageFile, const Options& options) {
  std::ifstream in(imageFile, std::ios::binary);
  if (!in) throw UserFacingError(UserFacingError::Case::imageUnreadable);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw UserFacingError(UserFacingError::Case::imageUnreadable);
  images::Bitmap bitmap;
  try {
    // The size limit keeps the bitmap well below the 32767 pixels that `recognize` accepts. Only
    // decoding errors are translated; a `RecognitionError` from the call below reaches the caller
    // unchanged.
    bitmap = images::thumbnail(bytes, imageFileLongSide);
  } catch (const images::DecodeError&) {
    throw UserFacingError(UserFacingError::Case::imageUnreadable);
  }
  return text(bitmap, options.languages);
}

namespace {

class TesseractPageRecognizer final : public PageRecognizer {
 public:
  std::vector<RecognizedLine> recognize(const poppler::page& page,
                                        const std::vector<std::string>& languages) const override {
    auto bitmap = TextRecognizer::pageImage(page);
    // A page that cannot be drawn counts as one without lines, whereas a failure of the engine is
    // thrown.
    if (!bitmap) return {};
    return TextRecognizer::recognize(*bitmap, languages);
  }
};

}  // namespace

const PageRecognizer& PageRecognizer::tesseract() {
  // The object holds no state, so one instance serves all callers.
  static const TesseractPageRecognizer recognizer;
  return recognizer;
}

}  // namespace ChatKit
