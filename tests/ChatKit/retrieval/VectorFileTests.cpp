// The passage-vector file of a document attachment: its format, where it
// lives, and how the chat store writes and checks it.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <OrvaneCore/UserFacingError.hpp>
#include <sys/FileUtil.hpp>

#include <ChatKit/retrieval/ChunkIndex.hpp>
#include <ChatKit/retrieval/TextChunk.hpp>

#include "RetrievalFixtures.hpp"

namespace ChatKitTests {
namespace {

using ChatKit::ChunkIndex;
using ChatKit::DocumentEmbedder;
using OrvaneCore::UserFacingError;

// 70 paragraphs of about 800 characters: one passage each.
std::string seventyPassages() {
  // Words are added until a paragraph has at least 790 characters, so it ends a few characters
  // above that. Two paragraphs together exceed the 1000 characters of a passage and cannot share
  // one.
  std::string text;
  for (int p = 0; p < 70; ++p) {
    if (p > 0) text += "\n\n";
    std::string paragraph;
    for (int w = 0; paragraph.size() < 790; ++w) paragraph += "w" + std::to_string(p) + "x" + std::to_string(w) + " ";
    text += paragraph;
  }
  return text;
}

// A missing file reads as an empty string instead of failing.
std::string fileBytes(const std::filesystem::path& file) { return sys::readFileIfExists(file).value_or(""); }

TEST(ChunkIndex, FormatAndDecodingOfDamagedFiles) {
  ChunkIndex index{"nomic-embed", 1000, 150, {{1.5f, -2}, {0, 3.25f}}};
  const std::string bytes = index.encoded();
  // The file signature takes 11 bytes, the length of the model id 4, the id itself 11, four 32-bit
  // numbers 16 and the two vectors of two floats 16: 58 bytes in all.
  ASSERT_EQ(bytes.size(), 11u + 4 + 11 + 16 + 2 * 2 * 4);
  // The explicit length of 15 is needed because the literal holds zero bytes, at which a plain C
  // string would end. The byte 0x0b is 11, the length of "nomic-embed".
  EXPECT_EQ(bytes.substr(0, 15), std::string("ORVANEVEC1\n\x0b\0\0\0", 15));
  // The four numbers in little-endian order: 0x03e8 is 1000, 0x96 is 150, then come the vector
  // count 2 and the dimension 2.
  EXPECT_EQ(bytes.substr(26, 16), std::string("\xe8\x03\0\0\x96\0\0\0\x02\0\0\0\x02\0\0\0", 16));
  EXPECT_EQ(bytes.substr(42, 4), std::string("\0\0\xc0\x3f", 4));  // 1.5f little-endian
  EXPECT_EQ(ChunkIndex::decode(bytes), index);

  // The length must match the header exactly, so one byte too many is refused like one too few.
  EXPECT_FALSE(ChunkIndex::decode(bytes + "x"));
  EXPECT_FALSE(ChunkIndex::decode(bytes.substr(0, bytes.size() - 1)));
  // The cuts fall at nothing at all, inside the signature, right after it, inside the id length,
  // inside the id, inside the four numbers and one byte before the header's end.
  for (std::size_t cut : {0, 5, 11, 13, 20, 30, 41}) EXPECT_FALSE(ChunkIndex::decode(bytes.substr(0, cut))) << cut;
  EXPECT_FALSE(ChunkIndex::decode("ORVANEVEC2\n" + bytes.substr(11)));

  // n × d × 4 beyond 2^63 is a length mismatch, not an overflow.
  std::string huge = bytes.substr(0, 34) + std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + bytes.substr(42);
  // Count and dimension are both 4294967295 here. Their product times 4 is close to 2^66, which no
  // 64-bit number holds, so a plain multiplication would wrap round.
  EXPECT_FALSE(ChunkIndex::decode(huge));

  // No vectors under a header claiming a vast dimension: nothing to allocate.
  std::string noVectors = ChunkIndex{"m", 1000, 150, {}}.encoded();
  // With no floats behind the header, its last four bytes are the dimension, set here to
  // 0x40000000 or 1073741824. Zero vectors of that size still take zero bytes, so the length
  // matches and decoding succeeds.
  noVectors.replace(noVectors.size() - 4, 4, std::string("\0\0\0\x40", 4));
  ASSERT_TRUE(ChunkIndex::decode(noVectors));
  EXPECT_TRUE(ChunkIndex::decode(noVectors)->vectors.empty());

  // No vectors: dimension 0; a model id that is not UTF-8 is repaired.
  ChunkIndex empty{"m", 1000, 150, {}};
  EXPECT_EQ(empty.encoded().size(), 11u + 4 + 1 + 16);
  EXPECT_EQ(ChunkIndex::decode(empty.encoded()), empty);
  // Freshness needs the same model id, letter case included, the same number of passages and the
  // same chunking numbers; the checks below change one of these at a time.
  EXPECT_TRUE(empty.isFresh("m", 0));
  EXPECT_FALSE(empty.isFresh("M", 0));
  EXPECT_FALSE(empty.isFresh("m", 1));
  EXPECT_FALSE((ChunkIndex{"m", 1000, 100, {}}.isFresh("m", 0)));
  // The byte 0xff cannot occur in UTF-8. It comes back as the replacement character, so this index
  // does not equal its own decoded form.
  ChunkIndex odd{"a\xff", 1000, 150, {}};
  EXPECT_EQ(ChunkIndex::decode(odd.encoded())->modelID, "a\uFFFD");
}

TEST(DocumentEmbedder, PrefixesFollowTheModelName) {
  using Pair = std::pair<std::string, std::string>;
  const Pair nomic{"search_document: ", "search_query: "}, e5{"passage: ", "query: "}, none{"", ""};
  // The family is found anywhere in the name and in any letter case, here behind a publisher and a
  // slash.
  EXPECT_EQ(DocumentEmbedder::prefixes("nomic-ai/Nomic-Embed-Text-v1.5"), nomic);
  EXPECT_EQ(DocumentEmbedder::prefixes("intfloat/multilingual-E5-small"), e5);
  // The name holds both family marks, and nomic wins over e5; this pins the order of the checks.
  EXPECT_EQ(DocumentEmbedder::prefixes("e5-and-nomic-embed"), nomic);
  EXPECT_EQ(DocumentEmbedder::prefixes("bge-small"), none);
}

TEST(VectorFile, LocationBesideTheExtractedText) {
  RetrievalStore s;
  auto a = s.addDocument("notes.txt", "text");
  // The extension of the extracted text is replaced, not added to: "<id>.txt" gives "<id>.vec" in
  // the same folder.
  EXPECT_EQ(s.h->vectorFileURL(a, false), s.root() / s.thread.id.uuidString() / (a.id.uuidString() + ".vec"));
  // Without an extension ".vec" is appended. The second argument picks the private root even
  // though this thread is a saved one.
  a.extractedTextPath = "folder/plain";
  EXPECT_EQ(s.h->vectorFileURL(a, true), s.h->files().privateRoot() / "folder/plain.vec");
  // A path that climbs out of the root gives no location at all, just like a missing path below.
  a.extractedTextPath = "../outside.txt";
  EXPECT_FALSE(s.h->vectorFileURL(a, false));
  a.extractedTextPath.reset();
  EXPECT_FALSE(s.h->vectorFileURL(a, false));
}

TEST(VectorFile, IndexingInBatchesOnceAndAgainForAnotherModel) {
  for (bool isPrivate : {false, true}) {
    RetrievalStore s(isPrivate);
    const std::string text = seventyPassages();
    // Secures the premise of the figures below: 70 passages in batches of 32 make 32, 32 and 6.
    ASSERT_EQ(ChatKit::TextChunker::chunks(text, 1000, 150).size(), 70u);
    auto a = s.addDocument("long.txt", text);
    auto script = std::make_shared<EmbeddingScript>();
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    EXPECT_FALSE(s.h->hasFreshVectors(a, "test-embed"));
    s.h->indexAttachment(a, scriptedEmbedder(script),
                         [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
    ASSERT_EQ(script->calls.size(), 3u);
    EXPECT_EQ(script->calls[0].size(), 32u);
    EXPECT_EQ(script->calls[1].size(), 32u);
    EXPECT_EQ(script->calls[2].size(), 6u);
    // The count is cumulative and is reported once per batch, ending at the total.
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{32, 70}, {64, 70}, {70, 70}}));
    auto file = s.h->vectorFileURL(a, isPrivate).value();
    // The id "test-embed" has 10 bytes, and 70 vectors of 3 floats take 840, which makes 881
    // bytes.
    EXPECT_EQ(std::filesystem::file_size(file), 11u + 4 + 10 + 16 + 70 * 3 * 4);
    EXPECT_TRUE(s.h->hasFreshVectors(a, "test-embed"));

    s.h->indexAttachment(a, scriptedEmbedder(script));
    EXPECT_EQ(script->calls.size(), 3u);  // fresh: no request

    // Another model (with prefixes) rewrites the file; the old one is then stale.
    s.h->indexAttachment(a, scriptedEmbedder(script, "intfloat/e5-small"));
    EXPECT_EQ(script->calls.size(), 6u);
    // The document prefix stands directly before the passage text, in the input sent to the
    // embedder.
    EXPECT_TRUE(script->calls[3][0].starts_with("passage: w0x0 "));
    // An attachment has one vector file whatever the model, so indexing for one model ends the
    // freshness for another.
    EXPECT_FALSE(s.h->hasFreshVectors(a, "test-embed"));
    EXPECT_TRUE(s.h->hasFreshVectors(a, "intfloat/e5-small"));
  }
}

TEST(VectorFile, EmptyTextsFoldersAndPictures) {
  RetrievalStore s;
  auto script = std::make_shared<EmbeddingScript>();
  // White space yields no passage, so nothing is sent. A file with zero vectors is written all the
  // same, which lets the attachment count as fresh.
  auto blank = s.addDocument("blank.txt", "  \n\n ");
  s.h->indexAttachment(blank, scriptedEmbedder(script));
  EXPECT_EQ(script->calls.size(), 0u);
  auto index = ChunkIndex::decode(fileBytes(s.h->vectorFileURL(blank, false).value()));
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->vectors.empty());
  EXPECT_TRUE(s.h->hasFreshVectors(blank, "test-embed"));

  // Each "=== File: ... ===" marker starts a passage of its own. The marker becomes a plain "File:
  // <path>" line, so the path is embedded along with the text, behind the model's prefix.
  auto folder = s.addDocument("project", "=== File: src/a.md ===\nalpha\n\n=== File: b.md ===\nbeta");
  s.h->indexAttachment(folder, scriptedEmbedder(script, "nomic-embed-text"));
  ASSERT_EQ(script->calls.size(), 1u);
  EXPECT_EQ(script->calls[0],
            (std::vector<std::string>{"search_document: File: src/a.md\nalpha", "search_document: File: b.md\nbeta"}));

  auto picture = s.addDocument("photo.jpg", "text");
  // Changes just this copy; the stored record is still a document with text. That nothing gets
  // indexed shows that the record passed in decides.
  picture.kind = ChatKit::StoredAttachment::Kind::image;
  s.h->indexAttachment(picture, scriptedEmbedder(script));
  auto noText = picture;
  noText.kind = ChatKit::StoredAttachment::Kind::document;
  noText.extractedTextPath.reset();
  s.h->indexAttachment(noText, scriptedEmbedder(script));
  // The one call is still that for the folder.
  EXPECT_EQ(script->calls.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(s.h->vectorFileURL(picture, false).value()));
  EXPECT_FALSE(s.h->hasFreshVectors(noText, "test-embed"));
}

// Gives unknown also when nothing is thrown, so a run that wrongly succeeds fails the caller's
// comparison. Exceptions of other types pass through.
UserFacingError::Case failureCase(const std::function<void()>& run) {
  try {
    run();
  } catch (const UserFacingError& e) {
    return e.kind();
  }
  return UserFacingError::Case::unknown;
}

TEST(VectorFile, BadAnswersFailAndLeaveTheOldFile) {
  RetrievalStore s;
  auto a = s.addDocument("long.txt", seventyPassages());
  auto script = std::make_shared<EmbeddingScript>();
  // Leaves a complete file behind, whose bytes the failing runs below must not change.
  s.h->indexAttachment(a, scriptedEmbedder(script, "old-model"));
  const auto file = s.h->vectorFileURL(a, false).value();
  const std::string before = fileBytes(file);

  struct Case {
    const char* what;
    std::function<RetrievalVectors(const std::vector<std::string>&)> answer;
  };
  const std::vector<Case> cases{
      {"one vector short",
       [](const auto& in) {
         // For the first batch of 32 inputs this gives 31 vectors.
         return RetrievalVectors(in.size() - 1, {1, 2});
       }},
      {"unequal lengths",
       [](const auto& in) {
         RetrievalVectors out(in.size(), {1, 2});
         // The odd vector is the last one, so looking at the first vectors alone would not find
         // it.
         out.back() = {1, 2, 3};
         return out;
       }},
      {"empty vectors", [](const auto& in) { return RetrievalVectors(in.size()); }},
      {"second batch of another length",
       [calls = std::make_shared<int>(0)](const auto& in) {
         // Each batch is uniform in itself: the first has 2 dimensions, the second 3. The counter
         // sits behind a shared pointer because the lambda is called as const and copied into the
         // script, and the copies must count together.
         return RetrievalVectors(in.size(), std::vector<float>(++*calls == 1 ? 2 : 3, 1.0f));
       }},
  };
  for (const auto& c : cases) {
    script->answer = c.answer;
    // Another model id makes the existing file stale; with "old-model" no request would be made
    // and no answer checked.
    EXPECT_EQ(failureCase([&] { s.h->indexAttachment(a, scriptedEmbedder(script, "new-model")); }),
              UserFacingError::Case::documentHasNoText)
        << c.what;
    EXPECT_EQ(fileBytes(file), before) << c.what;
  }

  // A failing request passes its error on.
  script->answer = [](const auto&) -> RetrievalVectors { throw std::runtime_error("engine down"); };
  EXPECT_THROW(s.h->indexAttachment(a, scriptedEmbedder(script, "new-model")), std::runtime_error);
  EXPECT_EQ(fileBytes(file), before);
}

TEST(VectorFile, CancellationBetweenBatchesLeavesTheOldFile) {
  RetrievalStore s;
  auto a = s.addDocument("long.txt", seventyPassages());
  auto script = std::make_shared<EmbeddingScript>();
  s.h->indexAttachment(a, scriptedEmbedder(script, "old-model"));
  const auto file = s.h->vectorFileURL(a, false).value();
  const std::string before = fileBytes(file);

  // The lambda below cancels its own copy of the token, so the test relies on copies sharing one
  // state.
  conc::CancellationToken cancel;
  // Drops the three calls of the first indexing, so that the count below covers the cancelled run
  // alone.
  script->calls.clear();
  script->answer = [cancel](const std::vector<std::string>& in) {
    cancel.cancel();  // during the first batch: it completes, the second never starts
    return RetrievalVectors(in.size(), {1, 2});
  };
  EXPECT_THROW(s.h->indexAttachment(a, scriptedEmbedder(script, "new-model"), {}, cancel), conc::CancellationError);
  EXPECT_EQ(script->calls.size(), 1u);
  EXPECT_EQ(fileBytes(file), before);
  EXPECT_TRUE(s.h->hasFreshVectors(a, "old-model"));
}

TEST(VectorFile, TheStoreAnswersOtherCallsDuringASlowEmbedding) {
  RetrievalStore s;
  auto a = s.addDocument("notes.txt", "some text to embed");
  auto script = std::make_shared<EmbeddingScript>();
  // Two signals order the threads: entered tells the test that the embedding is running, and
  // release lets it finish.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  script->answer = [&entered, released](const std::vector<std::string>& in) {
    // A promise can be set just once and would throw the second time, so the document has to be
    // short enough for a single batch.
    entered.set_value();
    released.wait();
    return RetrievalVectors(in.size(), {1, 2});
  };
  std::thread indexing([&] { s.h->indexAttachment(a, scriptedEmbedder(script)); });
  // Without this wait the listing could finish before the embedding begins and would prove
  // nothing.
  entered.get_future().wait();
  auto listing = std::async(std::launch::async, [&] { return s.h->threads(ChatKit::ThreadScope::chats(), false); });
  // If the store kept its lock while embedding, the listing could not finish before the release,
  // and this wait would run out after ten seconds.
  const bool answered = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Release and join come before the assertion: leaving the test early would destroy a joinable
  // thread, which ends the process, or wait for a listing that is still blocked.
  release.set_value();
  indexing.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(listing.get().size(), 1u);
  EXPECT_TRUE(s.h->hasFreshVectors(a, "test-embed"));
}

}  // namespace
}  // namespace ChatKitTests
