/*
 * Tests the path from the JSON text in a model folder to the settings used for loading and
 * generation. Text goes through the JSON5 reader into a document, and the configuration types
 * decode that document; a failure in either step surfaces as a DecodingError, which the model
 * loading errors turn into a readable sentence. The generation settings are more forgiving: a file
 * that cannot be used leaves the resolved values as they were. The last tests cover the in-memory
 * model configuration, its folders, stop strings and equality. Most tests run a table of cases
 * through one loop and print the input on a mismatch.
 */
#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/generation/GenerationConfigFile.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/models/ModelConfiguration.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/TempDirectory.hpp"

using namespace LMCommon;

namespace {

// Parsing and decoding share one try block, so a syntax error and a bad field are both worded
// through the same ModelFactoryError. If nothing throws, the result is "decoded", which matches no
// expected text and so makes a case that wrongly succeeds fail visibly.
std::string decodeFailure(const std::string& json5) {
  try {
    BaseConfiguration::decode(JSON5Reader::parse(json5));
  } catch (const DecodingError& e) {
    return ModelFactoryError::configurationDecodingError("config.json", "org/model", e).errorDescription();
  }
  return "decoded";
}

// Members are initialised in declaration order, so `folder` has to stay above `path`, which is
// read from it. `write` replaces a file of the same name, and its temporary stream closes at the
// end of the statement, so the text is on disk before the next read.
struct TempFolder {
  TestSupport::TempDirectory folder;
  std::filesystem::path path = folder.path();
  void write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
};

}  // namespace

// --- JSON5 reading ---------------------------------------------------------

TEST(JSON5Reader, AcceptsTheAdditionsRealConfigFilesUse) {
  auto doc = JSON5Reader::parse(R"(
    // written by a conversion script
    {
      /* the family */ "model_type": 'llama',
      unquoted_key: +1,
      "rope_theta": 1e6, "hex": 0x1F, "half": .5,
      "nan": NaN, "inf": Infinity, "ninf": -Infinity,
      "list": [1, 2, 3,],
      "escaped": "a\u00e9\n",
    }
  )");
  EXPECT_EQ(doc["model_type"], "llama");
  EXPECT_EQ(doc["unquoted_key"], 1);
  EXPECT_EQ(doc["rope_theta"].get<double>(), 1e6);
  // Hexadecimal 1F is 1 * 16 + 15 = 31.
  EXPECT_EQ(doc["hex"], 31);
  EXPECT_EQ(doc["half"].get<double>(), 0.5);
  // NaN is unequal even to itself, so this value needs isnan where the neighbours use an equality
  // check.
  EXPECT_TRUE(std::isnan(doc["nan"].get<double>()));
  EXPECT_EQ(doc["inf"].get<double>(), INFINITY);
  EXPECT_EQ(doc["ninf"].get<double>(), -INFINITY);
  EXPECT_EQ(doc["list"].size(), 3u);
  // U+00E9 comes out as the two UTF-8 bytes C3 A9, followed by a real newline.
  EXPECT_EQ(doc["escaped"], "a\xC3\xA9\n");
  // Key order is kept.
  EXPECT_EQ(doc.begin().key(), "model_type");
}

TEST(JSON5Reader, SyntaxErrorsNameLineColumnAndKey) {
  struct Case {
    const char* text;
    // Searched for as a part of what(), so a case may give just the piece it cares about. The
    // first two pin the position too: lines and columns count from 1, and column 19 of the first
    // text is the 3 that follows "2 " without a comma.
    const char* expected;
  } cases[] = {
      {"{\"a\": {\"b\": [1, 2 3]}}", "line 1, column 19 (in 'a.b'): expected ',' or ']'"},
      {"{\n  \"bits\": 4,\n  \"group_size\": tru\n}", "line 3, column 17 (in 'group_size'): unexpected character 't'"},
      {"{\"a\": 1,, }", "expected a key"},
      {"{\"a\": 1", "unterminated object"},
      {"/* open", "unterminated comment"},
      {"{} {}", "unexpected text after the document"},
      {"{\"a\": 012}", "leading zeros"},
      {"", "unexpected end of text"},
  };
  for (const auto& c : cases) {
    try {
      JSON5Reader::parse(c.text);
      ADD_FAILURE() << c.text << " parsed";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
      // The key path of a syntax error, such as 'a.b', is found in the message only; codingPath
      // stays empty because no field was being decoded yet.
      EXPECT_TRUE(e.codingPath().empty());
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.text << " -> " << e.what();
    }
  }
}

TEST(JSON5Reader, RefusesNestingPastTheLimit) {
  // One bracket more than the limit, so the innermost array opens just past maximumDepth.
  std::string deep(JSON5Reader::maximumDepth + 1, '[');
  EXPECT_THROW(JSON5Reader::parse(deep), DecodingError);
}

// --- config.json head --------------------------------------------------------

TEST(BaseConfiguration, EndOfSequenceIdsInTheShapesRealFilesUse) {
  // The top-level ids win over those in text_config, and the two are not merged: 3 beside [106, 1]
  // gives {3}. A null counts as absent and falls through to text_config, giving 7, while an empty
  // list is a value of its own and blocks that fallback. Whole numbers written as 2.0 are
  // accepted, and duplicates collapse in the set, so [1, 2, 2] becomes {1, 2}.
  struct Case {
    const char* json;
    std::set<std::int64_t> expected;
  } cases[] = {
      {R"({"model_type": "m"})", {}},
      {R"({"model_type": "m", "eos_token_id": 2})", {2}},
      {R"({"model_type": "m", "eos_token_id": 2.0})", {2}},
      {R"({"model_type": "m", "eos_token_id": [1, 2, 2]})", {1, 2}},
      {R"({"model_type": "m", "eos_token_id": null, "text_config": {"eos_token_id": 7}})", {7}},
      {R"({"model_type": "m", "eos_token_id": [], "text_config": {"eos_token_id": 7}})", {}},
      {R"({"model_type": "m", "text_config": {"eos_token_id": [106, 1], "hidden_size": 8}})", {1, 106}},
      {R"({"model_type": "m", "eos_token_id": 3, "text_config": {"eos_token_id": [106, 1]}})", {3}},
      {R"({"model_type": "m", "text_config": {}})", {}},
  };
  for (const auto& c : cases) {
    auto config = BaseConfiguration::decode(JSON5Reader::parse(c.json));
    EXPECT_EQ(config.effectiveEOSTokenIds(), c.expected) << c.json;
  }
}

TEST(BaseConfiguration, GlobalAndPerLayerQuantisation) {
  // The quantization object mixes global settings with entries keyed by layer name. The three keys
  // on the "quant_method" line are passed over whatever their type, so neither the string nor the
  // number 3 is taken for a layer entry or raises a type mismatch.
  auto config = BaseConfiguration::decode(JSON5Reader::parse(R"({
    "model_type": "qwen2", "hidden_size": 896, "rope_theta": 1000000.0,
    "quantization": {
      "group_size": 64, "bits": 4.0,
      "quant_method": "whatever", "linear_class": 3, "quantization_mode": "mxfp4",
      "model.embed_tokens": false,
      "lm_head": {"group_size": 64, "bits": 8},
      "model.norm": true,
    },
  })"));
  ASSERT_TRUE(config.quantization());
  // The mode reads as affine although no mode was given: "quantization_mode" does not set it,
  // `_mode` stays empty and the accessor supplies the default.
  EXPECT_EQ(config.quantization()->asTuple(), std::make_tuple(64, 4, QuantizationMode::affine));
  EXPECT_FALSE(config.quantization()->_mode);
  auto perLayer = *config.perLayerQuantization();
  // Stored are the `false` for model.embed_tokens and the object for lm_head; `true` for
  // model.norm adds nothing.
  EXPECT_EQ(perLayer.perLayerQuantization.size(), 2u);
  // A stored `false` yields an empty result, which differs from a layer without an entry: that one
  // gets the global settings, as the last lookups show.
  EXPECT_FALSE(perLayer.quantizationFor("model.embed_tokens"));
  EXPECT_EQ(perLayer.quantizationFor("lm_head")->bits, 8);
  EXPECT_EQ(perLayer.quantizationFor("model.norm"), config.quantization());
  EXPECT_EQ(perLayer.quantizationFor("model.embed_tokens.weight"), config.quantization());  // no prefix matching
  EXPECT_EQ(perLayer.quantizationFor("anything"), config.quantization());

  // Written back: global keys, then the stored entries; `true` is not kept.
  auto encoded = config.encode();
  // The comparison is on the dumped text, so it fixes the key order as well: lm_head comes before
  // model.embed_tokens, the reverse of the input. The 4.0 is written as 4, and the unset mode is
  // left out.
  EXPECT_EQ(encoded["quantization"].dump(),
            R"({"group_size":64,"bits":4,"lm_head":{"group_size":64,"bits":8},"model.embed_tokens":false})");
  // Fields this type does not decode are lost on encoding, so its output cannot stand in for the
  // full config.json.
  EXPECT_EQ(encoded.dump().find("hidden_size"), std::string::npos);
}

TEST(BaseConfiguration, QuantisationModeAndEquality) {
  auto explicitAffine = BaseConfiguration::decode(
      JSON5Reader::parse(R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "mode": "affine"}})"));
  const BaseConfiguration::Quantization plain(64, 4);
  // Equality looks at the stored mode, not the effective one: an unset mode differs from an
  // explicit "affine" even though mode() returns affine for both.
  EXPECT_NE(plain, *explicitAffine.quantization());
  EXPECT_TRUE(plain.mode() == QuantizationMode::affine &&
              explicitAffine.quantization()->mode() == QuantizationMode::affine);
  auto mx = BaseConfiguration::decode(
      JSON5Reader::parse(R"({"model_type": "m", "quantization": {"group_size": 32, "bits": 4, "mode": "mxfp4"}})"));
  EXPECT_EQ(mx.quantization()->mode(), QuantizationMode::mxfp4);

  // A null and a block under the key "quantization_config" both count as no quantisation, and then
  // the per-layer table is absent too, not merely empty.
  for (const char* absent : {R"({"model_type": "m", "quantization": null})",
                             R"({"model_type": "m", "quantization_config": {"group_size": 64, "bits": 4}})"}) {
    auto config = BaseConfiguration::decode(JSON5Reader::parse(absent));
    EXPECT_FALSE(config.quantization());
    EXPECT_FALSE(config.perLayerQuantization());
  }
}

TEST(BaseConfiguration, DecodingFailuresGiveTheLoadingErrorTexts) {
  const std::string prefix = "Failed to parse config.json for model 'org/model': ";
  // Each text is compared whole, after the common prefix. Nested fields are named by their dotted
  // path from the root, down to 'quantization.lm_head.group_size'. A bad element inside the
  // eos_token_id list is reported at the list itself, without an index.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"hidden_size": 8})", "Missing field 'model_type'"},
      {R"({"model_type": 3})", "Type mismatch at 'model_type'"},
      {R"({"model_type": null})", "Missing value at 'model_type'"},
      {R"({"model_type": "m", "quantization": {"bits": 4}})", "Missing field 'quantization.group_size'"},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": "4"}})",
       "Type mismatch at 'quantization.bits'"},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4.5}})",
       "Invalid data at 'quantization.bits': Parsed JSON number <4.5> does not fit in Int."},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "mode": "int3"}})",
       "Invalid data at 'quantization.mode': Cannot initialize QuantizationMode from invalid String value int3"},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "lm_head": "8bit"}})",
       "Type mismatch at 'quantization.lm_head'"},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "lm_head": {"bits": 8}}})",
       "Missing field 'quantization.lm_head.group_size'"},
      {R"({"model_type": "m", "eos_token_id": "2"})", "Type mismatch at 'eos_token_id'"},
      {R"({"model_type": "m", "eos_token_id": [1, "2"]})", "Type mismatch at 'eos_token_id'"},
      {R"({"model_type": "m", "text_config": {"eos_token_id": true}})", "Type mismatch at 'text_config.eos_token_id'"},
      {R"({"model_type": "m",)", "Invalid JSON"},
  };
  // The last case ends inside the object; its syntax error is reduced to "Invalid JSON" here,
  // without the line and column that what() carries.
  for (const auto& c : cases) EXPECT_EQ(decodeFailure(c.json), prefix + c.text) << c.json;
}

TEST(BaseConfiguration, EosTypeMismatchIsDescribedAsIntOrIntArray) {
  try {
    BaseConfiguration::decode(JSON5Reader::parse(R"({"model_type": "m", "eos_token_id": {"a": 1}})"));
    FAIL();
  } catch (const DecodingError& e) {
    // The user-facing text says just "Type mismatch at ..."; the accepted shapes are available
    // from description(), which names both because an id may be a number or a list.
    EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(e.description(), "Expected Int or [Int]");
  }
}

TEST(BaseConfiguration, ReadingAFileReportsTheFileAndModel) {
  TempFolder folder;
  try {
    // Nothing has been written yet, so this read fails on the missing file and must give
    // configurationFileError, not a decoding error.
    BaseConfiguration::read(folder.path / "config.json", "org/model");
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Kind::configurationFileError);
    EXPECT_EQ(e.errorDescription(),
              "Error reading 'config.json' for model 'org/model': The file 'config.json' couldn't be read: "
              "No such file or directory.");
  }
  // The comment and the trailing comma show that reading from disk goes through the JSON5 reader
  // as well.
  folder.write("config.json", "{\"model_type\": \"llama\", // trailing comma next\n}");
  EXPECT_EQ(BaseConfiguration::read(folder.path / "config.json", "org/model").modelType, "llama");
  folder.write("config.json", "{\"text_config\": {\"eos_token_id\": 1}}");
  try {
    // `read` wraps the DecodingError itself, so callers have to catch ModelFactoryError only. The
    // text equals the one decodeFailure builds for the same fault.
    BaseConfiguration::read(folder.path / "config.json", "org/model");
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.errorDescription(), "Failed to parse config.json for model 'org/model': Missing field 'model_type'");
  }
}

// intValue is set when the whole key is one optional sign followed by digits. "7a" and "1.5" fail
// on the leftover characters, "+-1" on the second sign, and the twenty nines exceed the 64-bit
// maximum of about 9.2e18, which gives an empty value instead of a wrapped number.
TEST(BaseConfiguration, DictionaryCodingKeyReadsDecimalIntegers) {
  struct Case {
    const char* key;
    std::optional<std::int64_t> value;
  } cases[] = {{"12", 12},
               {"+7", 7},
               {"-3", -3},
               {"0", 0},
               {"1.5", std::nullopt},
               {"+-1", std::nullopt},
               {"", std::nullopt},
               {"lm_head", std::nullopt},
               {"99999999999999999999", std::nullopt},
               {"7a", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(BaseConfiguration::DictionaryCodingKey(c.key).intValue, c.value) << c.key;
  // The explicit std::int64_t selects the constructor that takes a number, which fills stringValue
  // with its decimal form.
  EXPECT_EQ(BaseConfiguration::DictionaryCodingKey(std::int64_t{-42}).stringValue, "-42");
}

// --- loading errors ----------------------------------------------------------

TEST(ModelFactoryError, Texts) {
  EXPECT_EQ(ModelFactoryError::unsupportedModelType("mamba9").errorDescription(), "Unsupported model type: mamba9");
  EXPECT_EQ(ModelFactoryError::unsupportedProcessorType("P").errorDescription(), "Unsupported processor type: P");
  EXPECT_EQ(ModelFactoryError::configurationFileError("config.json", "org/model", "gone").errorDescription(),
            "Error reading 'config.json' for model 'org/model': gone");
  EXPECT_EQ(ModelFactoryError::invalidConfiguration("heads must divide").errorDescription(),
            "Invalid model configuration: heads must divide");
  EXPECT_EQ(ModelFactoryError::noModelFactoryAvailable().errorDescription(),
            "No model factory available via ModelFactoryRegistry");
  // The missing key is appended to the path of its container with a dot; with an empty path, as in
  // the next check, no leading dot appears.
  EXPECT_EQ(decodingErrorText(DecodingError::keyNotFound({"text_config"}, "hidden_size")),
            "Missing field 'text_config.hidden_size'");
  EXPECT_EQ(decodingErrorText(DecodingError::keyNotFound({}, "hidden_size")), "Missing field 'hidden_size'");
}

// --- generation_config.json ---------------------------------------------------

TEST(GenerationConfigFile, DecodingTable) {
  // "stop" and "stop_strings" are merged into one set, so "</s>" given in both is kept once. Stop
  // values of the wrong type are dropped without an error, and a list is dropped whole: ["a", 3]
  // does not even contribute "a". The end-of-sequence ids are strict by contrast, as the throw
  // after the loop shows.
  struct Case {
    const char* json;
    std::optional<std::vector<std::int64_t>> eos;
    std::set<std::string> stops;
  } cases[] = {
      {R"({"stop": "</s>", "stop_strings": ["<|end|>", "</s>"]})", std::nullopt, {"</s>", "<|end|>"}},
      {R"({"eos_token_id": [1, 2], "stop_strings": ["a", 3], "stop": "b"})", std::vector<std::int64_t>{1, 2}, {"b"}},
      {R"({"eos_token_id": 7, "stop": null, "stop_strings": 5})", std::vector<std::int64_t>{7}, {}},
      {R"({"temperature": 0.6, "do_sample": true,})", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto file = GenerationConfigFile::decode(JSON5Reader::parse(c.json));
    EXPECT_EQ(file.stopStrings, c.stops) << c.json;
    // A fatal check, because the next step dereferences eosTokenIds whenever ids are expected.
    ASSERT_EQ(file.eosTokenIds.has_value(), c.eos.has_value()) << c.json;
    if (c.eos) {
      EXPECT_EQ(file.eosTokenIds->values, *c.eos) << c.json;
    }
  }
  EXPECT_THROW(GenerationConfigFile::decode(JSON5Reader::parse(R"({"eos_token_id": "2"})")), DecodingError);
}

TEST(GenerationConfigFile, EncodingSortsStopStringsAndOmitsEmpty) {
  // A single id is written back as a plain number and a list as a list, so the shape survives
  // encoding. An empty stop set writes no key at all.
  EXPECT_EQ(GenerationConfigFile(IntOrIntArray(2), {"b", "a"}).encode().dump(),
            R"({"eos_token_id":2,"stop_strings":["a","b"]})");
  EXPECT_EQ(GenerationConfigFile(IntOrIntArray(std::vector<std::int64_t>{1, 2}), {}).encode().dump(),
            R"({"eos_token_id":[1,2]})");
  EXPECT_EQ(GenerationConfigFile().encode().dump(), "{}");
}

TEST(GenerationConfigFile, OverridesTheConfigurationOrIsIgnored) {
  TempFolder folder;
  // Builds fresh values for every case, because apply changes its argument in place and one case
  // would otherwise leak into the next.
  auto base = [&] {
    ResolvedModelConfiguration resolved(folder.path);
    resolved.eosTokenIds = {2};
    resolved.stopStrings = {"<end>"};
    return resolved;
  };
  // Ids from the file replace the configured ones, {2} becoming {5, 6}, whereas stop strings are
  // added to the existing "<end>". When the ids do not decode, the valid "stop" next to them is
  // ignored too.
  struct Case {
    const char* file;  // nullptr: no file
    std::set<TokenID> eos;
    std::set<std::string> stops;
  } cases[] = {
      {nullptr, {2}, {"<end>"}},
      {"{\"eos_token_id\": [5, 6], \"stop\": \"###\", /* comment */}", {5, 6}, {"<end>", "###"}},
      {"{\"stop_strings\": [\"x\"]}", {2}, {"<end>", "x"}},
      {"{\"eos_token_id\": \"5\", \"stop\": \"###\"}", {2}, {"<end>"}},  // does not decode: ignored whole
      {"{\"eos_token_id\": 5,,}", {2}, {"<end>"}},                       // does not parse: ignored
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case, without which a case with no file would read old
    // content. Removing a file that does not exist is not an error.
    std::filesystem::remove(folder.path / "generation_config.json");
    if (c.file) folder.write("generation_config.json", c.file);
    auto resolved = base();
    // `load` returns an empty result both for a missing file and for one that cannot be parsed or
    // decoded, so nothing is thrown and `resolved` keeps its values.
    if (auto file = GenerationConfigFile::load(folder.path)) file->apply(resolved);
    EXPECT_EQ(resolved.eosTokenIds, c.eos) << (c.file ? c.file : "(none)");
    EXPECT_EQ(resolved.stopStrings, c.stops) << (c.file ? c.file : "(none)");
  }
}

// --- model configuration ---------------------------------------------------------

TEST(ModelConfiguration, RepositoryDefaults) {
  ModelConfiguration config("org/model");
  // A configuration built from a name alone refers to the revision "main".
  EXPECT_EQ(config.id, ModelConfiguration::Identifier::id("org/model", "main"));
  EXPECT_FALSE(config.tokenizerSource);
  EXPECT_EQ(config.defaultPrompt, "");
  EXPECT_TRUE(config.extraEOSTokens.empty());
  EXPECT_TRUE(config.eosTokenIds.empty());
  EXPECT_FALSE(config.stopStrings);
  EXPECT_FALSE(config.toolCallFormat);
  EXPECT_FALSE(config.reasoningConfig);
  EXPECT_FALSE(config.messageGenerator);
  EXPECT_EQ(config.weightFileSelection, WeightFileSelection::automatic);
  EXPECT_EQ(config.name(), "org/model");
  try {
    // A repository id has no local folder until it is resolved, so asking for one throws instead
    // of returning an empty path.
    config.modelDirectory();
    FAIL();
  } catch (const ModelConfiguration::DirectoryError& e) {
    EXPECT_EQ(e, ModelConfiguration::DirectoryError::unresolvedModelDirectory("org/model"));
    EXPECT_STREQ(e.what(), "Model configuration 'org/model' has not been resolved to a local directory.");
  }
  EXPECT_THROW(config.tokenizerDirectory(), ModelConfiguration::DirectoryError);
}

TEST(ModelConfiguration, FolderNameAndDirectories) {
  // The variable is typed as a path so that the folder constructor is chosen; a string would be
  // read as a repository id. The name is then built from the last two path components.
  std::filesystem::path folder = "/models/organisation/model-4bit";
  ModelConfiguration config(folder);
  EXPECT_EQ(config.name(), "organisation/model-4bit");
  EXPECT_EQ(config.modelDirectory(), folder);
  EXPECT_EQ(config.tokenizerDirectory(), folder);

  // Without a tokenizer source the model folder serves for both. A source given as an id replaces
  // that fallback but is itself unresolved, so the tokenizer lookup throws while the model folder
  // still works.
  config.tokenizerSource = TokenizerSource::id("org/tok");
  EXPECT_EQ(config.modelDirectory(), folder);
  try {
    config.tokenizerDirectory();
    FAIL();
  } catch (const ModelConfiguration::DirectoryError& e) {
    EXPECT_EQ(e.kind(), ModelConfiguration::DirectoryError::Kind::unresolvedTokenizerDirectory);
    EXPECT_STREQ(e.what(), "Tokenizer source 'org/tok' has not been resolved to a local directory.");
  }
  config.tokenizerSource = TokenizerSource::directory("/tok");
  EXPECT_EQ(config.tokenizerDirectory(), std::filesystem::path("/tok"));
}

// stopStrings has three states: unset falls back to extraEOSTokens, empty means no stop strings,
// and a filled set is a value of its own. `resolved` takes the model folder first and the
// tokenizer folder second, and applies the same fallback.
TEST(ModelConfiguration, StopStringsFallBackToExtraEOSTokens) {
  ModelConfiguration config("org/model");
  config.extraEOSTokens = {"<|im_end|>"};
  EXPECT_EQ(config.effectiveStopStrings(), std::set<std::string>{"<|im_end|>"});
  auto resolved = config.resolved("/m", "/t");
  EXPECT_EQ(resolved.stopStrings, std::set<std::string>{"<|im_end|>"});
  EXPECT_EQ(resolved.name, "org/model");
  EXPECT_EQ(resolved.tokenizerDirectory, std::filesystem::path("/t"));
  config.stopStrings = std::set<std::string>{};
  EXPECT_TRUE(config.effectiveStopStrings().empty());  // an explicit empty set disables the fallback
  EXPECT_TRUE(config.resolved("/m", "/t").stopStrings.empty());
}

TEST(ModelConfiguration, Equality) {
  EXPECT_NE(ModelConfiguration("org/model"), ModelConfiguration("org/model", "v2"));
  // The same text as an id and as a folder are different identifiers, since the kind takes part in
  // the comparison.
  EXPECT_NE(ModelConfiguration::Identifier::id("org/model"), ModelConfiguration::Identifier::directory("org/model"));
  ModelConfiguration a("org/model"), b("org/model");
  // Generators are compared by their type and not by pointer: one side unset or a different class
  // makes the configurations unequal, while two separate default generators count as equal.
  a.messageGenerator = std::make_shared<DefaultMessageGenerator>();
  EXPECT_NE(a, b);
  b.messageGenerator = std::make_shared<DefaultMessageGenerator>();
  EXPECT_EQ(a, b);  // different instances of one type
  b.messageGenerator = std::make_shared<NoSystemMessageGenerator>();
  EXPECT_NE(a, b);
  // Copying first makes the two equal again, so the inequality below can come from
  // weightFileSelection alone. The final check shows that changing the copy left `a` untouched.
  b = a;
  b.weightFileSelection = WeightFileSelection::allFilesPresent;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.weightFileSelection, WeightFileSelection::automatic);
}
