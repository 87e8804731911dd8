// The document context of a message and the passage vectors behind it. The
// store's lock is held while files are read and written, and released while
// an embedding request runs, so other operations go on meanwhile.
#include <ChatKit/store/ChatStore.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <sys/FileUtil.hpp>

#include <ChatKit/retrieval/DocumentFraming.hpp>
#include <ChatKit/retrieval/ChunkIndex.hpp>
#include <ChatKit/retrieval/DocumentRetriever.hpp>
#include <ChatKit/retrieval/TextChunk.hpp>

namespace ChatKit {

namespace TU = OrvaneCore::TextUnits;

namespace {

using Vectors = std::vector<std::vector<float>>;

// Both indexing and retrieval cut text through here. Vectors are stored in passage order, so the
// cut must come out the same each time for vector i to belong to passage i.
std::vector<TextChunk> standardChunks(std::string_view text) {
  return TextChunker::chunks(text, TextChunker::standardTarget, TextChunker::standardOverlap);
}

// Where embedding requests run while a store operation waits for them. Not
// the shared pool: the waiting caller may itself be a job of that pool, and
// callers enough to fill it would leave no thread for the requests.
conc::Executor& embeddingPool() {
  // Created on first use and shared by all later calls; C++ makes this initialization safe when
  // several threads arrive together.
  static conc::ThreadPool pool(4);
  return pool;
}

// Runs the embedding request to its end; the caller holds no lock of the
// store meanwhile.
Vectors embedNow(const DocumentEmbedder& embedder, std::vector<std::string> inputs) {
  // In documentContext this throw is caught and the ranking goes on without a query vector; from
  // indexAttachment it reaches the caller.
  if (!embedder.embed) throw std::logic_error("the embedder has no embedding request");
  return conc::spawn(embeddingPool(), embedder.embed(std::move(inputs))).get();
}

// The vector file when it exists and decodes; nothing on any failure.
std::optional<ChunkIndex> readIndex(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  // An unreadable or undecodable file counts as a missing one, so retrieval does without its
  // vectors and indexAttachment builds it again.
  try {
    auto bytes = sys::readFileIfExists(*file);
    if (!bytes) return std::nullopt;
    return ChunkIndex::decode(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The text embedded for a passage: with prefix "doc: ", source "a.txt" and text "Hello" it is
// "doc: File: a.txt", a line break, then "Hello". The passage itself stays unchanged for excerpts.
std::string passageInput(const DocumentEmbedder& embedder, const TextChunk& chunk) {
  std::string input = embedder.documentPrefix;
  if (chunk.source) input += "File: " + *chunk.source + "\n";
  return input + chunk.text;
}

}  // namespace

// Gives the documents whole when they fit the budget, otherwise the excerpts that rank best for
// the question, with one citation per excerpt. It takes the store's lock itself, and only while
// vector files are read.
DocumentContext ChatStore::documentContext(const std::vector<DocumentText>& documents, const std::string& fallback,
                                           bool isPrivate, const std::optional<RetrievalContext>& retrieval) {
  if (documents.empty()) return {};
  std::int64_t total = 0;
  for (const auto& [attachment, text] : documents) total += static_cast<std::int64_t>(TU::characters(text).size());
  // A question that is set but empty still wins over the fallback.
  const std::string question = retrieval && retrieval->question ? *retrieval->question : fallback;

  // Texts of 3000 and 2000 characters go in whole with a budget of 5000, but are cut to excerpts
  // with 4999. Without retrieval settings there is no limit.
  if (!retrieval || retrieval->budgetCharacters >= total) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [attachment, text] : documents) pairs.emplace_back(attachment.filename, text);
    return {std::string(TU::trimmed(DocumentFraming::frame(pairs, ""))), {}};
  }

  // May be null; then no vector file is read and no request is made.
  const DocumentEmbedder* embedder = retrieval->embedder.get();
  std::vector<DocumentRetriever::Document> prepared;
  bool anyVectors = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [attachment, text] : documents) {
      DocumentRetriever::Document d{attachment.id.uuidString(), attachment.filename, standardChunks(text),
                                    std::nullopt};
      if (embedder) {
        auto index = readIndex(files_.vectorFileURL(attachment, isPrivate));
        // Vectors made by another model, or for another number of passages, are left out. Only
        // this document goes without; the others keep theirs.
        if (index && index->isFresh(embedder->modelID, d.chunks.size())) {
          d.vectors = std::move(index->vectors);
          anyVectors = true;
        }
      }
      prepared.push_back(std::move(d));
    }
  }

  std::optional<std::vector<float>> queryVector;
  // The question is embedded only if at least one document has vectors to compare it with, which
  // saves a pointless request.
  if (embedder && anyVectors && !question.empty()) {
    try {
      auto vectors = embedNow(*embedder, {embedder->queryPrefix + question});
      if (!vectors.empty()) queryVector = std::move(vectors.front());
    } catch (const std::exception&) {
      // The ranking stays lexical.
    }
  }

  auto excerpts = DocumentRetriever::retrieve(question, prepared, queryVector, retrieval->budgetCharacters);
  std::vector<std::pair<std::string, std::string>> listed;
  // Every document is listed, including those from which no excerpt was chosen.
  for (const auto& d : prepared) listed.emplace_back(d.key, d.name);
  DocumentContext out;
  out.text = std::string(DocumentRetriever::preamble) + "\n\n" + DocumentRetriever::frame(excerpts, listed);
  for (const auto& e : excerpts) {
    // Excerpts carry only the document's key, so the file name is looked up here; it stays empty
    // if no key matches.
    std::string name;
    for (const auto& d : prepared)
      if (d.key == e.document) {
        name = d.name;
        break;
      }
    out.citations.push_back(MessagePart::Citation{std::move(name), e.source, DocumentRetriever::snippet(e.text, 400)});
  }
  return out;
}

std::optional<std::filesystem::path> ChatStore::vectorFileURL(const StoredAttachment& attachment,
                                                              bool isPrivate) const {
  return files_.vectorFileURL(attachment, isPrivate);
}

// Extracts and cuts the text again to learn how many passages the vector file must cover. Text
// that can't be extracted gives false, whereas indexAttachment lets that error through.
bool ChatStore::hasFreshVectors(const StoredAttachment& attachment, const std::string& modelID) {
  std::lock_guard lock(mutex_);
  const bool isPrivate = isInMemory(attachment.threadID);
  std::size_t passages = 0;
  try {
    passages = standardChunks(files_.extractedText(attachment, isPrivate)).size();
  } catch (const std::exception&) {
    return false;
  }
  auto index = readIndex(files_.vectorFileURL(attachment, isPrivate));
  return index && index->isFresh(modelID, passages);
}

// Works in three steps: check and cut under the lock, embed in batches without it, write under it
// again. The file is written only after the last batch, so cancellation or a failed request leaves
// an earlier file as it was.
void ChatStore::indexAttachment(const StoredAttachment& attachment, const DocumentEmbedder& embedder,
                                const IndexProgress& progress, const conc::CancellationToken& cancel) {
  using OrvaneCore::UserFacingError;
  if (attachment.kind == StoredAttachment::Kind::image) return;
  std::filesystem::path file;
  std::vector<TextChunk> chunks;
  {
    std::lock_guard lock(mutex_);
    const bool isPrivate = isInMemory(attachment.threadID);
    auto location = files_.vectorFileURL(attachment, isPrivate);
    if (!location) return;
    // The path and passages are copied out so that the batches below need nothing guarded by the
    // lock.
    file = *location;
    chunks = standardChunks(files_.extractedText(attachment, isPrivate));
    auto existing = readIndex(file);
    if (existing && existing->isFresh(embedder.modelID, chunks.size())) return;
  }

  ChunkIndex index{embedder.modelID,
                   static_cast<std::int64_t>(TextChunker::standardTarget),
                   static_cast<std::int64_t>(TextChunker::standardOverlap),
                   {}};
  index.vectors.reserve(chunks.size());
  const auto total = static_cast<std::int64_t>(chunks.size());
  // If the batch size were 32, 70 passages would go as 0 to 31, 32 to 63 and 64 to 69. With no
  // passages the loop is skipped and an index without vectors is written.
  for (std::size_t start = 0; start < chunks.size(); start += embeddingBatchSize) {
    // Checked between batches; a request already running is waited for.
    cancel.throwIfCancelled();
    const std::size_t end = std::min(chunks.size(), start + embeddingBatchSize);
    std::vector<std::string> inputs;
    for (std::size_t i = start; i < end; ++i) inputs.push_back(passageInput(embedder, chunks[i]));
    Vectors vectors = embedNow(embedder, std::move(inputs));
    // This must come before the use of front() below: a batch has at least one input, so a
    // matching count means the answer isn't empty.
    if (vectors.size() != end - start) throw UserFacingError(UserFacingError::Case::documentHasNoText);
    // One file holds vectors of one length: an answer of empty or unequal
    // vectors could not be stored and is as useless as a miscounted one.
    const std::size_t dimension = index.vectors.empty() ? vectors.front().size() : index.vectors.front().size();
    for (const auto& v : vectors)
      if (v.empty() || v.size() != dimension) throw UserFacingError(UserFacingError::Case::documentHasNoText);
    for (auto& v : vectors) index.vectors.push_back(std::move(v));
    if (progress) {
      // The callback runs with the lock held, so it should be brief: other store operations wait
      // for it.
      std::lock_guard lock(mutex_);
      progress(static_cast<std::int64_t>(index.vectors.size()), total);
    }
  }

  std::lock_guard lock(mutex_);
  sys::writeFileAtomically(file, index.encoded());
}

}  // namespace ChatKit
