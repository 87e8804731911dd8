/*
 * Checks how raw bytes are decoded to UTF-8 and how HTML is reduced to plain text. Both start from
 * tables of fixed inputs and expected outputs. The HTML conversion is then compared with a slower
 * model built from ICU regular expressions, on random markup put together from fragments. The
 * model calls the same entity decoder as the code under test, so entity rules are checked
 * independently only by the fixed table. A last test times a 40 MB input against a plain copy of
 * it.
 */
#include <gtest/gtest.h>
#include <textcoding/UTF8.hpp>

#include <chrono>
#include <memory>
#include <random>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <ChatKit/documents/DocumentExtractor.hpp>
#include <ChatKit/documents/HTMLText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

using ChatKit::DocumentExtractor;
namespace HTMLText = ChatKit::HTMLText;

TEST(DecodeText, MarksUTF8AndLegacyEncodings) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    // Inputs with zero bytes need the s suffix on their literals; without it the string would end
    // at the first zero and the UTF-16 and UTF-32 cases would lose most of their bytes.
    std::string bytes;
    // An empty optional means the bytes are refused, which differs from an empty text.
    std::optional<std::string> text;
  };
  // A mark settles the encoding: after the UTF-8 mark a bad byte is refused and not retried as a
  // legacy encoding. The UTF-32 LE mark FF FE 00 00 begins with the UTF-16 LE mark FF FE, so the
  // longer one has to be tested first. D83D DE00 is a surrogate pair: 0x10000 + 0x3D * 0x400 +
  // 0x200 = 0x1F600. Some literals are split because a following c or e would be read as part of
  // the hex escape.
  const std::vector<Case> cases = {
      {"empty", "", ""s},
      {"UTF-8 without a mark", "na\xC3\xAFve", "na\xC3\xAFve"s},
      {"UTF-8 with a mark", "\xEF\xBB\xBFhi", "hi"s},
      {"UTF-8 mark over bad bytes", "\xEF\xBB\xBF\xFF", std::nullopt},
      {"UTF-16 LE", "\xFF\xFEh\0i\0\xAC\x20"s, "hi\xE2\x82\xAC"s},
      {"UTF-16 BE", "\xFE\xFF\0h\0i\xD8\x3D\xDE\x00"s, "hi\xF0\x9F\x98\x80"s},
      {"UTF-32 LE before UTF-16", "\xFF\xFE\0\0A\0\0\0"s, "A"s},
      {"UTF-32 BE", "\0\0\xFE\xFF\0\0\0B"s, "B"s},
      {"Windows-1252",
       "\x93Quoted\x94 text costs \x80 5 in the shop, said the \x91"
       "clerk\x92.",
       "\xE2\x80\x9CQuoted\xE2\x80\x9D text costs \xE2\x82\xAC 5 in the shop, said the \xE2\x80\x98"
       "clerk\xE2\x80\x99."s},
      {"ISO Latin 1",
       "Le caf\xE9 est tr\xE8s bon et la cr\xE8me br\xFBl\xE9"
       "e aussi, na\xEFve.",
       "Le caf\xC3\xA9 est tr\xC3\xA8s bon et la cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
       "e aussi, na\xC3\xAFve."s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DocumentExtractor::decodeText(c.bytes), c.text);
  }
  // ISO Latin 1 maps every byte, so text without a mark always decodes.
  std::string everyByte;
  // The run starts with 0x80, a continuation byte with no lead byte, so it cannot pass as UTF-8
  // and must take the fallback.
  for (int b = 0x80; b < 0x100; ++b) everyByte += static_cast<char>(b);
  auto decoded = DocumentExtractor::decodeText(everyByte);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(textcoding::isValidUTF8(*decoded));
}

TEST(HTMLText, ReferencesBreaksAndHiddenElements) {
  struct Case {
    std::string html;
    std::string text;
  };
  // Entities are decoded once and after the tags are gone, so "&lt;b&gt;" survives as "<b>" and
  // "&amp;amp;" becomes "&amp;". Unknown names, surrogates and numbers above 0x10FFFF stay as
  // written. An opening p adds no break, which is why "two" and "three" run together. In "<<i>>"
  // the tag reaches from the first "<" to the first ">", leaving one ">".
  const std::vector<Case> cases = {
      {"Tom &amp; Jerry&hellip;", "Tom & Jerry\xE2\x80\xA6"},
      {"&#x41;&#66;", "AB"},
      {"&bogus;", "&bogus;"},
      {"&#xD800;", "&#xD800;"},
      {"a & b", "a & b"},
      {"&#x110000;&#99999999999;&#;&#x;", "&#x110000;&#99999999999;&#;&#x;"},
      {"&amp;amp; &AMP; &shy;x &nbsp;y", "&amp; &AMP; x  y"},
      {"one<br>two<p>three</p><ul><li>x</li></ul>", "one\ntwothree\n\n- x"},
      {"a<SCRIPT type=x>evil()</Script >b<Style>p{}</STYLE>c<HEAD><title>t</title></head>d<SVG><text>s</text></svg>e",
       "abcde"},
      {"&lt;b&gt;", "<b>"},
      {"<!-- gone -->kept<!-- open", "kept<!-- open"},
      {"<table><tr><td>a</td><th>b</th></tr></table>", "a\tb"},
      {"<p>  spaced \n\n out  </p>\n\n\n<p>next</p>", "spaced out\n\nnext"},
      {"<scripts>x</scripts>", "x"},
      {"a <b>bold</b> <<i>>", "a bold >"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(HTMLText::text(c.html), c.text);
  }
}

namespace {

// The replacements written as the regular expressions they stand for.
std::string referenceText(const std::string& html) {
  // Each step works on the result of the one before, so the order matters. White space is folded
  // before the breaks are put in, or the new line feeds would be folded too. The pattern for any
  // tag comes last, because earlier it would remove the br, li and closing tags that the other
  // steps look for.
  static const std::vector<std::pair<const char*, const char*>> steps = {
      {"<!--[\\s\\S]*?-->", ""},
      {"<(script|style|head|svg)\\b[\\s\\S]*?</\\1\\s*>", ""},
      {"\\s+", " "},
      {"<br\\s*/?>", "\n"},
      {"</(p|div|h[1-6]|li|tr|blockquote|section|article|title|dt|dd|pre|table|ul|ol)\\s*>", "\n\n"},
      {"<(li)\\b[^>]*>", "- "},
      {"</(td|th)\\s*>", "\t"},
      {"<[^>]+>", ""},
  };
  // Compiled once: the patterns are the same for every input.
  static const std::vector<std::unique_ptr<icu::RegexMatcher>> matchers = [] {
    std::vector<std::unique_ptr<icu::RegexMatcher>> list;
    for (const auto& step : steps) {
      UErrorCode status = U_ZERO_ERROR;
      list.push_back(std::make_unique<icu::RegexMatcher>(icu::UnicodeString::fromUTF8(step.first),
                                                         UREGEX_CASE_INSENSITIVE, status));
    }
    return list;
  }();
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(html);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to the string it is given instead of copying it. The string is replaced
    // only after replaceAll has returned its result, and the next matcher is reset to the new
    // text.
    matchers[i]->reset(text);
    text = matchers[i]->replaceAll(icu::UnicodeString::fromUTF8(steps[i].second), status);
    EXPECT_TRUE(U_SUCCESS(status));
  }
  std::string replaced;
  text.toUTF8String(replaced);
  std::string decoded = HTMLText::decodeEntities(replaced);
  std::string out;
  // Starting as true drops blank lines at the top; later, a run of blank lines shrinks to one.
  bool previousEmpty = true;
  std::size_t start = 0;
  // The comparison includes the end so that the piece after the last line feed is handled too.
  // When no line feed is left, end becomes the size, start moves one past it and the loop ends.
  while (start <= decoded.size()) {
    std::size_t end = std::min(decoded.find('\n', start), decoded.size());
    std::string line = decoded.substr(start, end - start);
    // For a line of blanks only, the search returns npos and everything is erased. In the next
    // line npos + 1 wraps to 0, which also clears the line.
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t") + 1);
    if (!(line.empty() && previousEmpty)) out += line + "\n";
    previousEmpty = line.empty();
    start = end + 1;
  }
  return std::string(OrvaneCore::TextUnits::trimmed(out));
}

}  // namespace

TEST(HTMLText, EqualsTheRegularExpressionsOnRandomMarkup) {
  // Near misses such as "<scriptx>", "<lix>", "</h7>" and "</pr>" test where a tag name ends, and
  // loose pieces such as "<", "</" and "/>" can join their neighbours into tags.
  const std::vector<std::string> fragments = {
      "<script>",
      "</script>",
      "<SCRIPT ",
      "</script >",
      "<scriptx>",
      "<!--",
      "-->",
      "<!-->",
      "<br>",
      "<br/>",
      "<BR />",
      "<br x>",
      "</p>",
      "<p>",
      "</P >",
      "<li>",
      "<LI class=x>",
      "<lix>",
      "</li>",
      "</td>",
      "</TH >",
      "<",
      ">",
      " ",
      "\n",
      "\t",
      "\r\n",
      "a",
      "word",
      "&amp;",
      "&lt;",
      "&#65;",
      "&",
      ";",
      "<style>",
      "</style>",
      "<head>",
      "</head>",
      "<svg",
      "</svg>",
      "<div>",
      "</div >",
      "</h1>",
      "</h7>",
      "</pre>",
      "</pr>",
      "<tr>",
      "</tr>",
      "</ul>",
      "</ol>",
      "</table>",
      "</",
      "/>",
      "\xC2\xA0",
      "caf\xC3\xA9",
      "</title>",
      "</dd>",
  };
  // The fixed seed repeats the same inputs on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1), length(1, 40);
  for (int i = 0; i < 3000; ++i) {
    std::string html;
    for (std::size_t n = length(random); n > 0; --n) html += fragments[pick(random)];
    ASSERT_EQ(HTMLText::text(html), referenceText(html)) << html;
  }
}

// 100,000 unclosed script openings in 40 MB: linear, so a small multiple of a
// plain copy, where rescanning to the end for each opening would take hours.
TEST(HTMLText, UnclosedOpeningsTakeLinearTime) {
  std::string chapter;
  const std::string filler(393, 'x');
  // Each round adds 7 + 393 = 400 bytes, 40 million in all.
  for (int i = 0; i < 100'000; ++i) chapter += "<script" + filler;
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  std::string copy = chapter;
  copy[0] = 'y';
  const auto copied = Clock::now() - started;
  started = Clock::now();
  const std::string text = HTMLText::text(chapter);
  const auto parsed = Clock::now() - started;
  // The input holds no ">", no white space and no entity, so nothing may be removed or replaced.
  EXPECT_EQ(text.size(), chapter.size());
  // The floor of one microsecond keeps the division from blowing up when the copy is too fast for
  // the clock.
  const double ratio =
      std::chrono::duration<double>(parsed).count() / std::max(1e-6, std::chrono::duration<double>(copied).count());
  std::printf("HTML text of 40 MB took %.0f times a plain copy\n", ratio);
  EXPECT_LT(ratio, 20000.0);
}
