// A chat store with document attachments whose extracted text the test
// chooses, and an embedder that answers from a script and records its calls.
#pragma once

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ChatKit/store/ChatStore.hpp>
#include <sys/FileUtil.hpp>
#include <ChatKit/retrieval/DocumentEmbedder.hpp>

#include "../ChatStoreHarness.hpp"

namespace ChatKitTests {

using RetrievalVectors = std::vector<std::vector<float>>;

// Makes the parent folders first, since an ofstream opens no file in a folder that does not exist.
// The temporary stream closes at the end of its statement, so the bytes are in the file on return.
inline void writeRetrievalFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Shared by a test and the embedder it hands out, so the test can change the answer between two
// runs. The mutex guards the recorded calls, not the answer; set the answer before indexing
// starts.
struct EmbeddingScript {
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
  // Answers a batch; by default one vector (the input's length, 1, 0.5) per input.
  std::function<RetrievalVectors(const std::vector<std::string>&)> answer = [](const std::vector<std::string>& in) {
    RetrievalVectors out;
    // "hello" becomes {5, 1, 0.5}. The dimension is 3 for any input, so separate batches agree
    // with one another.
    for (const auto& text : in) out.push_back({static_cast<float>(text.size()), 1.0f, 0.5f});
    return out;
  };
  std::size_t callCount() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// Both parameters are taken by value because a coroutine keeps copies of those in its frame;
// references could dangle once the caller's expression has ended.
inline conc::Task<RetrievalVectors> scriptedEmbedding(std::shared_ptr<EmbeddingScript> script,
                                                      std::vector<std::string> inputs) {
  {
    std::lock_guard lock(script->mutex);
    script->calls.push_back(inputs);
  }
  // Runs after the lock is released, so an answer that blocks does not hold up callCount(), and
  // one that throws has already been recorded as a call.
  co_return script->answer(inputs);
}

inline ChatKit::DocumentEmbedder scriptedEmbedder(const std::shared_ptr<EmbeddingScript>& script,
                                                  std::string modelID = "test-embed") {
  // Must come before the return statement, which moves modelID away.
  auto [documentPrefix, queryPrefix] = ChatKit::DocumentEmbedder::prefixes(modelID);
  return ChatKit::DocumentEmbedder(
      std::move(modelID), documentPrefix, queryPrefix,
      [script](std::vector<std::string> inputs) { return scriptedEmbedding(script, std::move(inputs)); });
}

// A saved or private thread of a store on a real database file.
struct RetrievalStore {
  // Has to stay declared before the thread: members are initialised in declaration order, and the
  // thread is created through this harness.
  StoreHarness h;
  ChatKit::ChatThread thread;

  explicit RetrievalStore(bool isPrivate = false)
      : thread(h->createThread(isPrivate, std::nullopt, std::nullopt, "Docs")) {}

  bool isPrivate() const { return h.inMemory(thread.id); }
  std::filesystem::path root() const { return h.store->files().root(isPrivate()); }

  // A document record with `text` as its extracted text ("<name>.txt").
  ChatKit::StoredAttachment addDocument(const std::string& filename, const std::string& text) {
    // The size of 3 is that of the bytes "raw" written below. Both paths are relative to root()
    // and start with the thread's id.
    ChatKit::StoredAttachment a{ChatKit::UUID::random(),
                                thread.id,
                                ChatKit::StoredAttachment::Kind::document,
                                filename,
                                "text/plain",
                                3,
                                thread.id.uuidString() + "/" + filename,
                                std::nullopt};
    // Named after the attachment's id, so two documents with the same filename keep separate
    // texts.
    a.extractedTextPath = thread.id.uuidString() + "/" + a.id.uuidString() + ".txt";
    writeRetrievalFile(root() / a.path, "raw");
    writeRetrievalFile(root() / *a.extractedTextPath, text);
    // The record goes to the backend that holds the thread. Both branches are cast to the base
    // class because the conditional operator needs one common type.
    ChatKit::ChatStoreBackend& backend = isPrivate() ? static_cast<ChatKit::ChatStoreBackend&>(*h.ephemeral)
                                                     : static_cast<ChatKit::ChatStoreBackend&>(*h.persistent);
    backend.addAttachment(a);
    return a;
  }
};

}  // namespace ChatKitTests
