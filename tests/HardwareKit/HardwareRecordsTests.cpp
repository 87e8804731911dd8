/*
 * Checks the records that describe a machine: chip names parsed from brand text, bandwidth looked
 * up by chip and GPU cores, memory tiers, and the snapshot that joins them. A snapshot takes its
 * bandwidth from the table when the chip is known there and from a measurement otherwise, and it
 * derives its tier from physical memory. The JSON tests compare exact text, so key order and
 * omitted fields are part of what they fix.
 */
#include <HardwareKit/BandwidthTable.hpp>
#include <HardwareKit/ChipFamily.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <HardwareKit/MemoryTier.hpp>

#include <functional>

#include <gtest/gtest.h>

using namespace HardwareKit;
using OrvaneCore::DecodingError;
using OrvaneCore::JSONDecoder;
using OrvaneCore::JSONEncoder;
using V = ChipFamily::Variant;

namespace {

constexpr std::uint64_t gibibytes = 1ull << 30;
constexpr std::uint64_t mib = 1ull << 20;

}  // namespace

TEST(ChipFamily, ParsesBrandStrings) {
  struct Case {
    const char* brand;
    std::optional<ChipFamily> chip;
  };
  // The search looks for a word made of a capital M and a number. "Mac" is skipped, but M0 and M-1
  // are read as numbers out of range and end the search, so the M2 behind them is not used.
  // "M2Pro" is no number after the M, while "M+2" is accepted. The variant must be the whole next
  // word in any case: MAX counts, Proper leaves the base chip.
  const Case cases[] = {
      {"Apple M1", ChipFamily{1, V::base}},
      {"Apple M2 Max", ChipFamily{2, V::max}},
      {"Apple M3 pro", ChipFamily{3, V::pro}},
      {"Apple M4(TM) Ultra", ChipFamily{4, V::ultra}},
      {"Apple Mac M2 Pro", ChipFamily{2, V::pro}},
      {"Apple M2Pro", std::nullopt},
      {"Apple m2", std::nullopt},
      {"Apple M0 M2", std::nullopt},
      {"Apple M-1 M2", std::nullopt},
      {"M+2", ChipFamily{2, V::base}},
      {"  Apple\tM3   MAX ", ChipFamily{3, V::max}},
      {"Apple M5 Proper", ChipFamily{5, V::base}},
      {"Apple M99999999999999999999", std::nullopt},
      {"Unknown computer", std::nullopt},
      {"Intel(R) Xeon(R) CPU @ 2.20GHz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChipFamily::parse(c.brand), c.chip) << c.brand;
}

TEST(ChipFamily, TextsAndJSON) {
  // The base variant has an empty text, so no trailing space may follow the number.
  EXPECT_EQ((ChipFamily{3, V::base}).shortName(), "M3");
  EXPECT_EQ((ChipFamily{3, V::base}).description(), "Apple M3");
  EXPECT_EQ((ChipFamily{2, V::ultra}).shortName(), "M2 Ultra");

  const JSONEncoder encoder;
  const JSONDecoder decoder;
  EXPECT_EQ(encoder.encode(ChipFamily{1, V::base}), R"({"generation":1,"variant":""})");
  EXPECT_EQ(decoder.decode<ChipFamily>(R"({"generation":3,"variant":"Pro"})"), (ChipFamily{3, V::pro}));
  // Stored variants must match exactly, unlike brand text, where "pro" is accepted.
  EXPECT_THROW(decoder.decode<ChipFamily>(R"({"generation":3,"variant":"pro"})"), DecodingError);
  EXPECT_THROW(decoder.decode<ChipFamily>(R"({"generation":3})"), DecodingError);
  // Shows that the variant takes part in the hash along with the generation.
  EXPECT_NE(std::hash<ChipFamily>{}({3, V::pro}), std::hash<ChipFamily>{}({3, V::max}));
}

TEST(BandwidthTable, StepsByGPUCores) {
  // Both spellings of the core key are accepted, even within one list.
  auto table = BandwidthTable::decode(R"({"chips": {
      "M3 Max": [{"min_gpu_cores": 10, "gbps": 300}, {"minGpuCores": 20, "gbps": 400}],
      "M9": []}})");
  const ChipFamily max{3, V::max};
  // The highest step whose minimum is reached applies: 16 cores stay on the step from 10, and 20
  // just reach the next. Fewer cores than the lowest step, or an unknown count, get the lowest
  // figure.
  EXPECT_EQ(table.gbps(max, 16), 300);
  EXPECT_EQ(table.gbps(max, 20), 400);
  EXPECT_EQ(table.gbps(max, 40), 400);
  EXPECT_EQ(table.gbps(max, 5), 300);
  EXPECT_EQ(table.gbps(max, std::nullopt), 300);
  EXPECT_EQ(table.gbps({9, V::base}, 8), std::nullopt);  // present but empty
  EXPECT_EQ(table.gbps({3, V::pro}, 8), std::nullopt);   // not in the table

  // A step needs both its minimum and its figure, and the table needs its "chips" key; there are
  // no defaults.
  EXPECT_THROW(BandwidthTable::decode(R"({"chips": {"M1": [{"gbps": 1}]}})"), DecodingError);
  EXPECT_THROW(BandwidthTable::decode(R"({"chips": {"M1": [{"min_gpu_cores": 1}]}})"), DecodingError);
  EXPECT_THROW(BandwidthTable::decode(R"({})"), DecodingError);
}

TEST(BandwidthTable, BuiltInTableKnowsEveryGeneration) {
  const auto& table = BandwidthTable::shared();
  EXPECT_EQ(table.gbps({1, V::base}, 8), 68.25);
  EXPECT_EQ(table.gbps({3, V::max}, 30), 300);
  EXPECT_EQ(table.gbps({3, V::max}, 40), 400);
  // Ultra is left out of the loop, so a gap there would not fail this test.
  for (std::int64_t g = 1; g <= 4; ++g)
    for (auto v : {V::base, V::pro, V::max}) EXPECT_TRUE(table.gbps({g, v}, std::nullopt).has_value()) << g;
}

TEST(MemoryTier, FromBytes) {
  // A size goes to the largest tier it reaches, so 18 GiB counts as 16 and 36 GiB as 32. A small
  // shortfall is forgiven: 5 MiB below 16 GiB still counts as 16, 20 MiB does not. 127.995 GiB
  // lacks about 5.1 MiB and passes too. Sizes below 8 GiB take the lowest tier.
  const std::pair<std::uint64_t, MemoryTier> cases[] = {
      {0, MemoryTier::gb8},
      {4 * gibibytes, MemoryTier::gb8},
      {8 * gibibytes, MemoryTier::gb8},
      {16 * gibibytes - 5 * mib, MemoryTier::gb16},
      {16 * gibibytes - 20 * mib, MemoryTier::gb8},
      {18 * gibibytes, MemoryTier::gb16},
      {36 * gibibytes, MemoryTier::gb32},
      {static_cast<std::uint64_t>(127.995 * gibibytes), MemoryTier::gb128},
      {192 * gibibytes, MemoryTier::gb128},
      {UINT64_MAX, MemoryTier::gb128},
  };
  for (auto [bytes, tier] : cases) EXPECT_EQ(memoryTier(bytes), tier) << bytes;
}

TEST(MemoryTier, RawValuesTextsAndJSON) {
  EXPECT_EQ(memoryTierFromRawValue(12), std::nullopt);
  EXPECT_EQ(memoryTierFromRawValue(24), MemoryTier::gb24);
  // The top tier is open upwards, hence the plus sign; its raw value stays 128.
  EXPECT_EQ(description(MemoryTier::gb128), "128+");
  EXPECT_EQ(rawValue(MemoryTier::gb128), 128);
  EXPECT_EQ(description(MemoryTier::gb8), "8");
  EXPECT_LT(MemoryTier::gb8, MemoryTier::gb128);
  EXPECT_EQ(JSONEncoder().encode(MemoryTier::gb48), "48");
  EXPECT_EQ(JSONDecoder().decode<MemoryTier>("96"), MemoryTier::gb96);
  EXPECT_THROW(JSONDecoder().decode<MemoryTier>("12"), DecodingError);
  // Tiers are stored as bare numbers, so the same number in quotes is refused.
  EXPECT_THROW(JSONDecoder().decode<MemoryTier>(R"("16")"), DecodingError);
}

TEST(HardwareSnapshot, ReferenceMac) {
  auto s = HardwareSnapshot::reference(16, ChipFamily{1, V::base}, 8);
  EXPECT_EQ(s.chipName, "Apple M1");
  EXPECT_EQ(s.physicalMemoryBytes, 17'179'869'184u);
  // This is 16 GiB × 0.67, the same figure the probe's fallback gives, but here it is not flagged
  // as a fallback.
  EXPECT_EQ(s.gpuWorkingSetBytes, 11'510'512'353u);
  EXPECT_FALSE(s.workingSetIsFallback);
  // Half of the physical memory counts as free.
  EXPECT_EQ(s.freeMemoryBytes, 8'589'934'592u);
  EXPECT_EQ(s.freeDiskBytes, 500'000'000'000u);
  EXPECT_EQ(s.performanceCores, 4);
  EXPECT_EQ(s.efficiencyCores, 4);
  EXPECT_TRUE(s.isAppleSilicon);
  EXPECT_EQ(s.osVersion, "14.0");
  EXPECT_EQ(s.bandwidthGBps(), 68.25);
  EXPECT_EQ(s.memoryTier(), MemoryTier::gb16);

  auto unknown = HardwareSnapshot::reference(8, std::nullopt, std::nullopt);
  EXPECT_EQ(unknown.chipName, "Unknown");
  EXPECT_EQ(unknown.bandwidthGBps(), std::nullopt);
  // A negative size becomes 0, and one too large for 64 bits of bytes stays at the maximum instead
  // of wrapping.
  EXPECT_EQ(HardwareSnapshot::reference(-4, std::nullopt, std::nullopt).physicalMemoryBytes, 0u);
  EXPECT_EQ(HardwareSnapshot::reference(INT64_MAX, std::nullopt, std::nullopt).physicalMemoryBytes, UINT64_MAX);
}

TEST(HardwareSnapshot, BandwidthFromTableOrMeasurement) {
  auto s = HardwareSnapshot::reference(16, std::nullopt, std::nullopt);
  s.measuredBandwidthGBps = 55;
  EXPECT_EQ(s.bandwidthGBps(), 55);
  s.chip = ChipFamily{2, V::base};
  EXPECT_EQ(s.bandwidthGBps(), 100);  // a known chip takes the table's figure
}

TEST(HardwareSnapshot, JSONRoundTrips) {
  const JSONEncoder encoder;
  const JSONDecoder decoder;
  auto full = HardwareSnapshot::reference(36, ChipFamily{3, V::pro}, 18);
  full.measuredBandwidthGBps = 150.5;
  auto text = encoder.encode(full);
  // Keys follow a fixed order that is not alphabetical, so moving a field in the encoder breaks
  // this comparison. 36 GiB × 0.67 gives the working set 25898652794.
  EXPECT_EQ(text,
            R"({"chipName":"Apple M3 Pro","chip":{"generation":3,"variant":"Pro"},"performanceCores":4,)"
            R"("efficiencyCores":4,"gpuCores":18,"physicalMemoryBytes":38654705664,"gpuWorkingSetBytes":25898652794,)"
            R"("workingSetIsFallback":false,"freeMemoryBytes":19327352832,"freeDiskBytes":500000000000,)"
            R"("isAppleSilicon":true,"osVersion":"14.0","measuredBandwidthGBps":150.5})");
  EXPECT_EQ(decoder.decode<HardwareSnapshot>(text), full);

  auto bare = HardwareSnapshot::reference(8, std::nullopt, std::nullopt);
  bare.freeDiskBytes = std::nullopt;
  text = encoder.encode(bare);
  // Absent values are left out rather than written as null. The quotes around chip are needed
  // because chipName contains the same letters.
  for (const char* key : {"\"chip\"", "gpuCores", "freeDiskBytes", "measuredBandwidthGBps"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  EXPECT_EQ(decoder.decode<HardwareSnapshot>(text), bare);
  EXPECT_EQ(std::hash<HardwareSnapshot>{}(decoder.decode<HardwareSnapshot>(text)), std::hash<HardwareSnapshot>{}(bare));
  EXPECT_NE(std::hash<HardwareSnapshot>{}(bare), std::hash<HardwareSnapshot>{}(full));

  // Each case parses the text again, so that one change does not carry over into the next.
  auto json = OrvaneCore::JSONDecoder::parse(text);
  json.erase("osVersion");
  EXPECT_THROW(decoder.value<HardwareSnapshot>(json), DecodingError);
  json = OrvaneCore::JSONDecoder::parse(text);
  json["physicalMemoryBytes"] = "lots";
  EXPECT_THROW(decoder.value<HardwareSnapshot>(json), DecodingError);
  json = OrvaneCore::JSONDecoder::parse(text);
  json["unknownKey"] = 1;  // a reader ignores keys it does not know
  EXPECT_EQ(decoder.value<HardwareSnapshot>(json), bare);
}
