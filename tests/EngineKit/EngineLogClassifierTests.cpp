/*
 * Checks the two routes by which engine trouble becomes an error a user can be shown. A failed
 * process is judged by its exit code and log lines, giving an EngineFailure that a second mapping
 * turns into a UserFacingError. An error from a request goes directly to an optional
 * UserFacingError, where nullopt means that no specific refusal was recognised. Precedence is
 * tested along with wording, so inputs that fit several answers matter as much as the plain ones.
 */
#include <EngineKit/EngineLogClassifier.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace EngineKit {
namespace {

using OrvaneCore::UserFacingError;
using Case = UserFacingError::Case;

// With exitCode set to nullopt the log text alone has to decide.
struct LogCase {
  const char* name;
  std::optional<std::int32_t> exitCode;
  std::vector<std::string> log;
  EngineFailure expected;
};

// Exit code 134 is 128 + 6, the usual status for a process ended by SIGABRT. It means outOfMemory
// even with an empty log and outranks a port message, whereas 139 (128 + 11, SIGSEGV) stays
// unknown.
TEST(EngineLogClassifier, ClassifiesEngineOutputInRowOrder) {
  // Phrases are matched without regard to case and within a single line, so "out of" followed by
  // "memory" on the next line does not count. The telling line need not be the last: the first row
  // ends with a general "failed to load model" and is still classified by the line before it.
  const std::vector<LogCase> cases = {
      {"llama arch",
       1,
       {"llama_model_loader: loaded meta data with 24 key-value pairs",
        "llama_model_load: error loading model: error loading model architecture: unknown model architecture: 'qwen9'",
        "llama_load_model_from_file: failed to load model"},
       EngineFailure::unsupportedArchitecture},
      {"capitals", 1, {"Error: Unknown Model Architecture"}, EngineFailure::unsupportedArchitecture},
      {"helper model type", 1, {"ValueError: Unsupported model type: mamba3"}, EngineFailure::unsupportedArchitecture},
      {"tokenizer", 1, {"error: UnsupportedTokenizer(\"sentencepiece\")"}, EngineFailure::unsupportedArchitecture},
      {"ggml alloc",
       1,
       {"ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 8589934592",
        "llama_model_load: error loading model: unable to allocate CPU buffer",
        "llama_load_model_from_file: failed to load model"},
       EngineFailure::outOfMemory},
      {"oom text", std::nullopt, {"terminate called: Out of memory"}, EngineFailure::outOfMemory},
      {"abort, empty log", 134, {}, EngineFailure::outOfMemory},
      {"abort beats port", 134, {"error: address already in use"}, EngineFailure::outOfMemory},
      {"port",
       1,
       {"main: HTTP server is listening, hostname: 127.0.0.1, port: 8080",
        "couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8080"},
       EngineFailure::portInUse},
      {"port, no exit code", std::nullopt, {"server: failed to bind 127.0.0.1:51234"}, EngineFailure::portInUse},
      {"magic", 1, {"gguf_init_from_file: invalid magic characters 'PK\\x03\\x04'"}, EngineFailure::badModelFile},
      {"bounds",
       1,
       {"llama_model_load: error loading model: tensor data is not within the file bounds"},
       EngineFailure::badModelFile},
      {"helper folder", 1, {"error: model directory not found: /models/x"}, EngineFailure::badModelFile},
      {"helper weights", 1, {"error: Missing weights for layers.3.mlp"}, EngineFailure::badModelFile},
      {"segfault", 139, {"Segmentation fault"}, EngineFailure::unknown},
      {"silent timeout", std::nullopt, {}, EngineFailure::unknown},
      {"phrase split over lines", 1, {"out of", "memory"}, EngineFailure::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineLogClassifier::classify(c.exitCode, c.log), c.expected) << c.name;
}

TEST(EngineLogClassifier, EachFailureMapsToOneUserFacingError) {
  const std::vector<std::pair<EngineFailure, Case>> table = {
      {EngineFailure::outOfMemory, Case::modelNeedsMoreMemory},
      {EngineFailure::unsupportedArchitecture, Case::modelNeedsNewerEngine},
      {EngineFailure::badModelFile, Case::modelFileDamaged},
      {EngineFailure::portInUse, Case::engineFailedToStart},
      {EngineFailure::unknown, Case::engineCrashed},
  };
  // Only the kind is compared. Two failures change character here: portInUse is shown as a failed
  // start, and unknown as a crash.
  for (auto [failure, expected] : table) EXPECT_EQ(userFacingError(failure).kind(), expected);
}

TEST(EngineLogClassifier, NamesAnEnginesRefusalOfARequest) {
  using E = EngineClientError;
  // A bare status has no message to search, so 400 by itself names no refusal.
  EXPECT_EQ(EngineLogClassifier::userFacingError(E::http(400)), std::nullopt);
  EXPECT_EQ(EngineLogClassifier::userFacingError(E::http(400, "image input is not supported by this model")),
            UserFacingError(Case::modelCantSeeImages));
  EXPECT_EQ(EngineLogClassifier::userFacingError(E::server("Multimodal input not supported")),
            UserFacingError(Case::modelCantSeeImages));
  // The engine's message travels inside the error with its capitals intact, although the matching
  // row ignores case.
  EXPECT_EQ(EngineLogClassifier::userFacingError(E::server("Grammar error: unexpected token")),
            UserFacingError::invalidJSONSchema("Grammar error: unexpected token"));
  EXPECT_EQ(EngineLogClassifier::userFacingError(E::http(400, "invalid json_schema")),
            UserFacingError::invalidJSONSchema("invalid json_schema"));
  EXPECT_EQ(EngineLogClassifier::userFacingError(
                E::http(400, "the request exceeds the available context size, try increasing it")),
            UserFacingError(Case::attachmentTooLong));
  EXPECT_EQ(EngineLogClassifier::userFacingError(E::server("does not support images; grammar ignored")),
            UserFacingError(Case::modelCantSeeImages));  // the image row comes first
  EXPECT_EQ(EngineLogClassifier::userFacingError(E::http(500, "internal error")), std::nullopt);
  // This text contains both the grammar and the context size wording, yet gives nullopt: the kind
  // of client error is considered as well as its words, and a malformed chunk is not a refusal.
  EXPECT_EQ(EngineLogClassifier::userFacingError(E::malformedChunk("grammar context size")), std::nullopt);
}

}  // namespace
}  // namespace EngineKit
