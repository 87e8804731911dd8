// Every source of an error, turned into what the user reads and the button
// offered with it; and the wording of the notice for a model that cannot chat.
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <CatalogKit/CatalogueStore.hpp>
#include <CatalogKit/HFError.hpp>
#include <EngineKit/EngineClientError.hpp>
#include <EngineKit/EngineEvent.hpp>
#include <StorageKit/GGUFReader.hpp>
#include <StorageKit/ModelsRootMover.hpp>
#include <http/Client.hpp>

#include <Orvane/state/ModelNotices.hpp>
#include <Orvane/state/UserFacingErrors.hpp>

namespace {

using OrvaneCore::UserFacingError;
using UFCase = UserFacingError::Case;

// One error and the three things it must lead to: the mapped value, the full text and the button.
// Checking the text apart from the value catches a change of wording that comparing errors alone
// could miss.
struct ErrorSourceRow {
  // Names the row in failure output, as the rows share one loop.
  std::string source;
  // A shared handle to the exception, which lets errors of unrelated types sit in one table and
  // lets rows be copied into the vector.
  std::exception_ptr error;
  UserFacingError expected;
  std::string message;
  std::string button;
};

// Wraps an error as if it had been thrown and caught. The object is stored with the type the
// caller passes, so a mapping that goes by type sees the concrete error and not a base class.
template <class E>
std::exception_ptr thrownError(E e) {
  return std::make_exception_ptr(std::move(e));
}

// Deliberately not derived from std::exception, so it has no `what()` to take a message from.
struct UnknownKind {};

}  // namespace

// Feeds one error per row through `userFacingError` and compares value, text and button. The rows
// are grouped by the part of the program that throws, and several causes may share one result:
// both offline errors, for instance, end in the same message with "Retry". A new kind of error
// needs a row of its own here, since the loop tests nothing beyond the table.
TEST(UserFacingErrors, EverySourceGivesTheMessageAndButtonTheUserSees) {
  // `UserFacingError::unknown` puts this before its text, so rows with that result spell out
  // prefix and detail separately.
  const std::string unknownPrefix = "Something went wrong: ";
  // Some details are dropped on purpose and some kept. An engine load error loses its log lines
  // but keeps the error it holds, and a Hugging Face server error loses its status 502. Paths in
  // move errors shrink to the last component, so "/a/b/model.gguf" shows as "model.gguf". Disk
  // sizes use decimal units: 5'000'000'000 reads "5.0 GB" and 200'000'000 reads "200 MB". An
  // engine HTTP error shows its own message if it has one, and otherwise the status. For transport
  // errors the system error decides: two rows share code 7, yet ECONNREFUSED means a lost engine
  // and ENETUNREACH stays unknown.
  const std::vector<ErrorSourceRow> rows = {
      {"user-facing passes through", thrownError(UserFacingError::modelMissing("gone")),
       UserFacingError::modelMissing("gone"), "This model's files can't be found: gone", "Re-download"},
      {"engine load error drops the log",
       thrownError(EngineKit::EngineLoadError::failed(UFCase::engineCrashed, {"segfault at 0x0"})),
       UserFacingError(UFCase::engineCrashed), UserFacingError(UFCase::engineCrashed).message(), "Reload Model"},
      {"engine load error holding unknown is not mapped again",
       thrownError(EngineKit::EngineLoadError(UserFacingError::unknown("inner"), {"line"})),
       UserFacingError::unknown("inner"), unknownPrefix + "inner", "Get Help"},
      {"hf access required", thrownError(CatalogKit::HFError::accessRequired("meta/llama")),
       UserFacingError::huggingFaceAccessRequired("meta/llama"),
       "meta/llama needs you to accept its licence on Hugging Face and add a Hugging Face token in Settings.",
       "Open Hugging Face"},
      {"hf not found", thrownError(CatalogKit::HFError::notFound("a/b")),
       UserFacingError::huggingFaceError("a/b was not found on Hugging Face."),
       "Hugging Face said: a/b was not found on Hugging Face.", "Hugging Face Settings"},
      {"hf server drops the status", thrownError(CatalogKit::HFError::server(502, "bad gateway")),
       UserFacingError::huggingFaceError("bad gateway"), "Hugging Face said: bad gateway", "Hugging Face Settings"},
      {"hf undecodable", thrownError(CatalogKit::HFError::undecodable("no json")),
       UserFacingError::huggingFaceError("Unexpected response from Hugging Face: no json"),
       "Hugging Face said: Unexpected response from Hugging Face: no json", "Hugging Face Settings"},
      {"hf transport", thrownError(CatalogKit::HFError::transport("reset")), UserFacingError::huggingFaceError("reset"),
       "Hugging Face said: reset", "Hugging Face Settings"},
      {"hf offline", thrownError(CatalogKit::HFError::offline()), UserFacingError(UFCase::offline),
       "You're offline. Connect to the internet to download models.", "Retry"},
      {"catalogue http", thrownError(CatalogKit::CatalogueError::http(1503)),
       UserFacingError::unknown("The model catalogue couldn't be updated (HTTP 1503)."),
       unknownPrefix + "The model catalogue couldn't be updated (HTTP 1503).", "Get Help"},
      {"catalogue invalid", thrownError(CatalogKit::CatalogueError::invalid({"x"})),
       UserFacingError(UFCase::catalogueInvalid),
       "The model list couldn't be updated, so Orvane is using the last good copy.", "Retry"},
      {"catalogue undecodable", thrownError(CatalogKit::CatalogueError::undecodable("x")),
       UserFacingError(UFCase::catalogueInvalid),
       "The model list couldn't be updated, so Orvane is using the last good copy.", "Retry"},
      {"catalogue transport", thrownError(CatalogKit::CatalogueError::transport("refused")),
       UserFacingError::unknown("The model catalogue couldn't be updated: refused"),
       unknownPrefix + "The model catalogue couldn't be updated: refused", "Get Help"},
      {"catalogue offline", thrownError(CatalogKit::CatalogueError::offline()), UserFacingError(UFCase::offline),
       "You're offline. Connect to the internet to download models.", "Retry"},
      {"move: not enough space",
       thrownError(StorageKit::ModelsRootMoveError::notEnoughSpace(5'000'000'000, 200'000'000)),
       UserFacingError::notEnoughDiskSpace(5'000'000'000, 200'000'000),
       "Not enough free disk space: this needs about 5.0 GB and 200 MB is free.", "Open Storage"},
      {"move: verification failed", thrownError(StorageKit::ModelsRootMoveError::verificationFailed("/a/b/model.gguf")),
       UserFacingError::unknown("A copied file didn\u2019t match the original (model.gguf). Nothing was changed."),
       unknownPrefix + "A copied file didn\u2019t match the original (model.gguf). Nothing was changed.", "Get Help"},
      {"move: copy failed names the last component",
       thrownError(StorageKit::ModelsRootMoveError::copyFailed("/deep/inside/folder/w.bin", "disk full")),
       UserFacingError::unknown("Couldn\u2019t copy w.bin: disk full. Nothing was changed."),
       unknownPrefix + "Couldn\u2019t copy w.bin: disk full. Nothing was changed.", "Get Help"},
      {"move: same location", thrownError(StorageKit::ModelsRootMoveError::sameLocation()),
       UserFacingError::unknown("That\u2019s already the models folder."),
       unknownPrefix + "That\u2019s already the models folder.", "Get Help"},
      {"move: inside source", thrownError(StorageKit::ModelsRootMoveError::destinationInsideSource()),
       UserFacingError::unknown("Choose a folder outside the current models folder."),
       unknownPrefix + "Choose a folder outside the current models folder.", "Get Help"},
      {"move: not empty", thrownError(StorageKit::ModelsRootMoveError::destinationNotEmpty()),
       UserFacingError::unknown("Choose an empty folder for your models."),
       unknownPrefix + "Choose an empty folder for your models.", "Get Help"},
      {"gguf unsupported version", thrownError(StorageKit::GGUFError::unsupportedVersion(99)),
       UserFacingError(UFCase::modelNeedsNewerEngine), "This model needs a newer engine. Check for engine updates.",
       "Check for Updates"},
      {"gguf invalid value type", thrownError(StorageKit::GGUFError::invalidValueType(77)),
       UserFacingError(UFCase::modelFileDamaged), "The model file looks damaged. Re-download it.", "Re-download"},
      {"gguf implausible length", thrownError(StorageKit::GGUFError::implausibleLength(1ULL << 60)),
       UserFacingError(UFCase::modelFileDamaged), "The model file looks damaged. Re-download it.", "Re-download"},
      {"gguf truncated", thrownError(StorageKit::GGUFError::truncated()), UserFacingError(UFCase::modelFileDamaged),
       "The model file looks damaged. Re-download it.", "Re-download"},
      {"gguf unreadable", thrownError(StorageKit::GGUFError::unreadable("permission denied")),
       UserFacingError::modelFileUnreadable("permission denied"),
       "This file can't be used as a model: permission denied", "Choose Another File"},
      {"gguf not gguf", thrownError(StorageKit::GGUFError::notGGUF()),
       UserFacingError::modelFileUnreadable("it isn't a GGUF model file."),
       "This file can't be used as a model: it isn't a GGUF model file.", "Choose Another File"},
      {"engine http with message", thrownError(EngineKit::EngineClientError::http(500, std::string("model busy"))),
       UserFacingError::unknown("model busy"), unknownPrefix + "model busy", "Get Help"},
      {"engine http without message", thrownError(EngineKit::EngineClientError::http(503)),
       UserFacingError::unknown("The engine returned HTTP 503."), unknownPrefix + "The engine returned HTTP 503.",
       "Get Help"},
      {"engine server", thrownError(EngineKit::EngineClientError::server("slot unavailable")),
       UserFacingError::unknown("slot unavailable"), unknownPrefix + "slot unavailable", "Get Help"},
      {"engine malformed chunk", thrownError(EngineKit::EngineClientError::malformedChunk("{oops")),
       UserFacingError(UFCase::engineUnreachable), "Lost contact with the AI engine. Try loading the model again.",
       "Reload Model"},
      {"transport: cannot connect",
       thrownError(http::ClientError(http::ClientError::Kind::Transport, "refused", 7, ECONNREFUSED)),
       UserFacingError(UFCase::engineUnreachable), "Lost contact with the AI engine. Try loading the model again.",
       "Reload Model"},
      {"transport: connection lost",
       thrownError(http::ClientError(http::ClientError::Kind::Transport, "recv failure", 56, ECONNRESET)),
       UserFacingError(UFCase::engineUnreachable), "Lost contact with the AI engine. Try loading the model again.",
       "Reload Model"},
      {"transport: timed out", thrownError(http::ClientError(http::ClientError::Kind::Timeout, "timed out")),
       UserFacingError(UFCase::engineUnreachable), "Lost contact with the AI engine. Try loading the model again.",
       "Reload Model"},
      {"transport: no network is not one of the three",
       thrownError(http::ClientError(http::ClientError::Kind::Transport, "network unreachable", 7, ENETUNREACH)),
       UserFacingError::unknown("network unreachable"), unknownPrefix + "network unreachable", "Get Help"},
      {"anything else keeps its description", thrownError(std::runtime_error("  raw text ")),
       UserFacingError::unknown("  raw text "), unknownPrefix + "  raw text ", "Get Help"},
  };
  for (const auto& row : rows) {
    // Adds the row's name to failures inside this pass of the loop; it goes out of scope before
    // the next row.
    SCOPED_TRACE(row.source);
    // The mapping gets the bare pointer and no hint of where the error came from, so the
    // exception's type and contents have to be enough.
    const UserFacingError result = Orvane::userFacingError(row.error);
    // Compares the kind together with the details it carries, such as the repository name or the
    // two disk sizes.
    EXPECT_EQ(result, row.expected);
    // For the row with the dropped log, the expected text is taken from the error itself, so that
    // row fixes the mapping and not the wording.
    EXPECT_EQ(result.message(), row.message);
    // Converted to a string so that it compares with the table's own type. The button follows from
    // the mapped error, not from the source: rows ending in `unknown` offer "Get Help" whether
    // they began in a file move or in the engine.
    EXPECT_EQ(std::string(result.recoveryTitle()), row.button);
  }
  // A thrown value that is no exception still yields an error to show.
  const auto other = Orvane::userFacingError(thrownError(UnknownKind{}));
  // Just the kind and the presence of some text are fixed here; the wording is left open, as the
  // thrown value has nothing to quote.
  EXPECT_EQ(other.kind(), UFCase::unknown);
  EXPECT_FALSE(other.message().empty());
}

// The flag picks one of two texts, and the model's name is put in front unchanged. The texts
// differ in the kind of model named and in what it stays loaded for; the advice to pick a chat
// model is the same in both.
TEST(ModelNotices, WordingFollowsTheRerankingFlagAlone) {
  // False gives the embedding text, which names document search as well as the endpoint.
  EXPECT_EQ(Orvane::nonChatModelNoticeText("Nomic Embed", false),
            "Nomic Embed is an embedding model and can't chat; it stays loaded for document search and "
            "/v1/embeddings. Pick a chat model from the toolbar to start chatting.");
  // True gives the reranking text, which names just the rerank endpoint. The literals are compared
  // whole, so a change of wording or spacing in the notice has to be made here too.
  EXPECT_EQ(Orvane::nonChatModelNoticeText("BGE Reranker", true),
            "BGE Reranker is a reranking model and can't chat; it stays loaded for /v1/rerank. Pick a chat model "
            "from the toolbar to start chatting.");
}
