// Loading a model folder: tokenizer_config.json special tokens and flags, chat
// templates (plain, named, separate files), and the errors of bad folders.
#include "Fixtures.hpp"

#include <gtest/gtest.h>

namespace tokenizers::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A word-level tokenizer: WordPiece without continuation pieces in the vocabulary.
std::string tinyTokenizer(const std::string& postProcessor = "null") {
  // postProcessor is pasted in as raw JSON, so the default "null" means no post-processor and a
  // caller may pass a whole object. <pad> (5) is in the vocabulary but not in added_tokens, so
  // only a config can mark it special.
  return R"({
  "added_tokens": [
    {"id":0,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":1,"content":"</s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
  "pre_tokenizer": {"type":"WhitespaceSplit"},
  "post_processor": )" +
         postProcessor + R"(,
  "decoder": {"type":"WordPiece","prefix":"##","cleanup":false},
  "model": {"type":"WordPiece","unk_token":"<unk>","vocab":{"<s>":0,"</s>":1,"<unk>":2,"hello":3,"world":4,"<pad>":5}}
})";
}

// Puts <s> (0) before the sequence and nothing after it: "hello" (3) becomes 0, 3 when special
// tokens are asked for.
const char* kBosTemplate = R"({"type":"TemplateProcessing",
  "single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}}],
  "pair":[],"special_tokens":{"<s>":{"id":"<s>","ids":[0],"tokens":["<s>"]}}})";

// The folder is removed when this returns, so the Tokenizer has to read what it needs, templates
// included, while fromFolder runs. Tests use the result after the files are gone.
Tokenizer load(const std::string& tokenizer, const std::string& config) {
  TempDir dir;
  dir.write("tokenizer.json", tokenizer);
  dir.write("tokenizer_config.json", config);
  return Tokenizer::fromFolder(dir.path());
}

struct SpecialTokensCase {
  const char* name;
  std::string postProcessor;
  std::string config;
  // Ids of "hello" with special tokens on; with them off each row must give just 3.
  std::vector<int> expected;
};

TEST(TokenizerConfig, BeginAndEndTokensFollowThePostProcessorAndTheConfigFlags) {
  // Naming a bos_token adds nothing by itself, as the first row shows. With no flag the
  // post-processor decides, even when the template sits inside a Sequence. add_bos_token true puts
  // <s> in front unless the template has already done so (0, 3 and not 0, 0, 3), and false takes
  // it away even from a template. A token may be given as a string or as an object with "content".
  const SpecialTokensCase cases[] = {
      {"nothing", "null", R"({"bos_token":"<s>","eos_token":"</s>"})", {3}},
      {"template", kBosTemplate, R"({"bos_token":"<s>"})", {0, 3}},
      {"add_bos", "null", R"({"bos_token":"<s>","add_bos_token":true})", {0, 3}},
      {"add_bos_and_eos",
       "null",
       R"({"bos_token":{"content":"<s>"},"eos_token":"</s>","add_bos_token":true,"add_eos_token":true})",
       {0, 3, 1}},
      {"add_bos_false_overrides_template", kBosTemplate, R"({"bos_token":"<s>","add_bos_token":false})", {3}},
      {"template_not_doubled", kBosTemplate, R"({"bos_token":"<s>","add_bos_token":true})", {0, 3}},
      {"roberta",
       R"({"type":"RobertaProcessing","sep":["</s>",1],"cls":["<s>",0],"trim_offsets":true,"add_prefix_space":false})",
       "{}",
       {0, 3, 1}},
      {"sequence",
       std::string(R"({"type":"Sequence","processors":[{"type":"ByteLevel","add_prefix_space":false,
           "trim_offsets":false,"use_regex":false},)") +
           kBosTemplate + "]}",
       "{}",
       {0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tok = load(tinyTokenizer(c.postProcessor), c.config);
    EXPECT_EQ(tok.encode("hello", true), c.expected);
    EXPECT_EQ(tok.encode("hello", false), (std::vector<int>{3}));
  }
}

TEST(TokenizerConfig, ReadsTokenTextsAndMarksConfigSpecialTokens) {
  // The key "7" in added_tokens_decoder is the id that <extra> gets. bos_token is an object here
  // and eos_token a string, and both must come back as plain text.
  const Tokenizer tok = load(tinyTokenizer(), R"({"bos_token":{"content":"<s>","lstrip":false},"eos_token":"</s>",
      "pad_token":"<pad>","added_tokens_decoder":{"7":{"content":"<extra>","special":true,"normalized":false}}})");
  EXPECT_EQ(tok.bosToken(), "<s>");
  EXPECT_EQ(tok.eosToken(), "</s>");
  EXPECT_EQ(tok.padToken(), "<pad>");
  EXPECT_EQ(tok.unknownToken(), "<unk>");  // from the model when the config has none
  EXPECT_TRUE(tok.isSpecial(5));           // <pad> is special because the config names it
  EXPECT_EQ(tok.tokenToId("<extra>"), 7);  // declared only in the config
  // <extra> is cut out before the text is split into words. Otherwise this would be one word
  // without spaces, which the vocabulary does not hold.
  EXPECT_EQ(tok.encode("hello<extra>world", false), (std::vector<int>{3, 7, 4}));
  // Skipping special tokens drops 7 and 5; hello (3) and world (4) are joined with a space because
  // "world" has no ## prefix.
  EXPECT_EQ(tok.decode({3, 7, 5, 4}, true), "hello world");
  EXPECT_EQ(tok.tokenToId("nope"), std::nullopt);
  // Ids past the end and negative ids give an empty result and do not throw.
  EXPECT_EQ(tok.idToToken(99), std::nullopt);
  EXPECT_EQ(tok.idToToken(-1), std::nullopt);
  // Highest id plus one, not the number of tokens: ids 0 to 5 and 7 are taken, and the unused 6
  // still counts.
  EXPECT_EQ(tok.vocabSize(), 8u);
}

TEST(TokenizerConfig, ChoosesAmongNamedChatTemplates) {
  const Tokenizer tok = load(tinyTokenizer(), R"({"chat_template":[
      {"name":"default","template":"D"},{"name":"tool_use","template":"T"},{"name":"rag","template":"R"}]})");
  EXPECT_EQ(tok.chatTemplate(), "D");
  // With no name given, the second argument says whether tools are in use: true prefers
  // "tool_use", otherwise "default" is taken.
  EXPECT_EQ(tok.chatTemplate(std::nullopt, true), "T");
  EXPECT_EQ(tok.chatTemplate(std::string("rag")), "R");
  // Names keep the order of the config; sorted, "rag" would come before "tool_use".
  EXPECT_EQ(tok.chatTemplateNames(), (std::vector<std::string>{"default", "tool_use", "rag"}));
  try {
    // There are templates, only not this one, so the kind differs from the MissingChatTemplate of
    // a tokenizer without any, and there is no silent fall back to "default".
    tok.chatTemplate(std::string("other"));
    // Reached only when nothing was thrown; without it a call that succeeds would pass the test.
    FAIL();
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.kind(), TokenizerError::Kind::TemplateNotFound);
  }
}

TEST(TokenizerConfig, SeparateTemplateFilesReplaceTheConfigTemplate) {
  // One folder gains a file at a time and is loaded afresh after each, with the earlier files
  // still there. The checks therefore fix the precedence: chat_template.jinja over
  // chat_template.json over the config.
  TempDir dir;
  dir.write("tokenizer.json", tinyTokenizer());
  dir.write("tokenizer_config.json", R"({"chat_template":"from config"})");
  EXPECT_EQ(Tokenizer::fromFolder(dir.path()).chatTemplate(), "from config");
  dir.write("chat_template.json", R"({"chat_template":"from json"})");
  EXPECT_EQ(Tokenizer::fromFolder(dir.path()).chatTemplate(), "from json");
  // Plain text and not JSON: the whole content is the template, and its braces come back
  // unrendered.
  dir.write("chat_template.jinja", "from jinja {{ x }}");
  EXPECT_EQ(Tokenizer::fromFolder(dir.path()).chatTemplate(), "from jinja {{ x }}");
}

TEST(TokenizerConfig, WithoutAnyTemplateReportsTheMissingTemplate) {
  const Tokenizer tok = load(tinyTokenizer(), "{}");
  EXPECT_FALSE(tok.hasChatTemplate());
  try {
    // This renderer returns normally, so the expected error has to come from looking up the
    // template.
    tok.applyChatTemplate(ordered_json::array(), std::nullopt, std::nullopt,
                          [](const std::string&, const ordered_json&) { return std::string(); });
    FAIL();
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.kind(), TokenizerError::Kind::MissingChatTemplate);
  }
}

TEST(ChatTemplate, RendersWithMessagesToolsSpecialTokensAndExtraContext) {
  const Tokenizer tok = load(tinyTokenizer(kBosTemplate), R"({"bos_token":"<s>","eos_token":"</s>",
      "chat_template":[{"name":"default","template":"plain"},{"name":"tool_use","template":"tools"}]})");
  std::string seenSource;
  ordered_json seenContext;
  // Takes the place of a template engine: it records the template and context it was handed and
  // returns a fixed text, so the ids checked below depend only on how that text is encoded. Each
  // call overwrites what the previous one recorded.
  auto render = [&](const std::string& source, const ordered_json& context) {
    seenSource = source;
    seenContext = context;
    return std::string("<s>hello world");
  };
  const ordered_json messages = ordered_json::parse(R"([{"role":"user","content":"hi"}])");
  const ordered_json tools = ordered_json::parse(R"([{"type":"function","function":{"name":"f"}}])");

  // The rendered text already holds <s>; encoding must not add another.
  EXPECT_EQ(tok.applyChatTemplate(messages, tools, ordered_json{{"enable_thinking", false}}, render),
            (std::vector<int>{0, 3, 4}));
  // No template name is passed; giving tools is what selects "tool_use".
  EXPECT_EQ(seenSource, "tools");
  EXPECT_EQ(seenContext["messages"], messages);
  EXPECT_EQ(seenContext["tools"], tools);
  // Added by applyChatTemplate, as the caller passed no such key; the token texts below come from
  // the config in the same way.
  EXPECT_EQ(seenContext["add_generation_prompt"], true);
  EXPECT_EQ(seenContext["bos_token"], "<s>");
  EXPECT_EQ(seenContext["eos_token"], "</s>");
  EXPECT_EQ(seenContext["enable_thinking"], false);

  // Without tools the "default" template is used and the context has no "tools" key at all, not
  // one holding null.
  tok.applyChatTemplate(messages, std::nullopt, ordered_json{{"add_generation_prompt", false}}, render);
  EXPECT_EQ(seenSource, "plain");
  EXPECT_FALSE(seenContext.contains("tools"));
  EXPECT_EQ(seenContext["add_generation_prompt"], false);  // the caller's context wins
}

TEST(ChatTemplate, RendererErrorsPassThroughUnchanged) {
  const Tokenizer tok = load(tinyTokenizer(), R"({"chat_template":"x"})");
  // A type known only to this test, so the check passes only if the exception comes out as thrown;
  // wrapping it in a TokenizerError would fail.
  struct RenderFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(tok.applyChatTemplate(ordered_json::array(), std::nullopt, std::nullopt,
                                     [](const std::string&, const ordered_json&) -> std::string {
                                       throw RenderFailure("raise_exception called");
                                     }),
               RenderFailure);
}

struct LoadErrorCase {
  const char* name;
  std::string tokenizer;  // empty: no tokenizer.json
  std::string config;
  TokenizerError::Kind kind;
};

TEST(TokenizerFolder, BadFoldersGiveClearErrors) {
  // Io is for a file that is not there, Format for broken JSON or content that does not fit
  // together, and Unsupported for a well-formed component of unknown type. The merge "a b" is a
  // Format error because "b" has no vocabulary entry, and the template list because its entry has
  // a name but no template.
  const LoadErrorCase cases[] = {
      {"no_tokenizer_json", "", "{}", TokenizerError::Kind::Io},
      {"tokenizer_not_json", "{not json", "{}", TokenizerError::Kind::Format},
      {"config_not_json", tinyTokenizer(), "[", TokenizerError::Kind::Format},
      {"no_model", R"({"normalizer":null})", "{}", TokenizerError::Kind::Format},
      {"unknown_model", R"({"model":{"type":"WordLevelPlus","vocab":{}}})", "{}", TokenizerError::Kind::Unsupported},
      {"unknown_normalizer", R"({"normalizer":{"type":"Mystery"},"model":{"type":"BPE","vocab":{},"merges":[]}})", "{}",
       TokenizerError::Kind::Unsupported},
      {"merge_outside_vocab", R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a b"]}})", "{}",
       TokenizerError::Kind::Format},
      {"bad_template_list", tinyTokenizer(), R"({"chat_template":[{"name":"x"}]})", TokenizerError::Kind::Format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Skipping the write makes the file absent; writing an empty one would test something else.
    if (!c.tokenizer.empty()) dir.write("tokenizer.json", c.tokenizer);
    dir.write("tokenizer_config.json", c.config);
    try {
      Tokenizer::fromFolder(dir.path());
      // Does not leave the function, unlike FAIL, so the remaining rows still run.
      ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

TEST(TokenizerFolder, NonStrictLoadingLeavesUnknownComponentsOut) {
  TempDir dir;
  // The same "Mystery" normalizer gives Unsupported under the default options above. With
  // LoadOptions{false} it is dropped and the rest still works: "Hi" reaches the model unchanged
  // and matches id 1.
  dir.write("tokenizer.json", R"({"normalizer":{"type":"Mystery"},"pre_tokenizer":{"type":"WhitespaceSplit"},
      "model":{"type":"WordPiece","unk_token":"<unk>","vocab":{"<unk>":0,"Hi":1}}})");
  const Tokenizer tok = Tokenizer::fromFolder(dir.path(), LoadOptions{false});
  EXPECT_EQ(tok.encode("Hi", false), (std::vector<int>{1}));
}

TEST(TokenizerConfig, CopiesShareTheSameTokenizer) {
  const Tokenizer a = load(tinyTokenizer(), "{}");
  const Tokenizer b = a;
  // Equal addresses show that a copy refers to the same vocabulary and does not duplicate it.
  EXPECT_EQ(&a.addedVocabulary(), &b.addedVocabulary());
}

}  // namespace
}  // namespace tokenizers::testing
