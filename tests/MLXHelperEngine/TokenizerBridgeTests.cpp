/*
 * Writes small model folders into temporary directories, loads a tokenizer from each and checks
 * what a caller of the LMCommon::Tokenizer interface gets back. The folder has to be complete
 * before loadTokenizer runs, because the files are read at that point. Beyond plain encoding and
 * decoding, the tests pin down which exception type reaches the caller when loading, looking up
 * the chat template or rendering it fails.
 */
#include <MLXHelperEngine/TokenizerBridge.hpp>
#include <MLXHelperEngine/TransformersTokenizerLoader.hpp>

#include "EngineTestSupport.hpp"

#include <jinja/TemplateException.hpp>
#include <tokenizers/TokenizerError.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace EngineTesting;
using MLXHelperEngine::TransformersTokenizerLoader;
using TestSupport::TempDirectory;

namespace {

// Waits for the loader's task to end, so a loading error is thrown out of this call, where the
// tests catch it.
std::shared_ptr<LMCommon::Tokenizer> loadTokenizer(const std::filesystem::path& folder) {
  return run(TransformersTokenizerLoader().load(folder));
}

const LMCommon::PlainValue conversation = LMCommon::PlainValue::array(
    {{{"role", "user"}, {"content", "hello"}}, {{"role", "assistant"}, {"content", "world"}}});

}  // namespace

TEST(TokenizerBridge, ForwardsEncodingDecodingLookupsAndSpecialTokens) {
  TempDirectory dir;
  makeModelFolder(dir.path());
  auto tokenizer = loadTokenizer(dir.path());
  ASSERT_TRUE(dynamic_cast<MLXHelperEngine::TokenizerBridge*>(tokenizer.get()));

  // The flag asks for special tokens: with it the ids start with 0, which is `<s>`; without it
  // only the two words remain.
  EXPECT_EQ(tokenizer->encode("hello world", true), (std::vector<LMCommon::TokenID>{0, 3, 4}));
  EXPECT_EQ(tokenizer->encode("hello world", false), (std::vector<LMCommon::TokenID>{3, 4}));
  // A word that the vocabulary lacks keeps its place in the result as id 2 and is not dropped.
  EXPECT_EQ(tokenizer->encode("hello nonsense", false), (std::vector<LMCommon::TokenID>{3, 2}));
  EXPECT_EQ(tokenizer->decode({0, 3, 4}, false), "<s> hello world");
  // The flag of decode works the other way round from that of encode: true leaves the special
  // tokens out.
  EXPECT_EQ(tokenizer->decode({0, 3, 4}, true), "hello world");

  EXPECT_EQ(tokenizer->convertTokenToId("world"), 4);
  EXPECT_EQ(tokenizer->convertTokenToId("planet"), std::nullopt);
  EXPECT_EQ(tokenizer->convertIdToToken(4), "world");
  // 7 comes right after 6, the highest id these tests use. 1 << 40 has its low 32 bits all zero,
  // so a narrowing conversion would turn it into id 0 and wrongly return `<s>`.
  for (LMCommon::TokenID beyond : {LMCommon::TokenID{7}, LMCommon::TokenID{-1}, LMCommon::TokenID{1} << 40})
    EXPECT_EQ(tokenizer->convertIdToToken(beyond), std::nullopt) << beyond;
  // Ids beyond the vocabulary have no text, however large.
  EXPECT_EQ(tokenizer->decode({3, LMCommon::TokenID{1} << 40, 4}, false), "hello world");

  EXPECT_EQ(tokenizer->bosToken(), "<s>");
  EXPECT_EQ(tokenizer->eosToken(), "</s>");
  EXPECT_EQ(tokenizer->unknownToken(), "<unk>");
  EXPECT_EQ(tokenizer->eosTokenId(), 1);
}

TEST(TokenizerBridge, RendersTheChatTemplateIntoTokenIds) {
  TempDirectory dir;
  makeModelFolder(dir.path());
  auto tokenizer = loadTokenizer(dir.path());
  // "user: hello assistant: world " encoded without special tokens.
  EXPECT_EQ(tokenizer->applyChatTemplate(conversation), (std::vector<LMCommon::TokenID>{5, 3, 6, 4}));
}

TEST(TokenizerBridge, AMissingChatTemplateBecomesTheRuntimesOwnError) {
  TempDirectory dir;
  FolderContents contents;
  // A folder without a template still loads; the error appears only once applyChatTemplate needs
  // the template.
  contents.chatTemplate.reset();
  makeModelFolder(dir.path(), contents);
  auto tokenizer = loadTokenizer(dir.path());
  try {
    tokenizer->applyChatTemplate(conversation);
    FAIL() << "no error";
  } catch (const LMCommon::TokenizerError& error) {
    EXPECT_EQ(error.kind(), LMCommon::TokenizerError::Kind::missingChatTemplate);
    EXPECT_STREQ(error.what(), "This tokenizer does not have a chat template.");
  }
}

TEST(TokenizerBridge, AnErrorWhileTheTemplateRendersPassesUnchanged) {
  TempDirectory dir;
  FolderContents contents;
  contents.chatTemplate = "{{ raise_exception('System role not supported') }}";
  makeModelFolder(dir.path(), contents);
  auto tokenizer = loadTokenizer(dir.path());
  try {
    tokenizer->applyChatTemplate(conversation);
    FAIL() << "no error";
  } catch (const LMCommon::TokenizerError&) {
    // This handler comes first so that an error turned into the runtime's type fails the test with
    // a clear message. The template library's own exception is the one expected below.
    FAIL() << "translated";
  } catch (const jinja::TemplateException& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr("System role not supported"));
  }
}

TEST(TransformersTokenizerLoader, TheLibrarysErrorReachesTheCallerUnchanged) {
  TempDirectory dir;
  write(dir.path() / "config.json", "{}");
  // The folder holds only config.json at this point, so there is no tokenizer file to read.
  EXPECT_THROW(loadTokenizer(dir.path()), tokenizers::TokenizerError);

  // Strict checking refuses a component that the library does not know.
  write(dir.path() / "tokenizer.json",
        R"({"model":{"type":"WordPiece","unk_token":"<unk>","vocab":{"<unk>":0}},
              "normalizer":{"type":"SomethingNew"}})");
  // A try block replaces EXPECT_THROW here because the kind of the error is checked as well as its
  // type.
  try {
    loadTokenizer(dir.path());
    FAIL() << "no error";
  } catch (const tokenizers::TokenizerError& error) {
    EXPECT_EQ(error.kind(), tokenizers::TokenizerError::Kind::Unsupported);
  }
}
