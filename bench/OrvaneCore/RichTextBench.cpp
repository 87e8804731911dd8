// The reply text functions against baselines measured in the same run (the
// machine is shared, so only ratios mean something):
// - one streamed update of a reply (chunk the body, segment the last chunk)
//   at 50,000 bytes against the same at 5,000 bytes: only the last chunk
//   changes, so the ratio should stay within 3;
// - the segmenter's fast path over 1 MB of prose against one copy of it
//   (at most 3);
// - the tokenizer over 60,000 code units of a real source file against one
//   pass that only classifies its characters.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <OrvaneCore/richtext/LongText.hpp>
#include <OrvaneCore/richtext/RichText.hpp>
#include <OrvaneCore/richtext/SyntaxTokenizer.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace {

template <class Work>
double secondsPerRun(int runs, Work&& work) {
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / runs;
}

// A Markdown reply: paragraphs with inline math and now and then a code block.
std::string reply(std::size_t bytes) {
  std::mt19937 random(52);
  std::string text;
  while (text.size() < bytes) {
    for (int words = 40 + static_cast<int>(random() % 60); words > 0; --words) {
      for (int i = 2 + static_cast<int>(random() % 7); i > 0; --i) text += static_cast<char>('a' + random() % 26);
      text += random() % 30 == 0 ? " $x^2$ " : " ";
    }
    text += random() % 5 == 0 ? "\n\n```python\nprint(1)\n```\n\n" : ".\n\n";
  }
  text.resize(bytes);
  return text;
}

std::string prose(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "The quick brown fox jumps over the lazy dog, again and again. ";
  text.resize(bytes);
  return text;
}

volatile std::size_t sink = 0;

double streamedUpdate(const std::string& body) {
  return secondsPerRun(50, [&] {
    std::vector<std::string> chunks = OrvaneCore::LongText::isLong(body)
                                          ? OrvaneCore::LongText::markdownChunks(body, 3000)
                                          : std::vector<std::string>{body};
    sink = sink + OrvaneCore::RichText::segments(chunks.back(), false).size();
  });
}

}  // namespace

int main() {
  const double small = streamedUpdate(reply(5000));
  const double large = streamedUpdate(reply(50000));
  std::printf("streamed update: 5,000 bytes %.1f us, 50,000 bytes %.1f us, ratio %.2f (target <= 3)\n", small * 1e6,
              large * 1e6, large / small);

  const std::string megabyte = prose(1 << 20);
  const double copy = secondsPerRun(20, [&] {
    std::string copied = megabyte;
    sink = sink + copied.size();
  });
  const double fast = secondsPerRun(20, [&] { sink = sink + OrvaneCore::RichText::segments(megabyte, false).size(); });
  std::printf("segmenter fast path, 1 MB: copy %.1f us, segments %.1f us, ratio %.2f (target <= 3)\n", copy * 1e6,
              fast * 1e6, fast / copy);

  std::ifstream file(ORVANE_BENCH_SOURCE_FILE);
  std::stringstream read;
  read << file.rdbuf();
  std::string source = read.str();
  while (source.size() < 60000) source += source;
  source.resize(60000);  // ASCII: 60,000 UTF-16 code units
  const double classify = secondsPerRun(20, [&] {
    std::size_t letters = 0;
    for (auto c : OrvaneCore::TextUnits::characters(source))
      letters += OrvaneCore::TextUnits::isLetter(OrvaneCore::TextUnits::firstCodePoint(c));
    sink = sink + letters;
  });
  const double tokenize =
      secondsPerRun(20, [&] { sink = sink + OrvaneCore::SyntaxTokenizer::tokenize(source, "cpp").size(); });
  std::printf("tokenizer, 60,000 units of C++: classifying pass %.1f us, tokenize %.1f us, ratio %.2f\n",
              classify * 1e6, tokenize * 1e6, tokenize / classify);
  return 0;
}
