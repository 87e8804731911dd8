#include "shared/RunTask.hpp"
#include <LMCommon/models/ModelContainer.hpp>

#include "shared/PieceTokenizer.hpp"

#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

using namespace LMCommon;
using LMCommonTesting::PieceTokenizer;

namespace {

// Hands the prompt tokens back untouched and ignores caches, state and prefill settings. The
// using-declaration keeps the base overloads of `prepare` visible, which the override would
// otherwise hide.
class EchoModel : public LanguageModel {
 public:
  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, Caches&, std::optional<LMOutput::State>,
                        const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
};

// Counts the characters of a text prompt; a hook runs inside prepare.
class CountingProcessor : public UserInputProcessor {
 public:
  // Empty unless a test sets it, hence the check before the call.
  std::function<void()> duringPrepare;
  LMInput prepare(const UserInput& input) override {
    if (duringPrepare) duringPrepare();
    const std::string* text = input.prompt().textValue();
    if (!text) throw std::invalid_argument("a text prompt is expected");
    // The one token produced is the length of the prompt in bytes, so "four" gives 4.
    auto n = static_cast<std::int32_t>(text->size());
    return LMInput(arrays::Array(std::vector<std::int32_t>{n}));
  }
};

// Renders messages as "role:content" pieces and remembers what it was given.
class TemplateTokenizer : public PieceTokenizer {
 public:
  TemplateTokenizer() : PieceTokenizer(PieceTokenizer::bytesThen({})) {}
  // Mutable because applyChatTemplate is const yet has to record its argument for the test.
  mutable PlainValue received;
  std::vector<TokenID> applyChatTemplate(const PlainValue& messages, const std::optional<PlainValue>& tools,
                                         const std::optional<PlainValue>& context) const override {
    received = messages;
    if (tools || context) throw std::logic_error("no tools or context expected");
    std::string text;
    for (const auto& m : messages) text += m.at("role").get<std::string>() + ":" + m.at("content").get<std::string>();
    return encode(text, true);
  }
};

// The container's initialiser uses the three pointers, so they must be declared before it. The
// configuration is made from a folder, which gives it a name and local directories without any
// download.
struct Fixture {
  std::shared_ptr<EchoModel> model = std::make_shared<EchoModel>();
  std::shared_ptr<CountingProcessor> processor = std::make_shared<CountingProcessor>();
  std::shared_ptr<TemplateTokenizer> tokenizer = std::make_shared<TemplateTokenizer>();
  ModelContainer container{ModelContext(ModelConfiguration(std::filesystem::path("/srv/models/org/model-4bit")), model,
                                        processor, tokenizer)};
};

// Holds a task suspended until the test opens it.
struct Gate {
  // Set once `wait` has suspended. `open` dereferences it, so a test has to run the waiting task
  // up to that point first.
  std::optional<conc::Resumer<void>> resumer;
  conc::Task<void> wait() {
    co_await conc::withContinuation<void>([this](conc::Resumer<void> r) { resumer = std::move(r); });
  }
  void open() { resumer->resume(); }
};

}  // namespace

TEST(ModelContainer, WaitingCallersAreServedInArrivalOrder) {
  conc::MainExecutor main;
  Fixture f;
  Gate gate;
  std::vector<std::string> order;
  // The action is itself a coroutine: it suspends at the gate in the middle of its perform and
  // keeps the container occupied meanwhile.
  auto holder = conc::spawn(main, f.container.perform([&](ModelContext&) -> conc::Task<void> {
    order.push_back("holder");
    co_await gate.wait();
  }));
  // Lets the holder take the container and reach the gate before anyone else queues up.
  main.runUntilIdle();
  std::vector<conc::TaskHandle<void>> waiting;
  // The names are deliberately not in sorted order, so arrival order cannot be mistaken for it.
  // `name` is captured by value because the loop variable is gone by the time the action runs.
  for (std::string name : {"third", "first", "second"})
    waiting.push_back(conc::spawn(main, f.container.perform([&order, name](ModelContext&) { order.push_back(name); })));
  main.runUntilIdle();
  // The executor has nothing left to run, yet no waiting action has started, since the holder
  // still occupies the container.
  EXPECT_EQ(order, (std::vector<std::string>{"holder"}));

  gate.open();
  main.runUntilIdle();
  ASSERT_TRUE(holder.isDone());
  for (auto& w : waiting) ASSERT_TRUE(w.isDone());
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "third", "first", "second"}));
}

TEST(ModelContainer, AFailedPerformLeavesTheContainerUsable) {
  Fixture f;
  EXPECT_THROW(runTask(f.container.perform([](ModelContext&) -> int { throw std::runtime_error("model failed"); })),
               std::runtime_error);
  // Completes only if the failed action gave the container back. This form passes the model and
  // the tokenizer instead of the whole context.
  EXPECT_EQ(runTask(f.container.perform([](LanguageModel& model, const Tokenizer&) { return model.typeName(); })),
            "EchoModel");
}

TEST(ModelContainer, PerformWorksOnACopyAndUpdateOnTheStoredContext) {
  Fixture f;
  auto other = std::make_shared<TemplateTokenizer>();
  // Both assignments change the copy handed to this action and vanish with it, as the next two
  // checks confirm.
  runTask(f.container.perform([&](ModelContext& context) {
    context.tokenizer = other;
    context.configuration = ModelConfiguration("org/replaced");
  }));
  EXPECT_EQ(runTask(f.container.tokenizer()), f.tokenizer);
  EXPECT_EQ(runTask(f.container.configuration()).name(), "org/model-4bit");
  // The model is shared, not copied.
  EXPECT_EQ(runTask(f.container.perform([](ModelContext& context) { return context.model.get(); })), f.model.get());

  // The same assignment through `update` reaches the stored context and is seen by later calls.
  runTask(f.container.update([&](ModelContext& context) { context.tokenizer = other; }));
  EXPECT_EQ(runTask(f.container.tokenizer()), other);
}

TEST(ModelContainer, PerformFormsWithValues) {
  Fixture f;
  // The value travels with the call and reaches the action as a reference. Ids 104 and 105 are the
  // bytes of "h" and "i".
  auto decoded = runTask(f.container.perform(
      std::vector<TokenID>{104, 105},
      [](LanguageModel&, const Tokenizer& tokenizer, std::vector<TokenID>& ids) { return tokenizer.decode(ids); }));
  EXPECT_EQ(decoded, "hi");

  auto named = runTask(f.container.perform(std::string("suffix"), [](ModelContext& context, std::string& suffix) {
    return context.configuration.name() + "/" + suffix;
  }));
  EXPECT_EQ(named, "org/model-4bit/suffix");

  // A value that cannot be copied is moved into the action once.
  auto owned = std::make_unique<int>(41);
  auto result = runTask(
      f.container.perform(ModelContainer::nonSendable(std::move(owned)),
                          [](ModelContext&, std::unique_ptr<int>& value) -> conc::Task<int> { co_return *value + 1; }));
  EXPECT_EQ(result, 42);
}

TEST(ModelContainer, FoldersComeFromTheConfiguration) {
  Fixture f;
  EXPECT_EQ(runTask(f.container.modelDirectory()), "/srv/models/org/model-4bit");
  EXPECT_EQ(runTask(f.container.tokenizerDirectory()), "/srv/models/org/model-4bit");

  // Built from a repository id, so there is no folder to return and the DirectoryError passes out
  // through the task.
  ModelContainer unresolved(ModelContext(ModelConfiguration("org/remote"), f.model, f.processor, f.tokenizer));
  try {
    runTask(unresolved.modelDirectory());
    FAIL() << "expected a DirectoryError";
  } catch (const ModelConfiguration::DirectoryError& e) {
    EXPECT_EQ(e, ModelConfiguration::DirectoryError::unresolvedModelDirectory("org/remote"));
  }
}

TEST(ModelContainer, TokenizerAndProcessorWorkRunAfterTheLockIsFreed) {
  Fixture f;
  EXPECT_EQ(runTask(f.container.encode("hi")), (std::vector<TokenID>{104, 105}));
  EXPECT_EQ(runTask(f.container.decode({104, 105})), "hi");

  // The template joins role and content with a colon, so decoding the ids gives "user:hi".
  auto ids = runTask(f.container.applyChatTemplate({{{"role", "user"}, {"content", "hi"}}}));
  EXPECT_EQ(runTask(f.container.decode(ids)), "user:hi");
  EXPECT_EQ(f.tokenizer->received, PlainValue::parse(R"([{"content": "hi", "role": "user"}])"));

  // The processor reaches the container itself: that only finishes when the
  // lock is already free.
  std::string seenName;
  f.processor->duringPrepare = [&] {
    // Shared, because the completion callback may still run after the hook has given up waiting
    // and returned.
    auto name = std::make_shared<std::promise<std::string>>();
    auto future = name->get_future();
    auto read = conc::spawn(conc::globalExecutor(), f.container.configuration());
    read.onComplete([name, read] { name->set_value(read.get().name()); });
    // If the lock were still held, the read could not finish; the time limit turns that deadlock
    // into a failure. ASSERT leaves only this hook, so seenName would stay empty and the last
    // check would fail as well.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    seenName = future.get();
  };
  auto input = runTask(f.container.prepare(UserInput(UserInput::Prompt::text("four"), {}, {}, {})));
  EXPECT_EQ(input.text.tokens.toVector<std::int32_t>(), (std::vector<std::int32_t>{4}));
  EXPECT_EQ(seenName, "org/model-4bit");
}

namespace {
class TwoLayerEchoModel : public EchoModel, public KVCacheDimensionProvider {
 public:
  // One entry per layer, which is where the two layers in the cache status come from.
  std::vector<std::int64_t> kvHeads() const override { return {1, 1}; }
};
}  // namespace

TEST(ModelContainer, CacheStatusIsThePlannedStatusOfTheModel) {
  ModelContainer container{ModelContext(ModelConfiguration(std::filesystem::path("/srv/models/org/model-4bit")),
                                        std::make_shared<TwoLayerEchoModel>(), std::make_shared<CountingProcessor>(),
                                        std::make_shared<TemplateTokenizer>())};
  // The status is available without any generation having run, so its phase is `planned`.
  auto plain = runTask(container.cacheStatus(std::nullopt));
  EXPECT_EQ(plain.phase, KVCacheStatus::Phase::planned);
  EXPECT_EQ(plain.layers.size(), 2u);
  GenerateParameters bounded;
  bounded.maxKVSize = 64;
  EXPECT_EQ(runTask(container.cacheStatus(bounded)).capacityDisposition,
            KVCacheStatus::CapacityDisposition::fullyApplied);
  GenerateParameters bad;
  // A capacity of zero is rejected with an error and not read as "no limit"; leaving the field
  // unset is the way to have none.
  bad.maxKVSize = 0;
  EXPECT_THROW(runTask(container.cacheStatus(bad)), KVCacheConfigurationError);
}
