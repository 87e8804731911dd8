/*
 * Checks the identifier types that are stored as JSON strings: model ids, made from text or from a
 * file location, and the enums EngineID, ModelFormat and KVQuant with their fixed texts. Values
 * pass through the snake-case encoder and decoder and through plain nlohmann::json, and come out
 * as bare strings in both. Reading an enum is strict, and the kind of DecodingError tells unknown
 * text from a value of the wrong type.
 */
#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/KVQuant.hpp>
#include <OrvaneCore/ids/ModelFormat.hpp>
#include <OrvaneCore/ids/OrvaneModelID.hpp>

#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

namespace OrvaneCore {
namespace {

// T appears only in the result, so each call has to name it. A new decoder is made every time, and
// a DecodingError passes through to the caller.
template <class T>
T decodeFrom(const std::string& jsonText) {
  return makeSnakeCaseJSONDecoder().decode<T>(jsonText);
}

TEST(OrvaneModelID, FileLocationIsStandardisedWithoutTrailingSlash) {
  // The step into models and back out cancels, leaving the shorter path. A trailing slash is
  // removed, except for the root, where it is the whole path.
  EXPECT_EQ(OrvaneModelID::fromFileURL("/Users/a/models/../m.gguf").rawValue(), "file:/Users/a/m.gguf");
  EXPECT_EQ(OrvaneModelID::fromFileURL("/Users/a/./models/qwen/").rawValue(), "file:/Users/a/models/qwen");
  EXPECT_EQ(OrvaneModelID::fromFileURL("/").rawValue(), "file:/");
  // Relative locations are taken from the working folder, as file URLs are.
  auto relative = OrvaneModelID::fromFileURL("m.gguf").rawValue();
  // Worked out at run time because it depends on the folder the tests run in. lexically_normal()
  // only edits the text and does not look at the disk.
  EXPECT_EQ(relative, "file:" + (std::filesystem::current_path() / "m.gguf").lexically_normal().string());
}

TEST(OrvaneModelID, IsABareJSONStringEqualToTheLiteral) {
  OrvaneModelID literal = "file:/x";
  auto read = decodeFrom<OrvaneModelID>(R"("file:/x")");
  EXPECT_EQ(read, literal);
  EXPECT_EQ(read.rawValue(), "file:/x");
  EXPECT_EQ(makeSnakeCaseJSONEncoder().encode(literal), R"("file:/x")");
  // An object wrapped around the text is refused; only the bare string is read.
  EXPECT_THROW(decodeFrom<OrvaneModelID>(R"({"rawValue":"file:/x"})"), DecodingError);
}

TEST(OrvaneModelID, CanonicallyEquivalentTextsAreTheSameKey) {
  OrvaneModelID composed("caf\xC3\xA9");     // U+00E9
  OrvaneModelID decomposed("cafe\xCC\x81");  // e + U+0301
  EXPECT_EQ(composed, decomposed);
  // Equal keys must hash alike, or the map lookup below would miss the entry stored under the
  // composed form.
  EXPECT_EQ(std::hash<OrvaneModelID>{}(composed), std::hash<OrvaneModelID>{}(decomposed));
  // The text itself is kept as given.
  EXPECT_EQ(decomposed.rawValue(), "cafe\xCC\x81");
  // Only canonically equivalent spellings are merged; letter case still counts.
  EXPECT_FALSE(OrvaneModelID("Model") == OrvaneModelID("model"));

  std::unordered_map<OrvaneModelID, int> loaded{{composed, 1}};
  EXPECT_EQ(loaded.count(decomposed), 1u);
  // Text that is not UTF-8 still works as an identifier, compared as bytes.
  EXPECT_EQ(OrvaneModelID("\xFF\xFE"), OrvaneModelID("\xFF\xFE"));
}

TEST(EngineKinds, TextValuesAreExactInBothDirections) {
  EXPECT_EQ(rawValue(EngineID::llamaCpp), "llama.cpp");
  EXPECT_EQ(rawValue(EngineID::mlx), "mlx");
  EXPECT_EQ(std::vector(allEngineIDs.begin(), allEngineIDs.end()), (std::vector{EngineID::llamaCpp, EngineID::mlx}));
  EXPECT_EQ(makeSnakeCaseJSONEncoder().encode(EngineID::llamaCpp), R"("llama.cpp")");
  EXPECT_EQ(decodeFrom<EngineID>(R"("llama.cpp")"), EngineID::llamaCpp);

  EXPECT_EQ(fromRawValue<ModelFormat>("gguf"), ModelFormat::gguf);
  EXPECT_EQ(fromRawValue<ModelFormat>("mlx"), ModelFormat::mlx);
  EXPECT_EQ(decodeFrom<ModelFormat>(R"("mlx")"), ModelFormat::mlx);

  EXPECT_EQ(decodeFrom<KVQuant>(R"("q4_0")"), KVQuant::q4_0);
  // This order runs from the most bytes per element to the fewest: 2, 1.0625, 0.5625.
  EXPECT_EQ(std::vector(allKVQuants.begin(), allKVQuants.end()),
            (std::vector{KVQuant::f16, KVQuant::q8_0, KVQuant::q4_0}));
}

TEST(EngineKinds, ReadingRefusesAnyOtherText) {
  EXPECT_EQ(fromRawValue<EngineID>("llama-cpp"), std::nullopt);
  EXPECT_EQ(fromRawValue<KVQuant>("Q4_0"), std::nullopt);
  EXPECT_EQ(fromRawValue<ModelFormat>("GGUF"), std::nullopt);
  // A lambda without captures converts to a plain function pointer, which lets one table hold
  // readers for three different types.
  struct Case {
    const char* json;
    void (*read)(const std::string&);
    DecodingError::Kind kind;
  };
  auto engine = [](const std::string& t) { decodeFrom<EngineID>(t); };
  auto quant = [](const std::string& t) { decodeFrom<KVQuant>(t); };
  auto format = [](const std::string& t) { decodeFrom<ModelFormat>(t); };
  // A string with unknown text is dataCorrupted, even when it is empty. A number or null is not a
  // string at all and gives typeMismatch.
  const Case cases[] = {
      {R"("llama-cpp")", engine, DecodingError::Kind::dataCorrupted},
      {R"("Q4_0")", quant, DecodingError::Kind::dataCorrupted},
      {R"("q4")", quant, DecodingError::Kind::dataCorrupted},
      {"4", quant, DecodingError::Kind::typeMismatch},
      {R"("")", format, DecodingError::Kind::dataCorrupted},
      {"null", format, DecodingError::Kind::typeMismatch},
  };
  for (const auto& c : cases) {
    try {
      c.read(c.json);
      // Reached only when reading did not throw. Without it, accepted text would pass unnoticed.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.json;
    }
  }
  // The first row of the table already shows that this text throws, so only the wording is
  // compared here.
  try {
    decodeFrom<EngineID>(R"("llama-cpp")");
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.description(), "Cannot initialize EngineID from invalid String value llama-cpp");
  }
}

TEST(KVQuant, BytesPerElementAreExact) {
  // 1.0625 is 17/16 and 0.5625 is 9/16. Both are exact as binary fractions, so comparing doubles
  // for equality is sound.
  EXPECT_EQ(bytesPerElement(KVQuant::f16), 2.0);
  EXPECT_EQ(bytesPerElement(KVQuant::q8_0), 1.0625);
  EXPECT_EQ(bytesPerElement(KVQuant::q4_0), 0.5625);
}

TEST(EngineKinds, WorkWithPlainNlohmannJSON) {
  // These conversions work without the encoder and decoder used above, and must give the same
  // texts.
  nlohmann::json j = {{"engine", EngineID::llamaCpp}, {"format", ModelFormat::gguf}, {"id", OrvaneModelID("a")}};
  EXPECT_EQ(j.dump(), R"({"engine":"llama.cpp","format":"gguf","id":"a"})");
  EXPECT_EQ(j["engine"].get<EngineID>(), EngineID::llamaCpp);
  EXPECT_EQ(j["id"].get<OrvaneModelID>(), OrvaneModelID("a"));
}

}  // namespace
}  // namespace OrvaneCore
