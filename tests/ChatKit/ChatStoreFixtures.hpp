// Shared helpers of the chat store tests: record builders, the two backends
// behind one factory, and the table of the ways the backends differ.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>

#include "ChatFixtures.hpp"
#include "RecordFixtures.hpp"

namespace ChatKitTests {

inline ChatKit::ChatThread makeThread(const ChatKit::UUID& id, std::string title = "Thread", double updated = 100,
                                      std::optional<ChatKit::UUID> projectID = std::nullopt) {
  ChatKit::ChatThread t(id, std::move(title), at(10), at(updated));
  t.projectID = projectID;
  return t;
}

inline ChatKit::StoredMessage makeMessage(const ChatKit::UUID& threadID, std::string content, double created = 200,
                                          EngineKit::ChatRole role = EngineKit::ChatRole::user) {
  return ChatKit::StoredMessage(ChatKit::UUID::random(), threadID, 999, role, std::move(content), std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                at(created));
}

inline ChatKit::StoredProject makeProject(const ChatKit::UUID& id, std::string root, double updated = 100) {
  return ChatKit::StoredProject(id, std::nullopt, std::move(root), at(10), at(updated));
}

inline ChatKit::StoredAgentSession makeSession(const ChatKit::UUID& threadID, double created,
                                               std::string permissionMode = "ask") {
  return ChatKit::StoredAgentSession{
      ChatKit::UUID::random(), threadID, "/code/app", std::move(permissionMode), at(created), {}, {}, {}, {}};
}

inline ChatKit::StoredCheckpoint makeCheckpoint(const ChatKit::UUID& sessionID, std::int64_t seq,
                                                std::string label = "") {
  return ChatKit::StoredCheckpoint{ChatKit::UUID::random(), sessionID, seq, 0, label, 10, at(50), "/cp/" + label};
}

inline ChatKit::StoredAttachment makeAttachment(const ChatKit::UUID& threadID, std::string filename) {
  return ChatKit::StoredAttachment{ChatKit::UUID::random(),
                                   threadID,
                                   ChatKit::StoredAttachment::Kind::document,
                                   filename,
                                   "text/plain",
                                   3,
                                   threadID.uuidString() + "/" + filename,
                                   std::nullopt};
}

// Every behaviour in which the two backends knowingly differ. The contract
// tests run on both and read their expectations from this table.
struct BackendDifferences {
  bool keepsPrivateFlag;            // insertThread and startSession store isPrivate as given
  bool reachesArchivedByID;         // message operations by id find archived messages
  bool setPartsThrowsForUnknownID;  // else an unknown id is ignored
  bool missingUpdateIsStoreError;   // updateThread/updateProject: ChatStoreError, else sql::RecordNotFound
  bool missingSessionUpdateThrows;  // updateSession of a session not stored
  bool checksWithStoreError;        // addAttachment/addSession: ChatStoreError, else the database's key error
  bool checkpointNeedsSession;      // addCheckpoint of an unknown session fails
  bool enforcesUniqueness;          // ids, project roots, (session, seq)
  bool moveCountsMovedMessage;      // moving the highest message gives it a new, higher seq
  bool sessionsByCreatedAt;         // else in the order added
  bool searchCoversPrivateThreads;
  bool searchMatchesInsideWords;  // substring test, else word prefixes
  bool searchesPunctuation;       // a query of punctuation alone can hit
  bool rootPathsAsUnicode;        // canonically equivalent root paths are equal
};

inline constexpr BackendDifferences persistentBehaviour{
    .keepsPrivateFlag = false,
    .reachesArchivedByID = true,
    .setPartsThrowsForUnknownID = false,
    .missingUpdateIsStoreError = false,
    .missingSessionUpdateThrows = true,
    .checksWithStoreError = false,
    .checkpointNeedsSession = true,
    .enforcesUniqueness = true,
    .moveCountsMovedMessage = true,
    .sessionsByCreatedAt = true,
    .searchCoversPrivateThreads = false,
    .searchMatchesInsideWords = false,
    .searchesPunctuation = false,
    .rootPathsAsUnicode = false,
};

inline constexpr BackendDifferences ephemeralBehaviour{
    .keepsPrivateFlag = true,
    .reachesArchivedByID = false,
    .setPartsThrowsForUnknownID = true,
    .missingUpdateIsStoreError = true,
    .missingSessionUpdateThrows = false,
    .checksWithStoreError = true,
    .checkpointNeedsSession = false,
    .enforcesUniqueness = false,
    .moveCountsMovedMessage = false,
    .sessionsByCreatedAt = false,
    .searchCoversPrivateThreads = true,
    .searchMatchesInsideWords = true,
    .searchesPunctuation = true,
    .rootPathsAsUnicode = true,
};

// A persistent store over a fresh migrated database file (so that reads run
// on the pool's own snapshot connections).
struct PersistentBackend {
  static constexpr const BackendDifferences& differs = persistentBehaviour;
  TempDir dir;
  sql::Database db = ChatKit::ChatMigrations::openDatabase(dir.path / "orvane.sqlite");
  ChatKit::PersistentChatStore store{db};
};

struct EphemeralBackend {
  static constexpr const BackendDifferences& differs = ephemeralBehaviour;
  ChatKit::EphemeralChatStore store;
};

}  // namespace ChatKitTests
