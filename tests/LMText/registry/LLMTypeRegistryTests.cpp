/*
 * Tests the step from a config.json text and a model type to a new model. TextModelTypeRegistry
 * looks up a creator by type; makeModelCreator makes one that parses the text, decodes the record,
 * checks it if it has validate() and constructs the model; makeQwen3Creator also picks one of two
 * classes from the architectures list. The helpers here wait for the registry's answer and turn an
 * expected exception into a value that can be inspected.
 */
#include <LMText/registry/LLMTypeRegistry.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace LMText;
using LMCommon::DecodingError;
using LMCommon::LanguageModel;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;

namespace {

// A family's configuration record as the families write them: required
// keys, an optional "rope_scaling" dictionary, and (for the validating
// kind) a check run after decoding.
struct RegistryConfiguration {
  std::int64_t hiddenSize = 0;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;

  static RegistryConfiguration decode(const PlainValue& json) {
    using namespace LMCommon::ConfigurationDecoding;
    requireObject(json, {});
    RegistryConfiguration c;
    c.hiddenSize = readInt(requireMember(json, "hidden_size", {}), {"hidden_size"});
    // Without the key ropeScaling stays empty. Values may be strings or numbers at this stage, so
    // a factor of "2" gets through decoding.
    if (const auto* rope = optionalMember(json, "rope_scaling"))
      c.ropeScaling = LMCommon::decodeStringOrNumberMap(*rope, {"rope_scaling"});
    return c;
  }
};

struct ValidatingConfiguration : RegistryConfiguration {
  static ValidatingConfiguration decode(const PlainValue& json) { return {RegistryConfiguration::decode(json)}; }
  // Having validate() is what makes the creator check the record; the path given here becomes the
  // prefix of the error text that the tests compare in full.
  void validate() const { LMCommon::validateRoPEConfiguration(ropeScaling, "Qwen3Configuration.rope_scaling"); }
};

// Counts constructors that got past building the rotary layer, since a throw there skips the
// increment. It is atomic because models are built on pool threads. The total runs across tests,
// so compare it with an earlier reading.
std::atomic<int> modelsBuilt{0};

// A model that, like every family, builds its rotary layer from the
// configuration in its constructor.
class TinyModel : public LanguageModel {
 public:
  // initializeRope throws on a kind it does not know, so a bad rope_scaling that no validate()
  // caught still ends the construction here.
  explicit TinyModel(const RegistryConfiguration& c)
      : hiddenSize(c.hiddenSize), rope(LMCommon::initializeRope(8, 10000.0f, false, c.ropeScaling, std::nullopt)) {
    ++modelsBuilt;
  }
  LMCommon::PrepareResult prepare(const LMCommon::LMInput&, Caches&, std::optional<LMCommon::LMOutput::State>,
                                  const LMCommon::PrefillParameters&) override {
    throw std::logic_error("not used");
  }
  std::int64_t hiddenSize;
  std::shared_ptr<LMCommon::RoPELayer> rope;
};

// A RankingModel is also a TinyModel, so only a cast to RankingModel tells the two classes apart.
class RankingModel : public TinyModel {
 public:
  using TinyModel::TinyModel;
};

// The registry answers on its own queue; tests wait for the answer here.
std::shared_ptr<LanguageModel> createModel(TextModelTypeRegistry& registry, const std::string& configuration,
                                           const std::string& modelType) {
  conc::ThreadPool pool(1);
  // get() blocks and rethrows what the creator threw, which the error tests depend on. The pool is
  // a local, so it lives until the answer is in.
  return conc::spawn(pool, registry.createModel(configuration, modelType)).get();
}
bool contains(TextModelTypeRegistry& registry, const std::string& modelType) {
  conc::ThreadPool pool(1);
  return conc::spawn(pool, registry.contains(modelType)).get();
}

// Returns a copy of the E that f throws, or nothing if f returns normally. An exception of another
// type passes through and fails the test, so the type is checked as well.
template <class E, class F>
std::optional<E> errorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace

TEST(TextModelTypeRegistry, FindsKeysOnlyByExactMatch) {
  std::atomic<int> runs{0};
  // Counts calls, so the test can show that contains() and refused lookups run no creator: three
  // successful creations give 3, and the count is still 3 after six refused keys.
  ModelCreator creator = [&](const std::string& bytes) {
    ++runs;
    return makeModelCreator<RegistryConfiguration, TinyModel>()(bytes);
  };
  TextModelTypeRegistry registry({{"llama", creator}, {"mistral", creator}, {"lille-130m", creator}});
  const std::string config = R"({"hidden_size": 64})";
  for (const char* key : {"llama", "mistral", "lille-130m"}) {
    EXPECT_TRUE(contains(registry, key)) << key;
    EXPECT_NE(dynamic_cast<TinyModel*>(createModel(registry, config, key).get()), nullptr) << key;
  }
  EXPECT_EQ(runs, 3);
  // No trimming, case folding or swapping of hyphen and underscore is done, and the error repeats
  // the key as given, spaces included.
  for (const char* key : {"lille_130m", "Llama", "llama ", " llama", "LLAMA", ""}) {
    EXPECT_FALSE(contains(registry, key)) << key;
    auto error = errorOf<ModelFactoryError>([&] { createModel(registry, config, key); });
    ASSERT_TRUE(error) << key;
    EXPECT_EQ(error->kind(), ModelFactoryError::Kind::unsupportedModelType);
    EXPECT_EQ(std::string(error->what()), std::string("Unsupported model type: ") + key);
  }
  EXPECT_EQ(runs, 3);
}

TEST(TextModelTypeRegistry, EachLookupBuildsANewModelFromTheFile) {
  TextModelTypeRegistry registry({{"tiny", makeModelCreator<RegistryConfiguration, TinyModel>()}});
  auto a = createModel(registry, R"({"hidden_size": 64})", "tiny");
  auto b = createModel(registry, R"({"hidden_size": 32})", "tiny");
  EXPECT_NE(a, b);
  EXPECT_EQ(dynamic_cast<TinyModel&>(*a).hiddenSize, 64);
  EXPECT_EQ(dynamic_cast<TinyModel&>(*b).hiddenSize, 32);
  EXPECT_EQ(a.use_count(), 1);  // the registry keeps nothing
}

TEST(MakeModelCreator, ReadsJSON5AndPassesDecodingErrorsOutUnchanged) {
  auto create = makeModelCreator<RegistryConfiguration, TinyModel>();
  auto model = create(R"(
    // converted by hand
    {
      "hidden_size": 48, /* per layer */
      "rope_scaling": {"type": "linear", "factor": 2,},
    }
  )");
  auto& tiny = dynamic_cast<TinyModel&>(*model);
  EXPECT_EQ(tiny.hiddenSize, 48);
  // A linear factor of 2 becomes a scale of 1/2.
  EXPECT_EQ(dynamic_cast<LMCommon::RoPE&>(*tiny.rope).scale(), 0.5f);

  // The failures below arrive as DecodingError, not as ModelFactoryError: the creator is given
  // only the text and no file name, so wrapping is left to its caller.
  auto missing = errorOf<DecodingError>([&] { create(R"({"vocab_size": 10})"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), DecodingError::Kind::keyNotFound);
  EXPECT_EQ(missing->missingKey(), "hidden_size");
  auto wrongType = errorOf<DecodingError>([&] { create(R"({"hidden_size": "64"})"); });
  ASSERT_TRUE(wrongType);
  EXPECT_EQ(wrongType->kind(), DecodingError::Kind::typeMismatch);
  auto notJSON = errorOf<DecodingError>([&] { create("{\"hidden_size\": "); });
  ASSERT_TRUE(notJSON);
  EXPECT_EQ(notJSON->kind(), DecodingError::Kind::dataCorrupted);
}

TEST(MakeModelCreator, AValidatingRecordIsCheckedBeforeAnyModelIsBuilt) {
  TextModelTypeRegistry registry({{"qwen3_moe", makeModelCreator<ValidatingConfiguration, TinyModel>()},
                                  {"plain", makeModelCreator<RegistryConfiguration, TinyModel>()}});
  const std::string config = R"({"hidden_size": 64, "rope_scaling": {"type": "linear", "factor": "2"}})";
  // Read before the call because other tests add to the count; an unchanged value afterwards means
  // the check on factor "2" stopped the creator before the constructor.
  const int before = modelsBuilt;
  auto error = errorOf<ModelFactoryError>([&] { createModel(registry, config, "qwen3_moe"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ModelFactoryError::Kind::invalidConfiguration);
  EXPECT_EQ(std::string(error->what()),
            "Invalid model configuration: Qwen3Configuration.rope_scaling: factor must be numeric");
  EXPECT_EQ(modelsBuilt, before);
  // A record without a check builds (the factor is not numeric, so scale 1).
  EXPECT_NO_THROW(createModel(registry, config, "plain"));
}

TEST(MakeModelCreator, AnUnknownRopeKindInAConfigFileFailsTheLoadAndTheRegistryCarriesOn) {
  TextModelTypeRegistry registry({{"tiny", makeModelCreator<RegistryConfiguration, TinyModel>()}});
  // This record has no validate(), so the error comes out of the model's constructor and passes
  // through the registry. The creation after it shows that a throw does not block later lookups.
  auto error = errorOf<ModelFactoryError>(
      [&] { createModel(registry, R"({"hidden_size": 64, "rope_scaling": {"type": "dynamic"}})", "tiny"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ModelFactoryError::Kind::invalidConfiguration);
  EXPECT_EQ(std::string(error->what()), "Invalid model configuration: Unsupported RoPE type: dynamic");
  EXPECT_NE(createModel(registry, R"({"hidden_size": 64})", "tiny"), nullptr);
}

TEST(Qwen3Creator, TheArchitecturesListChoosesTheModelClass) {
  // RankingModel is chosen when the list holds exactly "JinaForRanking" at some position, and
  // TinyModel otherwise. A longer name or another letter case counts as a different name, and an
  // absent, null or empty list is no error.
  auto create = makeQwen3Creator<ValidatingConfiguration, TinyModel, RankingModel>();
  struct Case {
    std::string architectures;  // the JSON text after "architectures": (empty: key absent)
    bool ranking;
  };
  const std::vector<Case> cases = {
      {R"(["JinaForRanking"])", true},
      {R"(["Qwen3ForCausalLM", "JinaForRanking"])", true},
      {R"(["Qwen3ForCausalLM"])", false},
      {"[]", false},
      {"null", false},
      {"", false},
      {R"(["JinaForRankingV2"])", false},
      {R"(["jinaForRanking"])", false},
  };
  for (const auto& c : cases) {
    const std::string config = c.architectures.empty()
                                   ? R"({"hidden_size": 64})"
                                   : R"({"hidden_size": 64, "architectures": )" + c.architectures + "}";
    auto model = create(config);
    EXPECT_EQ(dynamic_cast<RankingModel*>(model.get()) != nullptr, c.ranking) << c.architectures;
    EXPECT_NE(dynamic_cast<TinyModel*>(model.get()), nullptr) << c.architectures;
  }
}

TEST(Qwen3Creator, ABadListOrABadRecordFailsWhateverTheListHolds) {
  auto create = makeQwen3Creator<ValidatingConfiguration, TinyModel, RankingModel>();
  // One name where a list belongs is a decoding error, although the record
  // alone would decode.
  auto single = errorOf<DecodingError>([&] { create(R"({"hidden_size": 64, "architectures": "JinaForRanking"})"); });
  ASSERT_TRUE(single);
  EXPECT_EQ(single->kind(), DecodingError::Kind::typeMismatch);
  EXPECT_EQ(single->codingPath(), std::vector<std::string>{"architectures"});
  EXPECT_TRUE(errorOf<DecodingError>([&] { create(R"({"hidden_size": 64, "architectures": [1]})"); }));

  // The numeric type must fail the check on both branches, so validation cannot depend on which
  // class the list picks.
  for (const char* architectures : {R"(["JinaForRanking"])", R"(["Qwen3ForCausalLM"])"}) {
    auto error = errorOf<ModelFactoryError>([&] {
      create(std::string(R"({"hidden_size": 64, "rope_scaling": {"type": 3}, "architectures": )") + architectures +
             "}");
    });
    ASSERT_TRUE(error) << architectures;
    EXPECT_EQ(std::string(error->what()),
              "Invalid model configuration: Qwen3Configuration.rope_scaling: type must be a string");
  }
}

TEST(TextModelTypeRegistry, LookupsRunOneAtATime) {
  // inside counts the creators running now and most keeps the highest count reached; two
  // overlapping creators would leave 2.
  std::atomic<int> inside{0}, most{0};
  ModelCreator slow = [&](const std::string& bytes) {
    const int now = ++inside;
    int seen = most.load();
    // Raises most to now unless it is already as high. A failed exchange reloads seen, so the loop
    // compares again with what another thread stored.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return makeModelCreator<RegistryConfiguration, TinyModel>()(bytes);
  };
  TextModelTypeRegistry registry({{"slow", slow}});
  std::vector<std::thread> threads;
  // Four threads make 20 lookups, and createModel gives each lookup its own pool, so the
  // one-at-a-time order must come from the registry and not from a shared worker.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) createModel(registry, R"({"hidden_size": 8})", "slow");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
}

TEST(LLMTypeRegistry, TheSharedRegistryIsOneObjectAndRefusesUnknownTypes) {
  std::vector<TextModelTypeRegistry*> seen(4);
  std::vector<std::thread> threads;
  // t is copied because the loop changes it. The vector has its four slots beforehand and a thread
  // writes only its own, so no lock is needed.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[t] = &LLMTypeRegistry::shared(); });
  for (auto& t : threads) t.join();
  for (auto* r : seen) EXPECT_EQ(r, seen[0]);
  auto error = errorOf<ModelFactoryError>(
      [] { createModel(LLMTypeRegistry::shared(), R"({"model_type": "no-such-model"})", "no-such-model"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error->what()), "Unsupported model type: no-such-model");
}

TEST(ArchitectureConfiguration, MissingOrNullIsEmptyAndAnythingButStringsFails) {
  using LMCommon::JSON5Reader;
  EXPECT_TRUE(ArchitectureConfiguration::decode(JSON5Reader::parse("{}")).architectures.empty());
  EXPECT_TRUE(
      ArchitectureConfiguration::decode(JSON5Reader::parse(R"({"architectures": null})")).architectures.empty());
  EXPECT_EQ(ArchitectureConfiguration::decode(JSON5Reader::parse(R"({"architectures": ["A", "B"]})")).architectures,
            (std::vector<std::string>{"A", "B"}));
  // null may replace the whole list but not an element of it.
  for (const char* json :
       {R"({"architectures": "A"})", R"({"architectures": ["A", null]})", R"({"architectures": {}})"})
    EXPECT_THROW(ArchitectureConfiguration::decode(JSON5Reader::parse(json)), DecodingError) << json;
}
