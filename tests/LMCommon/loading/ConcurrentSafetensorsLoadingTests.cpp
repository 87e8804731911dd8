/*
 * Tests the loading of safetensors files by several threads, from cutting to merging. Headers are
 * read into spans of name and byte length, balancedRanges cuts the spans of large files into
 * pieces, planWorkItems turns files and pieces into work items, and readWorkItems runs those and
 * merges the tensors. The tests follow that order and end with parallelApply, which runs indexed
 * work on a bounded number of threads. Files are written into scratch folders, some through the
 * normal writer and some byte by byte, so that broken headers can be made.
 */
#include <LMCommon/loading/ConcurrentSafetensorsLoading.hpp>

#include "shared/ScratchFolder.hpp"

#include <arrays/Safetensors.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <thread>

using namespace LMCommon;
using arrays::Array;
namespace fs = std::filesystem;

namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Steps of 0.25 from a small seed are exact in float, so loaded tensors can be compared for
// equality, and the seed tells tensors apart.
Array floats(std::int64_t rows, std::int64_t cols, float seed) {
  std::vector<float> v(static_cast<std::size_t>(rows * cols));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = seed + 0.25f * static_cast<float>(i);
  return Array(v, {rows, cols});
}

// A file made of an explicit length field and header text, then `dataBytes`
// zero bytes.
void writeRawFile(const fs::path& path, std::uint64_t lengthField, const std::string& header,
                  std::size_t dataBytes = 0) {
  std::ofstream out(path, std::ios::binary);
  // The format starts with the header length as 8 bytes, lowest byte first. It is passed
  // separately from the text so that a test can write a length that does not match.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((lengthField >> (8 * i)) & 0xff));
  out << header << std::string(dataBytes, '\0');
}

void writeHeaderFile(const fs::path& path, const std::string& header, std::size_t dataBytes = 0) {
  writeRawFile(path, header.size(), header, dataBytes);
}

// Names are the prefix and a running number, so the order of names in a work item shows which
// spans it received.
std::vector<SafetensorSpan> spansOf(std::size_t count, std::int64_t bytes, const std::string& prefix = "t") {
  std::vector<SafetensorSpan> spans;
  for (std::size_t i = 0; i < count; ++i) spans.push_back({prefix + std::to_string(i), bytes});
  return spans;
}

void expectSameArrays(const std::map<std::string, Array>& a, const std::map<std::string, Array>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, array] : a) {
    // Stops before at(), which would throw on a missing name.
    ASSERT_TRUE(b.count(name)) << name;
    const Array& other = b.at(name);
    EXPECT_EQ(array.shape(), other.shape()) << name;
    EXPECT_EQ(array.dtype(), other.dtype()) << name;
    EXPECT_EQ(array.toVector<float>(), other.toVector<float>()) << name;
  }
}

}  // namespace

// ---- cutting into pieces ----------------------------------------------------

TEST(BalancedRanges, CutsAtTheRunningShareOfTheTotal) {
  struct Case {
    std::vector<std::int64_t> counts;
    std::size_t parts;
    Ranges expected;
  };
  // With {100, 1, 1, 1} in 3 parts the shares end near 34 and 69; the first count passes both, yet
  // each cut still closes a range of at least one count. With {1, 1, 100} in 2 parts the share is
  // 51, and the running sums 1 and 2 stay below it until the end.
  const Case cases[] = {
      {{10, 10, 10, 10}, 2, {{0, 2}, {2, 4}}},
      {{100, 1, 1, 1}, 3, {{0, 1}, {1, 2}, {2, 4}}},
      {{0, 0, 0}, 3, {{0, 3}}},  // nothing to balance
      {{5, 6, 7}, 1, {{0, 3}}},  // one part
      {{5, 6, 7}, 0, {{0, 3}}},
      {{}, 4, {}},         // no counts, no ranges
      {{7}, 5, {{0, 1}}},  // fewer counts than parts
      {{1, 1, 1, 1, 1, 1}, 3, {{0, 2}, {2, 4}, {4, 6}}},
      {{1, 1, 100}, 2, {{0, 3}}},  // the cut comes only at the big count, the last one
  };
  for (const Case& c : cases)
    EXPECT_EQ(balancedRanges(c.counts, c.parts), c.expected) << ::testing::PrintToString(c.counts);
}

// Checks the promises that callers depend on for 200 generated inputs: no gap, no overlap, no
// empty range and nothing left over. The engine has a fixed seed, so a failing round can be
// repeated.
TEST(BalancedRanges, RangesAreContiguousNonEmptyAndAtMostParts) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::int64_t> counts(1 + random() % 40);
    for (auto& c : counts) c = static_cast<std::int64_t>(random() % 1000);
    // Zero is among the values drawn and counts as one part, hence the maximum with 1 below.
    std::size_t parts = random() % 20;
    Ranges ranges = balancedRanges(counts, parts);
    ASSERT_FALSE(ranges.empty());
    EXPECT_LE(ranges.size(), std::max<std::size_t>(parts, 1));
    std::size_t next = 0;
    for (auto [begin, end] : ranges) {
      EXPECT_EQ(begin, next);
      EXPECT_LT(begin, end);
      next = end;
    }
    EXPECT_EQ(next, counts.size());
  }
}

// ---- planning ---------------------------------------------------------------

TEST(WorkItemPlanning, WorkersAndPieceSizeFollowTheActiveCores) {
  const std::int64_t tenGiB = 10'737'418'240;
  struct Case {
    std::size_t cores, workers;
    std::int64_t target;
    std::size_t items;
  };
  // The worker count follows the cores but stays between 4 and 16, as the rows for 2 and 32 cores
  // show. The target is the total divided by the workers: 10 GiB over 10 workers is 1 GiB, or 16
  // tensors of 64 MiB per item.
  const Case cases[] = {
      {10, 10, 1'073'741'824, 10},
      {2, 4, 2'684'354'560, 4},
      {32, 16, 671'088'640, 16},
  };
  // One file of 160 tensors of 64 MiB each: ten gibibytes.
  const auto spans = spansOf(160, tenGiB / 160);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cores);
    EXPECT_EQ(plannedWorkerCount(c.cores), c.workers);
    EXPECT_EQ(targetPieceBytes(tenGiB, c.cores), c.target);
    auto items = planWorkItems({"/m/big.safetensors"}, {spans}, c.cores);
    ASSERT_EQ(items.size(), c.items);
    // The pieces hold every tensor once, in span order.
    std::vector<std::string> names;
    for (const WorkItem& item : items) {
      // With a single input file, the index in each piece must stay 0; it says which file's entry
      // the tensors are merged into.
      EXPECT_EQ(item.file, 0u);
      EXPECT_EQ(item.url, "/m/big.safetensors");
      ASSERT_TRUE(item.names);
      EXPECT_FALSE(item.names->empty());
      names.insert(names.end(), item.names->begin(), item.names->end());
    }
    std::vector<std::string> expected;
    for (const auto& s : spans) expected.push_back(s.name);
    EXPECT_EQ(names, expected);
  }
}

TEST(WorkItemPlanning, SmallFilesStayWholeAndUnreadHeadersReadTheWholeFile) {
  // 100,000,000 bytes in all: below the 256 MiB minimum piece, so one item per file.
  std::vector<fs::path> urls = {"/m/a.safetensors", "/m/b.safetensors", "/m/c.safetensors", "/m/d.safetensors"};
  // A missing span list stands for a header that could not be read, an empty one for a header
  // without tensors. Both lead to an item without names, which means that the file is read whole.
  std::vector<std::optional<std::vector<SafetensorSpan>>> spans = {
      spansOf(4, 12'500'000, "a"), std::nullopt, spansOf(2, 25'000'000, "c"), std::vector<SafetensorSpan>{}};
  EXPECT_EQ(targetPieceBytes(100'000'000, 64), kMinimumPieceBytes);
  auto items = planWorkItems(urls, spans, 64);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (WorkItem{0, urls[0], std::vector<std::string>{"a0", "a1", "a2", "a3"}}));
  EXPECT_EQ(items[1], (WorkItem{1, urls[1], std::nullopt}));
  EXPECT_EQ(items[2], (WorkItem{2, urls[2], std::vector<std::string>{"c0", "c1"}}));
  EXPECT_EQ(items[3], (WorkItem{3, urls[3], std::nullopt}));
}

TEST(WorkItemPlanning, AFileIsSplitOnlyWhenItHoldsTwoPieces) {
  // Total 768 MiB over 4 workers: target 256 MiB; the 512 MiB file gives two
  // items, the 200 MiB and 56 MiB files one each.
  const std::int64_t mib = 1 << 20;
  // An even share would be 768 / 4 = 192 MiB, below the minimum piece, so the target is raised to
  // 256 MiB. The first file then yields two items of four 64 MiB tensors.
  auto items = planWorkItems({"/m/a.safetensors", "/m/b.safetensors", "/m/c.safetensors"},
                             {spansOf(8, 64 * mib, "a"), spansOf(2, 100 * mib, "b"), spansOf(1, 56 * mib, "c")}, 4);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].names, (std::vector<std::string>{"a0", "a1", "a2", "a3"}));
  EXPECT_EQ(items[1].names, (std::vector<std::string>{"a4", "a5", "a6", "a7"}));
  EXPECT_EQ(items[2].file, 1u);
  EXPECT_EQ(items[3].file, 2u);
}

// ---- headers ------------------------------------------------------------------

TEST(SafetensorSpans, ListsTensorsByStartOffsetWithTheirLengths) {
  ScratchFolder dir;
  // Written out of offset order; metadata is not a tensor.
  writeHeaderFile(dir.path() / "x.safetensors",
                  R"({"b":{"dtype":"F32","shape":[2],"data_offsets":[8,16]},)"
                  R"("__metadata__":{"format":"pt"},)"
                  R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                  R"("e":{"dtype":"F32","shape":[0],"data_offsets":[16,16]}})",
                  16);
  // Sorted by start offset and not by name or place in the header; the empty tensor is kept with
  // length 0.
  EXPECT_EQ(readSafetensorSpans(dir.path() / "x.safetensors"),
            (std::vector<SafetensorSpan>{{"a", 8}, {"b", 8}, {"e", 0}}));
}

TEST(SafetensorSpans, RefusesHeadersOutOfForm) {
  ScratchFolder dir;
  const std::string good = R"({"a":{"data_offsets":[0,4]}})";
  struct Case {
    const char* label;
    std::optional<std::uint64_t> length;  // the header's own length when absent
    std::string header;
  };
  // The first three rows use a header that is good in itself, so the length field alone must cause
  // the refusal; the bound 2^29 is exceeded by one.
  const Case cases[] = {
      {"length zero", 0, good},
      {"length above 2^29", 536'870'913, good},
      {"header shorter than its length", good.size() + 10, good},
      {"top level not an object", std::nullopt, "[]"},
      {"entry not an object", std::nullopt, R"({"a":5.0})"},
      {"no data_offsets", std::nullopt, R"({"a":{"dtype":"F32"}})"},
      {"three offsets", std::nullopt, R"({"a":{"data_offsets":[0,4,8]}})"},
      {"end below start", std::nullopt, R"({"a":{"data_offsets":[8,4]}})"},
      {"offsets not numbers", std::nullopt, R"({"a":{"data_offsets":["0","4"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path file = dir.path() / "bad.safetensors";
    // The 8 data bytes matter for the row that claims 10 bytes too many: the file still ends 2
    // bytes short, so the header cannot be completed from the data.
    writeRawFile(file, c.length.value_or(c.header.size()), c.header, 8);
    EXPECT_THROW(readSafetensorSpans(file), SafetensorSpan::Malformed);
    // Planning never fails on a header: the file is read whole.
    auto items = makeWorkItems({file}, 8);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].names);
  }
  {
    fs::path file = dir.path() / "short.safetensors";
    // Three bytes cannot hold the 8-byte length. The temporary stream is closed at the end of the
    // statement, so the text is on disk before it is read.
    std::ofstream(file) << "abc";
    EXPECT_THROW(readSafetensorSpans(file), SafetensorSpan::Malformed);
  }
  // Errors keep their own types: bad form is Malformed, invalid JSON comes through as the parser's
  // exception, and a file that cannot be opened as a system error.
  writeHeaderFile(dir.path() / "json.safetensors", "{not json");
  EXPECT_THROW(readSafetensorSpans(dir.path() / "json.safetensors"), nlohmann::json::parse_error);
  EXPECT_THROW(readSafetensorSpans(dir.path() / "missing.safetensors"), std::system_error);
}

// ---- reading ------------------------------------------------------------------

TEST(ConcurrentLoading, SeveralShardsGiveTheSameTensorsAsSequentialReading) {
  ScratchFolder dir;
  std::vector<fs::path> urls;
  std::map<std::string, Array> sequential;
  for (int f = 0; f < 6; ++f) {
    std::map<std::string, Array> shard;
    for (int t = 0; t < 5; ++t)
      shard["layers." + std::to_string(f * 5 + t) + ".weight"] = floats(3 + t, 4, static_cast<float>(f * 10 + t));
    fs::path url = dir.path() / ("model-0000" + std::to_string(f) + ".safetensors");
    arrays::saveSafetensors(
        url, shard,
        f == 0 ? std::map<std::string, std::string>{{"format", "pt"}} : std::map<std::string, std::string>{});
    urls.push_back(url);
    // Builds the reference with the ordinary loader, one file after another; tensor names are
    // unique across the shards, so no entry is overwritten.
    for (auto& [name, array] : arrays::loadSafetensors(url).arrays) sequential[name] = array;
  }
  // The core count may change how the work is divided, but not the result.
  for (std::size_t cores : {1u, 4u, 16u}) {
    LoadedSafetensors loaded = loadSafetensorsConcurrently(urls, cores);
    expectSameArrays(loaded.weights, sequential);
    EXPECT_EQ(loaded.metadata, (std::map<std::string, std::string>{{"format", "pt"}}));
    // The arrays look into the file maps; nothing was copied.
    for (const auto& [name, array] : loaded.weights) EXPECT_TRUE(array.buffer()->readOnly()) << name;
  }
}

TEST(ConcurrentLoading, PiecesOfOneFileMergeIntoThatFilesEntry) {
  ScratchFolder dir;
  std::map<std::string, Array> tensors;
  for (int t = 0; t < 12; ++t) tensors["w" + std::to_string(t)] = floats(2, 3, static_cast<float>(t));
  fs::path url = dir.path() / "big.safetensors";
  arrays::saveSafetensors(url, tensors);
  auto spans = readSafetensorSpans(url);
  ASSERT_EQ(spans.size(), 12u);
  // The planner cuts only files of at least 512 MiB; cut this one by hand.
  std::vector<WorkItem> items;
  // Cuts the 12 spans into pieces of 5, 5 and 2. They carry the same file index, so their tensors
  // must end up together whichever piece finishes first.
  for (std::size_t i = 0; i < spans.size(); i += 5) {
    std::vector<std::string> names;
    for (std::size_t j = i; j < std::min(i + 5, spans.size()); ++j) names.push_back(spans[j].name);
    items.push_back({0, url, names});
  }
  items.push_back({0, url, std::vector<std::string>{"not-in-the-file"}});  // skipped
  LoadedSafetensors loaded = readWorkItems(items, 1, 4);
  expectSameArrays(loaded.weights, tensors);
}

TEST(ConcurrentLoading, LaterFilesWinNamesAndTheFirstNonEmptyMetadataIsKept) {
  ScratchFolder dir;
  // "shared" is in the first and the last file; the last one must win by its place in the list,
  // not by the time its reading ends. The first file has no metadata, so the second file's is kept
  // and the empty one of the third does not replace it.
  std::vector<fs::path> urls = {dir.path() / "a.safetensors", dir.path() / "b.safetensors",
                                dir.path() / "c.safetensors"};
  arrays::saveSafetensors(urls[0], {{"shared", floats(1, 2, 1)}, {"first", floats(1, 2, 0)}});
  arrays::saveSafetensors(urls[1], {{"second", floats(1, 2, 0)}}, {{"source", "second"}});
  arrays::saveSafetensors(urls[2], {{"shared", floats(1, 2, 3)}}, {});
  LoadedSafetensors loaded = loadSafetensorsConcurrently(urls, 4);
  EXPECT_EQ(loaded.weights.size(), 3u);
  EXPECT_EQ(loaded.weights.at("shared").toVector<float>(), (std::vector<float>{3.0f, 3.25f}));
  EXPECT_EQ(loaded.metadata, (std::map<std::string, std::string>{{"source", "second"}}));
}

TEST(ConcurrentLoading, ReadingErrorsAreThrownAfterEveryItemHasRun) {
  ScratchFolder dir;
  std::vector<fs::path> urls;
  for (int f = 0; f < 4; ++f) {
    urls.push_back(dir.path() / ("m" + std::to_string(f) + ".safetensors"));
    arrays::saveSafetensors(urls.back(), {{"t" + std::to_string(f), floats(2, 2, 0)}});
  }
  // A header that names data past the end of the file: the array reader
  // refuses it when its item runs.
  writeHeaderFile(dir.path() / "m9.safetensors", R"({"x":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 4);
  // Placed in the middle, so items before and after the broken file are in the same run.
  urls.insert(urls.begin() + 2, dir.path() / "m9.safetensors");
  try {
    loadSafetensorsConcurrently(urls, 4);
    FAIL() << "expected a reading error";
  } catch (const arrays::SafetensorsError& e) {
    // The message must name the file, since the caller passed several.
    EXPECT_THAT(e.what(), testing::HasSubstr("m9.safetensors"));
  }

  std::ofstream(dir.path() / "weights.bin") << "not a weight file";
  // Planning lets an unreadable header through as a whole-file item, so the error comes from the
  // array reader and has its type.
  EXPECT_THROW(loadSafetensorsConcurrently({dir.path() / "weights.bin"}, 4), arrays::SafetensorsError);

  LoadedSafetensors none = loadSafetensorsConcurrently({}, 4);
  EXPECT_TRUE(none.weights.empty());
  EXPECT_TRUE(none.metadata.empty());
}

TEST(ConcurrentLoading, ItemsRunOnSeveralThreadsAndAllFinishBeforeReturning) {
  std::atomic<int> running{0}, peak{0}, done{0};
  std::mutex idsLock;
  std::set<std::thread::id> ids;
  parallelApply(32, 4, [&](std::size_t) {
    int now = ++running;
    // Raises peak to the highest count seen. A failed exchange reloads `seen`, and the loop ends
    // once this thread has stored its count or another has stored one at least as high.
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {}
    {
      // A std::set cannot be changed by several threads at once, so inserting needs the lock; the
      // counters are atomic and do not.
      std::lock_guard guard(idsLock);
      ids.insert(std::this_thread::get_id());
    }
    // Keeps each item busy long enough for the others to overlap; with instant items one thread
    // might take all 32 and the check for several thread ids would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --running;
    ++done;
  });
  // Read straight after the call returns, so a count below 32 would mean that it did not wait for
  // its items.
  EXPECT_EQ(done.load(), 32);
  EXPECT_LE(peak.load(), 4);
  EXPECT_GT(ids.size(), 1u);
  // With no items the function must never be called.
  parallelApply(0, 4, [&](std::size_t) { ADD_FAILURE() << "no items"; });
}
