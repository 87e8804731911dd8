// The helper's command line: parsing, the checks and their order, the
// derived values and the version record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MLXHelperCore/HelperOptions.hpp"

using namespace MLXHelperCore;

namespace {

// The message of the first fault of the command line, or "" when it passes.
std::string problem(const std::vector<std::string>& arguments) {
  try {
    // Parsing rejects bad spelling and unreadable values, validate() then checks rules and ranges.
    // Both throw OptionError, so a single catch covers them, and a parsing fault hides any fault
    // that validate() would have found.
    HelperCommandLine::parse(arguments).options.validate();
    return "";
  } catch (const OptionError& e) {
    return e.what();
  }
}

// Leaves out validate(), so tests can look at derived values of command lines that would not pass,
// such as an empty one without a model.
HelperOptions parsed(const std::vector<std::string>& arguments) { return HelperCommandLine::parse(arguments).options; }

}  // namespace

// Rows with several faults pin down the order of the checks: the model comes before the context,
// the context before the port, and the port before the draft tokens and the prompt cache folder.
// An empty draft model is reported before its clash with --embeddings. Changing the order in
// validate() changes which message a user sees.
TEST(HelperOptions, EachRuleHasItsMessageAndOnlyTheFirstFaultIsReported) {
  struct Case {
    std::vector<std::string> arguments;
    // The exact text expected from problem(), where "" means that the command line is accepted.
    std::string message;
  };
  // Ranges are tried on both sides of their limits, such as 255 and 256 for the context. With
  // --version the value checks are skipped, so context 1, port -5 and a missing model all pass,
  // yet an unknown option is still refused. The port of twenty nines does not fit a 64-bit
  // integer, so parsing reports it as an invalid value and the range check is not reached.
  const std::vector<Case> cases = {
      {{}, "--model is required"},
      {{"--model", ""}, "--model is required"},
      {{"--version"}, ""},
      {{"--version", "--context", "1", "--port", "-5", "--draft-tokens", "99"}, ""},
      {{"--model", "m"}, ""},
      {{"--model", "m", "--context", "255"}, "--context must be at least 256"},
      {{"--model", "m", "--context", "256"}, ""},
      {{"--model", "m", "--context", "1000000"}, ""},
      {{"--model", "m", "--port", "-1"}, "--port must be between 0 and 65535"},
      {{"--model", "m", "--port", "65536"}, "--port must be between 0 and 65535"},
      {{"--model", "m", "--port", "0"}, ""},
      {{"--model", "m", "--port", "65535"}, ""},
      {{"--model", "m", "--prompt-cache-max-mb", "0"}, "--prompt-cache-max-mb must be greater than 0"},
      {{"--model", "m", "--prompt-cache-max-mb", "1"}, ""},
      {{"--model", "m", "--draft-tokens", "0"}, "--draft-tokens must be between 1 and 16"},
      {{"--model", "m", "--draft-tokens", "17"}, "--draft-tokens must be between 1 and 16"},
      {{"--model", "m", "--draft-tokens", "1"}, ""},
      {{"--model", "m", "--draft-tokens", "16"}, ""},
      {{"--model", "m", "--draft-model", ""}, "--draft-model must not be empty"},
      {{"--model", "m", "--draft-model", "", "--embeddings"}, "--draft-model must not be empty"},
      {{"--model", "m", "--draft-model", "d", "--embeddings"}, "--draft-model cannot be used with --embeddings"},
      {{"--model", "m", "--prompt-cache-dir", ""}, "--prompt-cache-dir must not be empty"},
      {{"--model", "m", "--prompt-cache-dir", "c", "--embeddings"}, ""},
      {{"--model", "m", "--context", "10", "--port", "70000"}, "--context must be at least 256"},
      {{"--context", "10", "--port", "70000"}, "--model is required"},
      {{"--model", "m", "--port", "70000", "--draft-tokens", "0", "--prompt-cache-dir", ""},
       "--port must be between 0 and 65535"},
      // Parsing faults come before any check.
      {{"--model", "m", "--context", "many"}, "The value 'many' is invalid for '--context <context>'"},
      {{"--model", "m", "--port", "99999999999999999999"},
       "The value '99999999999999999999' is invalid for '--port <port>'"},
      {{"--model", "m", "--port", ""}, "The value '' is invalid for '--port <port>'"},
      {{"--model"}, "Missing value for '--model <model>'"},
      {{"--model", "--context", "512"}, "Missing value for '--model <model>'"},
      {{"--model", "m", "--models", "x"}, "Unknown option '--models'"},
      {{"--model", "m", "-m"}, "Unknown option '-m'"},
      {{"--model", "m", "extra"}, "Unexpected argument 'extra'"},
      {{"--model", "m", "--embeddings=yes"}, "The flag '--embeddings' does not take a value"},
      {{"--version", "--bogus"}, "Unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    // Brackets keep empty arguments visible when a row fails: the second row is shown as [--model]
    // [].
    std::string line;
    for (const auto& a : c.arguments) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    EXPECT_EQ(problem(c.arguments), c.message);
  }
}

TEST(HelperOptions, ValuesDefaultsAndTheLastOfRepeatedOptions) {
  auto defaults = parsed({"--model", "m"});
  EXPECT_EQ(defaults.context, 4096);
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_EQ(defaults.port, 8080);
  EXPECT_EQ(defaults.promptCacheMaxMB, 2048);
  EXPECT_EQ(defaults.draftTokens, 2);
  // Settings without a default stay unset instead of holding empty text, so callers can tell "not
  // given" from "given as empty".
  EXPECT_FALSE(defaults.alias || defaults.logFile || defaults.promptCacheDir || defaults.draftModel);
  EXPECT_FALSE(defaults.embeddings || defaults.printVersion);

  // Mixes the two spellings, --name=value and --name value. The context is given twice and the
  // later 1024 replaces 512.
  auto o = parsed({"--model=/a",
                   "--context",
                   "512",
                   "--context",
                   "1024",
                   "--host",
                   "0.0.0.0",
                   "--port=0",
                   "--alias",
                   "my model",
                   "--log-file",
                   "l.txt",
                   "--prompt-cache-dir",
                   "c",
                   "--prompt-cache-max-mb",
                   "64",
                   "--draft-model",
                   "d",
                   "--draft-tokens",
                   "4",
                   "--embeddings",
                   "--version"});
  // The options keep the text as typed; absolute paths are worked out only when a derived value
  // such as modelURL() is asked for.
  EXPECT_EQ(o.model, "/a");
  EXPECT_EQ(o.context, 1024);
  EXPECT_EQ(o.host, "0.0.0.0");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.alias, "my model");
  EXPECT_EQ(o.logFile, "l.txt");
  EXPECT_EQ(o.promptCacheDir, "c");
  EXPECT_EQ(o.promptCacheMaxMB, 64);
  EXPECT_EQ(o.draftModel, "d");
  EXPECT_EQ(o.draftTokens, 4);
  EXPECT_TRUE(o.embeddings && o.printVersion);

  // The help flag wins over the unreadable context "x" in front of it, so parse() has to return
  // here instead of throwing on the first fault.
  EXPECT_TRUE(HelperCommandLine::parse({"--context", "x", "-h"}).showHelp);
  EXPECT_TRUE(HelperCommandLine::parse({"--help"}).showHelp);
}

TEST(HelperOptions, FoldersExpandTheHomeFolderAndBecomeAbsolute) {
  const char* home = std::getenv("HOME");
  // A path cannot be built from a null pointer, so the test must stop here when HOME is not set.
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(*parsed({"--model", "~/models/X"}).modelURL(), std::filesystem::path(home) / "models/X");
  EXPECT_EQ(*parsed({"--model", "~"}).modelURL(), std::filesystem::path(home));
  // "~root" means the home folder of the user root, not a folder below the current user's home.
  // The expected value relies on that home being /root on the machine running the test.
  EXPECT_EQ(*parsed({"--model", "~root/m"}).modelURL(), std::filesystem::path("/root/m"));
  // A relative path is resolved against the current folder. The trailing slash must go too,
  // because std::filesystem::path treats "rel/M/" and "rel/M" as different paths, the first with
  // an empty file name.
  EXPECT_EQ(*parsed({"--model", "rel/M/"}).modelURL(), std::filesystem::current_path() / "rel/M");
  EXPECT_EQ(*parsed({"--draft-model", "/d/"}).draftModelURL(), std::filesystem::path("/d"));
  EXPECT_FALSE(parsed({}).modelURL());
  EXPECT_FALSE(parsed({}).draftModelURL());
}

// Without a usable --alias the name is made of the last two parts of the cleaned-up model path, or
// of one part when the folder lies directly under the root. With no model either, it is the fixed
// word "model".
TEST(HelperOptions, TheAliasIsGivenOrMadeFromTheModelFolder) {
  struct Case {
    std::vector<std::string> arguments;
    std::string alias;
  };
  // "/models/org/./x/../Qwen3-4B" is first reduced to "/models/org/Qwen3-4B", and its last two
  // parts give "org/Qwen3-4B". An empty --alias counts as not given, so "/m" yields "m".
  const std::vector<Case> cases = {
      {{"--model", "/models/org/Qwen3-4B"}, "org/Qwen3-4B"},
      {{"--model", "/models/org/Qwen3-4B/"}, "org/Qwen3-4B"},
      {{"--model", "/models/org/./x/../Qwen3-4B"}, "org/Qwen3-4B"},
      {{"--model", "/Qwen3-4B"}, "Qwen3-4B"},
      {{"--model", "/m", "--alias", ""}, "m"},
      {{"--model", "/m/n", "--alias", "served"}, "served"},
      {{}, "model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    EXPECT_EQ(parsed(c.arguments).resolvedAlias(), c.alias);
  }
}

TEST(HelperOptions, ThePromptCacheStoreTakesItsLimitInMegabytes) {
  // The size limit has a default, but without a folder there is no store for it to apply to.
  EXPECT_FALSE(parsed({}).promptCacheStore());
  auto store = parsed({"--prompt-cache-dir", "/c/", "--prompt-cache-max-mb", "1"}).promptCacheStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->directory(), std::filesystem::path("/c"));
  // A megabyte counts as 1024 * 1024 bytes here, so 1 becomes 1048576.
  EXPECT_EQ(store->maxBytes(), 1'048'576);
  // The default of 2048 megabytes is one byte more than a signed 32-bit integer can hold, so the
  // multiplication must be done in a wider type.
  EXPECT_EQ(parsed({"--prompt-cache-dir", "/c"}).promptCacheStore()->maxBytes(), 2'147'483'648);
}

TEST(HelperOptions, UsageAndHelpListEveryOptionWithItsDefault) {
  // The whole text is compared, so adding, renaming or reordering an option means changing this
  // string as well.
  EXPECT_EQ(HelperCommandLine::usage("helper"),
            "Usage: helper [--model <model>] [--context <context>] [--host <host>] [--port <port>] "
            "[--alias <alias>] [--log-file <log-file>] [--prompt-cache-dir <prompt-cache-dir>] "
            "[--prompt-cache-max-mb <prompt-cache-max-mb>] [--draft-model <draft-model>] "
            "[--draft-tokens <draft-tokens>] [--embeddings] [--version]\n"
            "  See 'helper --help' for more information.\n");
  auto help = HelperCommandLine::help("helper", "Serves a model.");
  EXPECT_TRUE(help.starts_with("OVERVIEW: Serves a model.\n\nUSAGE: helper [--model <model>]")) << help;
  // The spaces matter: these rows indent by two and pad the option to 26 characters, so that the
  // descriptions line up.
  EXPECT_NE(help.find("  --context <context>       Context length in tokens. (default: 4096)\n"), std::string::npos)
      << help;
  EXPECT_NE(help.find("  --port <port>             Port to listen on. (default: 8080)\n"), std::string::npos);
  EXPECT_NE(help.find("  -h, --help                Show help information.\n"), std::string::npos);
  // The option list is wrapped to 80 columns.
  auto options = help.substr(help.find("OPTIONS:\n"));
  // Measures line by line: end is the next line break from start on, so end - start is the length
  // without the break. The loop stops when no break is left.
  for (std::size_t start = 0, end; (end = options.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 80u) << options.substr(start, end - start);
}

TEST(VersionInfo, PrintsOneLineWithSortedKeysAndReadsItBack) {
  VersionInfo info{"3.32.3+9", 1, "3.32.3", {"gemma3", "llama"}, {"tools", "vision", "a/b"}};
  // Keys are sorted by name, so the order differs from that of the members in the initializer
  // above. The lists keep their own order, with "a/b" still last, and the slash is not escaped.
  EXPECT_EQ(info.json(), R"({"capabilities":["tools","vision","a/b"],"engine_api":1,"lm_runtime_version":"3.32.3",)"
                         R"("model_types":["gemma3","llama"],"version":"3.32.3+9"})");
  EXPECT_EQ(VersionInfo::decode(info.json()), info);
  auto changed = info;
  // Shortening one list is enough to make the records unequal, so comparison has to look inside
  // the lists.
  changed.capabilities.pop_back();
  EXPECT_FALSE(changed == info);

  // In turn: a missing version, a number given as text, an object in place of a list, a number
  // inside a list of strings, and text that is not JSON. Decoding must refuse each one instead of
  // filling in a default or converting the value.
  for (const char* broken :
       {R"({"capabilities":[],"engine_api":1,"lm_runtime_version":"x","model_types":[]})",
        R"({"capabilities":[],"engine_api":"1","lm_runtime_version":"x","model_types":[],"version":"v"})",
        R"({"capabilities":{},"engine_api":1,"lm_runtime_version":"x","model_types":[],"version":"v"})",
        R"({"capabilities":[1],"engine_api":1,"lm_runtime_version":"x","model_types":[],"version":"v"})", "not json"}) {
    SCOPED_TRACE(broken);
    EXPECT_THROW(VersionInfo::decode(broken), std::runtime_error);
  }
}
