/*
 * Checks the JSON coders by sending small records through them and comparing exact text, decoded
 * values or the kind of error raised. The records name their fields by member name in toJSON and
 * fromJSON, and the coder's settings decide how those names are spelled in the output, so the same
 * functions serve both the snake-case and the plain pair. Other tests cover the key conversion
 * itself, the nesting limit, date parsing and the independence of separately made coders.
 */
#include <OrvaneCore/coding/JSONCoding.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OrvaneCore {
namespace {

using namespace std::chrono;

// A record shaped like the ones other modules write: multi-word members, a
// date, an optional, a list and a map whose keys are data.
struct SampleRecord {
  std::string modelID;
  int contextLength = 0;
  std::optional<std::string> mmprojURL;
  Date createdAt{};
  std::vector<int> gpuLayerCounts;
  std::map<std::string, int> extraHeaders;
  // Lets the round-trip tests compare whole records, so a member left out of either conversion
  // function shows up once it holds a non-default value.
  bool operator==(const SampleRecord&) const = default;
};

JSON toJSON(const SampleRecord& r, const JSONEncoder& e) {
  JSON j = JSON::object();
  e.put(j, "modelID", r.modelID);
  e.put(j, "contextLength", r.contextLength);
  // An empty optional writes no key at all, not a null; the expected text for sample() has no
  // mmproj_url.
  e.put(j, "mmprojURL", r.mmprojURL);
  e.put(j, "createdAt", r.createdAt);
  e.put(j, "gpuLayerCounts", r.gpuLayerCounts);
  e.put(j, "extraHeaders", r.extraHeaders);
  return j;
}

void fromJSON(const JSON& j, const JSONDecoder& d, SampleRecord& r) {
  r.modelID = d.field<std::string>(j, "modelID");
  r.contextLength = d.field<int>(j, "contextLength");
  // The one field that may be absent. The others use field, which reports keyNotFound when the key
  // is missing.
  r.mmprojURL = d.optionalField<std::string>(j, "mmprojURL");
  r.createdAt = d.field<Date>(j, "createdAt");
  r.gpuLayerCounts = d.field<std::vector<int>>(j, "gpuLayerCounts");
  r.extraHeaders = d.field<std::map<std::string, int>>(j, "extraHeaders");
}

struct TwoMembers {
  // Declared and written with b before a, so that sorted and unsorted output differ.
  int b = 2;
  int a = 1;
};

JSON toJSON(const TwoMembers& t, const JSONEncoder& e) {
  JSON j = JSON::object();
  e.put(j, "b", t.b);
  e.put(j, "a", t.a);
  return j;
}

SampleRecord sample() {
  SampleRecord r;
  r.modelID = "qwen3";
  r.contextLength = 8192;
  r.createdAt = sys_days{year{2024} / 5 / 1} + hours{12} + minutes{30};
  r.gpuLayerCounts = {1, 2};
  // The second key is deliberately spelled like a member of the record: it must come out unchanged
  // inside the map while the real member becomes context_length.
  r.extraHeaders = {{"X-Trace", 1}, {"contextLength", 2}};
  return r;
}

TEST(SnakeCaseKey, ConvertsMemberNamesWithAcronymsAsOneWord) {
  // A run of capitals counts as one word, but its last capital starts the next word when a
  // lower-case letter follows. URLSession therefore splits into URL and Session, and cpuMoELayers
  // into cpu, Mo, E and Layers.
  const std::pair<const char*, const char*> cases[] = {
      {"contextLength", "context_length"},
      {"modelID", "model_id"},
      {"mmprojURL", "mmproj_url"},
      {"URLSession", "url_session"},
      {"chat", "chat"},
      {"kvQuant", "kv_quant"},
      {"toolCalling", "tool_calling"},
      {"cpuMoELayers", "cpu_mo_e_layers"},
      {"parallelSlots", "parallel_slots"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(snakeCaseKey(in), out) << in;
}

TEST(SnakeCaseJSONEncoder, SortsKeysOfEveryObjectAndWritesCompactly) {
  EXPECT_EQ(makeSnakeCaseJSONEncoder().encode(TwoMembers{}), R"({"a":1,"b":2})");
  // A plain encoder keeps the order in which the record wrote its members.
  EXPECT_EQ(JSONEncoder{}.encode(TwoMembers{}), R"({"b":2,"a":1})");
}

TEST(SnakeCaseJSONEncoder, ConvertsMemberNamesButNotMapKeysAndWritesISODates) {
  auto text = makeSnakeCaseJSONEncoder().encode(sample());
  // The expected text is compared byte for byte, so it also fixes the key order, the lack of
  // spaces and dates in UTC with whole seconds.
  EXPECT_EQ(text, R"({"context_length":8192,"created_at":"2024-05-01T12:30:00Z",)"
                  R"("extra_headers":{"X-Trace":1,"contextLength":2},"gpu_layer_counts":[1,2],)"
                  R"("model_id":"qwen3"})");
}

TEST(SnakeCaseJSONDecoder, ReadsWhatTheEncoderWrote) {
  auto text = makeSnakeCaseJSONEncoder().encode(sample());
  EXPECT_EQ(makeSnakeCaseJSONDecoder().decode<SampleRecord>(text), sample());
  // sample() leaves the optional empty, so a second round trip is needed to cover it with a value.
  auto withProjector = sample();
  withProjector.mmprojURL = "file:///m/mmproj.gguf";
  text = makeSnakeCaseJSONEncoder().encode(withProjector);
  EXPECT_NE(text.find(R"("mmproj_url":"file:///m/mmproj.gguf")"), std::string::npos);
  EXPECT_EQ(makeSnakeCaseJSONDecoder().decode<SampleRecord>(text), withProjector);
  // And the plain pair round-trips with member names.
  auto plain = JSONEncoder{}.encode(sample());
  EXPECT_NE(plain.find("\"contextLength\""), std::string::npos);
  EXPECT_EQ(JSONDecoder{}.decode<SampleRecord>(plain), sample());
}

TEST(SnakeCaseJSONDecoder, ReportsWhatIsWrong) {
  auto decoder = makeSnakeCaseJSONDecoder();
  // Returns the kind of error that decoding raises. If decoding succeeds, the failure is recorded
  // first and the returned kind only satisfies the return type.
  auto kindOf = [&](const std::string& text) {
    try {
      decoder.decode<SampleRecord>(text);
    } catch (const DecodingError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "decoded: " << text;
    return DecodingError::Kind::dataCorrupted;
  };
  const std::string valid = makeSnakeCaseJSONEncoder().encode(sample());
  // Each case below copies this valid tree and spoils one field, so the reported kind can only
  // come from that change.
  JSON tree = JSON::parse(valid);

  EXPECT_EQ(kindOf("{not json"), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(kindOf("[]"), DecodingError::Kind::typeMismatch);

  JSON missing = tree;
  missing.erase("model_id");
  EXPECT_EQ(kindOf(missing.dump()), DecodingError::Kind::keyNotFound);

  JSON null = tree;
  // A key that is present but null is told apart from a missing key: valueNotFound here,
  // keyNotFound above.
  null["context_length"] = nullptr;
  EXPECT_EQ(kindOf(null.dump()), DecodingError::Kind::valueNotFound);

  JSON wrongType = tree;
  wrongType["context_length"] = "8192";
  EXPECT_EQ(kindOf(wrongType.dump()), DecodingError::Kind::typeMismatch);

  JSON tooLarge = tree;
  // 2^40 is an integer but doesn't fit the record's int, which counts as corrupt data and not as a
  // type mismatch. The LL suffix is needed because shifting a 32-bit int by 40 is undefined.
  tooLarge["context_length"] = 1LL << 40;
  EXPECT_EQ(kindOf(tooLarge.dump()), DecodingError::Kind::dataCorrupted);

  JSON badDate = tree;
  badDate["created_at"] = "2024-05-01 12:30:00";
  EXPECT_EQ(kindOf(badDate.dump()), DecodingError::Kind::dataCorrupted);

  // Camel-case keys are not what the snake-case coder reads.
  EXPECT_EQ(kindOf(JSONEncoder{}.encode(sample())), DecodingError::Kind::keyNotFound);
}

TEST(JSONDecoder, RefusesHostileNestingBeforeBuildingATree) {
  // Brackets balanced 100000 deep are well-formed JSON, so the refusal has to come from the depth
  // and not from a syntax error.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  try {
    JSONDecoder::parse(deep);
    FAIL() << "accepted";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
  }
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(JSONDecoder::parse("[\"" + std::string(1000, '[') + "\"]"));
}

TEST(ISO8601, ReadsZonesAndFractionsAndRefusesMalformedDates) {
  const Date noon = sys_days{year{2024} / 5 / 1} + hours{12};
  // The fraction is cut off, not rounded: 999 milliseconds past noon is still written as 12:00:00.
  EXPECT_EQ(iso8601Text(noon + milliseconds{999}), "2024-05-01T12:00:00Z");
  // The offset is subtracted to reach UTC, with or without a colon: 14:00 at +02:00 and 07:30 at
  // -0430 are both noon. A missing zone, 30 February, hour 24 and trailing text each give an empty
  // optional.
  const std::pair<const char*, std::optional<Date>> cases[] = {
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01T14:00:00+02:00", noon},
      {"2024-05-01T07:30:00-0430", noon},
      {"2024-05-01T12:00:00.250Z", noon + milliseconds{250}},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-02-30T12:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseISO8601(text), expected) << text;
}

TEST(SnakeCaseJSONCoders, EachCallMakesAFreshCoder) {
  auto first = makeSnakeCaseJSONEncoder();
  // The first encoder is changed before the second is made, so settings shared between them would
  // show up in the second.
  first.sortedKeys = false;
  first.keyStyle = JSONKeyStyle::memberNames;
  EXPECT_EQ(first.encode(TwoMembers{}), R"({"b":2,"a":1})");
  auto second = makeSnakeCaseJSONEncoder();
  EXPECT_TRUE(second.sortedKeys);
  EXPECT_EQ(second.keyStyle, JSONKeyStyle::snakeCase);
}

}  // namespace
}  // namespace OrvaneCore
