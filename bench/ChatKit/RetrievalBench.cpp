// Chunking and ranking one long document against a single pass over the same
// text's grapheme clusters, at 20 and 40 million characters, so that the work
// is seen to stay linear. Prints ratios measured in one run, as the machine
// is shared.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/retrieval/PassageRanker.hpp>
#include <ChatKit/retrieval/TextChunk.hpp>

#include <BenchTiming.hpp>

namespace {

// Prose-like text: words of 2 to 9 letters, sentences, paragraphs of 300 to 900 characters.
std::string document(std::size_t characters) {
  std::mt19937 random(7);
  std::string text;
  text.reserve(characters + 1000);
  std::size_t paragraph = 0;
  while (text.size() < characters) {
    const int length = 2 + static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) text += static_cast<char>('a' + random() % 26);
    paragraph += length + 1;
    if (paragraph > 300 + random() % 600) {
      text += ".\n\n";
      paragraph = 0;
    } else {
      text += random() % 12 == 0 ? ". " : " ";
    }
  }
  text.resize(characters);
  return text;
}

}  // namespace

int main() {
  for (std::size_t size : {20'000'000u, 40'000'000u}) {
    const std::string text = document(size);
    std::size_t clusters = 0;
    const double pass = benchsupport::secondsOf([&] {
      for (std::string_view c : OrvaneCore::TextUnits::characters(text)) clusters += c.size() > 0;
    });
    std::vector<ChatKit::TextChunk> chunks;
    const double chunking = benchsupport::secondsOf([&] { chunks = ChatKit::TextChunker::chunks(text, 1000, 150); });
    std::vector<std::string> passages;
    for (auto& c : chunks) passages.push_back(std::move(c.text));
    std::size_t ranked = 0;
    const double ranking =
        benchsupport::secondsOf([&] { ranked = ChatKit::PassageRanker::rank("qua ferm lovi tesk", passages).size(); });
    std::printf(
        "%zu characters, %zu passages (%zu ranked): cluster pass %.2f s, chunking %.2f s (%.1fx), ranking %.2f s "
        "(%.1fx)\n",
        clusters, passages.size(), ranked, pass, chunking, chunking / pass, ranking, ranking / pass);
  }
  return 0;
}
