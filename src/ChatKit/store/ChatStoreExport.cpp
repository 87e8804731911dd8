// The chat store's engine form of stored messages, the search of saved chats,
// the exports of a thread and the import of chats.
#include <ChatKit/store/ChatStore.hpp>

#include <textcoding/AsciiText.hpp>

#include <ChatKit/export/ChatHTML.hpp>

#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace ChatKit {
namespace fs = std::filesystem;

namespace {

// An empty file gives an empty vector, while a file that cannot be opened gives nullopt, which the
// callers take as a picture to leave out.
std::optional<std::vector<std::uint8_t>> readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first iterator make this a variable; without them the line
  // would declare a function.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The extension without its dot.
std::string extensionOf(const fs::path& file) {
  // The case is kept: "pic.PNG" gives "PNG", and a name without an extension gives an empty
  // string.
  std::string ext = file.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// The picture's type by its file's extension, whatever MIME type was recorded.
std::string imageMIME(const fs::path& file) {
  static const std::unordered_map<std::string, std::string> types{
      {"png", "image/png"}, {"gif", "image/gif"}, {"webp", "image/webp"}, {"heic", "image/heic"}};
  // Lowercased first, so "pic.PNG" is looked up as "png" and gives image/png. A missing extension,
  // or one outside the table, falls back to image/jpeg.
  auto it = types.find(textcoding::asciiLowercased(extensionOf(file)));
  return it == types.end() ? "image/jpeg" : it->second;
}

// Writes to a temporary file beside the destination, then renames it over the
// destination, so that a failed export leaves the earlier file as it was.
void writeAtomically(const fs::path& destination, const std::vector<std::uint8_t>& bytes) {
  fs::path folder = destination.parent_path();
  // The temporary file sits in the destination's own folder because a rename cannot cross file
  // systems, and the random UUID keeps two exports to the same place apart. "Trip.md" is first
  // written as ".Trip.md.", the UUID and ".tmp".
  fs::path temporary = folder / ("." + destination.filename().string() + "." + UUID::random().uuidString() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out)
      throw fs::filesystem_error("cannot create the export file", temporary, std::make_error_code(std::errc::io_error));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so the stream is checked after it: a full disk may not
    // show up before this point.
    out.close();
    if (!out) {
      std::error_code ignored;
      // The error_code form keeps a failed cleanup from replacing the error that is about to be
      // thrown.
      fs::remove(temporary, ignored);
      throw fs::filesystem_error("cannot write the export file", temporary, std::make_error_code(std::errc::io_error));
    }
  }
  std::error_code error;
  fs::rename(temporary, destination, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("cannot replace the export file", destination, error);
  }
}

}  // namespace

// Works in two stages: under the lock it gathers the document texts and pictures, and after
// letting go it adds the document context. A reference without a record, or whose file cannot be
// had, is passed over, so the message still goes out with what is left.
ChatStore::EngineMessage ChatStore::engineMessage(const StoredMessage& message,
                                                  const std::optional<RetrievalContext>& retrieval) {
  std::vector<MessagePart::AttachmentRef> refs = message.attachmentRefs();
  if (refs.empty()) return {message.chatMessage(), {}};

  std::vector<DocumentText> documents;
  std::vector<EngineKit::ChatContentPart> pictures;
  bool isPrivate = false;
  {
    std::lock_guard lock(mutex_);
    isPrivate = isInMemory(message.threadID);
    std::unordered_map<UUID, StoredAttachment> records;
    // A lookup by id, so that the loop below follows the order of the references in the message
    // and not that of the backend.
    for (auto& a : threadBackend(message.threadID).attachments(message.threadID)) records.try_emplace(a.id, a);
    for (const auto& ref : refs) {
      auto found = records.find(ref.id);
      if (found == records.end()) continue;
      const StoredAttachment& record = found->second;
      if (record.kind == StoredAttachment::Kind::document) {
        if (!record.extractedTextPath) continue;
        try {
          documents.emplace_back(record, files_.extractedText(record, isPrivate));
        } catch (const std::exception&) {
          // An unreadable text file leaves the document out.
        }
      } else if (auto file = files_.fileURL(record, isPrivate)) {
        // The recorded MIME type is used here, unlike in the HTML export, which goes by the file's
        // extension.
        if (auto bytes = readBytes(*file)) pictures.push_back(EngineKit::ChatContentPart::image(*bytes, record.mime));
      }
    }
  }

  // Built outside the store's lock: retrieval may take a while.
  DocumentContext context = documentContext(documents, message.content, isPrivate, retrieval);
  // The context goes before the user's words: context "C" and content "Hi" give "C", an empty
  // line, then "Hi". Without a context the content is used unchanged.
  std::string text = context.text ? *context.text + "\n\n" + message.content : message.content;
  EngineMessage out;
  if (pictures.empty()) {
    out.message = EngineKit::ChatMessage(message.role, std::move(text));
  } else {
    // The text is the first part and the pictures follow in the order of their references. A
    // message without pictures keeps the plain text form above.
    std::vector<EngineKit::ChatContentPart> parts{EngineKit::ChatContentPart::text(std::move(text))};
    for (auto& p : pictures) parts.push_back(std::move(p));
    out.message = EngineKit::ChatMessage(message.role, std::move(parts));
  }
  out.citations = std::move(context.citations);
  return out;
}

// Asks the persistent backend alone, so chats held in memory do not turn up. Without that backend
// the result is empty.
std::vector<SearchHit> ChatStore::search(std::string_view query, const ThreadScope& scope, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  if (!persistent_) return {};
  return persistent_->search(query, scope, limit);
}

// Takes no lock itself: exportHTML and exportChat call it with mutex_ held, so that the thread,
// its messages and its attachments belong to one state of the store.
ChatStore::ThreadContents ChatStore::threadContents(const UUID& threadID) {
  ChatStoreBackend& backend = threadBackend(threadID);
  ChatThread thread = requireThread(backend, threadID);
  auto messages = backend.messages(threadID);
  // Only live messages are exported, whichever backend holds the chat.
  std::erase_if(messages, [](const StoredMessage& m) { return m.archivedAt.has_value(); });
  auto attachments = backend.attachments(threadID);
  return {std::move(thread), std::move(messages), std::move(attachments)};
}

// Holds mutex_ while htmlPage takes it again, so mutex_ has to be a lock that its owning thread
// can take repeatedly. The same nesting occurs throughout the store.
std::string ChatStore::exportHTML(const UUID& threadID, bool includeImages) {
  std::lock_guard lock(mutex_);
  ThreadContents contents = threadContents(threadID);
  return htmlPage(contents.thread, contents.messages, contents.attachments, includeImages);
}

// Embeds the pictures in the page itself. A picture that is missing, unreadable or larger than
// maxEmbeddedImageBytes gets no entry in imageURLs, and the page is rendered without its data.
std::string ChatStore::htmlPage(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                                const std::vector<StoredAttachment>& attachments, bool includeImages) {
  std::lock_guard lock(mutex_);
  std::map<UUID, std::string> imageURLs;
  if (includeImages) {
    for (const auto& a : attachments) {
      if (a.kind != StoredAttachment::Kind::image) continue;
      auto file = files_.fileURL(a, isInMemory(a.threadID));
      if (!file) continue;
      std::error_code error;
      // The size is asked before reading, so that a huge file is not loaded just to be refused. It
      // is checked again on the bytes read, because the file can change in between.
      auto size = fs::file_size(*file, error);
      if (error || size > maxEmbeddedImageBytes) continue;
      auto bytes = readBytes(*file);
      if (!bytes || bytes->size() > maxEmbeddedImageBytes) continue;
      imageURLs[a.id] = EngineKit::ChatContentPart::image(*bytes, imageMIME(*file)).value;
    }
  }
  return ChatHTML::render(thread, messages, attachments, imageURLs);
}

std::vector<std::uint8_t> ChatStore::markdownExport(const ThreadContents& contents, const fs::path& destination,
                                                    bool includeImages) {
  std::map<UUID, std::string> imagePaths;
  bool hasImages = false;
  // A chat without pictures must not leave an empty folder beside the export.
  for (const auto& a : contents.attachments) hasImages = hasImages || a.kind == StoredAttachment::Kind::image;
  if (includeImages && hasImages) {
    // For "Trip.md" the folder is "Trip files" beside it, and a link reads "Trip files/" plus the
    // file name. The links are relative, so document and folder can be moved together.
    std::string folderName = destination.stem().string() + " files";
    fs::path folder = destination.parent_path() / folderName;
    // Throws when the folder cannot be made, which ends the export before the destination is
    // touched.
    fs::create_directories(folder);
    for (const auto& a : contents.attachments) {
      if (a.kind != StoredAttachment::Kind::image) continue;
      auto source = files_.fileURL(a, isInMemory(a.threadID));
      if (!source) continue;
      std::string extension = extensionOf(*source);
      // Always "id.extension": a source without an extension leaves a trailing dot.
      std::string fileName = a.id.lowercaseString() + "." + extension;
      fs::path target = folder / fileName;
      std::error_code error;
      // copy_file without an overwrite option fails on an existing target, so the copy left by an
      // earlier export to the same name has to go first.
      fs::remove_all(target, error);
      // A picture that cannot be copied gets no entry in imagePaths, and the export goes on
      // without it.
      if (!fs::copy_file(*source, target, error) || error) continue;
      imagePaths[a.id] = folderName + "/" + fileName;
    }
  }
  std::string text = ChatExporter::markdown(contents.thread, contents.messages, contents.attachments, imagePaths);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Each format produces its bytes in full before writeAtomically runs, so an error while rendering
// leaves the destination alone. The includeImages flag has no effect on JSON.
void ChatStore::exportChat(const UUID& threadID, ChatExportFormat format, const fs::path& destination,
                           bool includeImages) {
  std::lock_guard lock(mutex_);
  ThreadContents contents = threadContents(threadID);
  std::vector<std::uint8_t> bytes;
  switch (format) {
    case ChatExportFormat::markdown: bytes = markdownExport(contents, destination, includeImages); break;
    case ChatExportFormat::json:
      bytes = ChatExporter::json(contents.thread, contents.messages, contents.attachments);
      break;
    case ChatExportFormat::html: {
      std::string page = htmlPage(contents.thread, contents.messages, contents.attachments, includeImages);
      bytes.assign(page.begin(), page.end());
      break;
    }
  }
  writeAtomically(destination, bytes);
}

// Groups short chats into batches of at most importBatchSize messages and splits longer chats into
// parts of that size. It does not hold mutex_ across the whole import, so other callers can use
// the store between batches.
std::vector<ChatThread> ChatStore::importChats(const std::vector<ImportedChat>& chats,
                                               const ImportProgressReport& progress,
                                               const conc::CancellationToken& cancel) {
  ImportProgress now;
  // The totals are counted before anything is stored, and chats without messages are left out here
  // just as in the main loop, so that the progress can reach its total.
  for (const auto& chat : chats) {
    if (chat.messages.empty()) continue;
    ++now.chatsTotal;
    now.messagesTotal += chat.messages.size();
  }
  std::vector<ChatThread> created;
  const auto told = [&] {
    if (progress) progress(now);
    // A caller that waits for the store takes it now, before the next batch.
    std::this_thread::yield();
  };
  // Short chats wait here until their messages fill a batch.
  std::vector<ChatStoreBackend::NewThread> batch;
  std::size_t batchMessages = 0;
  const auto storeBatch = [&] {
    if (batch.empty()) return;
    try {
      // The whole batch goes in as one call. The retry below is right only if a failed call has
      // stored nothing; otherwise the first chats would be stored twice.
      const auto stored = storeImported(batch);
      created.insert(created.end(), stored.begin(), stored.end());
      now.chats += stored.size();
      now.messages += batchMessages;
    } catch (const std::exception&) {
      // A chat of the batch was refused: those before it are stored one by
      // one, and its own error ends the import.
      for (const auto& one : batch) {
        // If each chat succeeds by itself this time, the import simply goes on with the next
        // batch.
        created.push_back(storeImported({one}).front());
        ++now.chats;
        now.messages += one.messages.size();
      }
    }
    batch.clear();
    batchMessages = 0;
    told();
  };
  for (const auto& chat : chats) {
    if (chat.messages.empty()) continue;
    // Checked between chats, so a long chat that has begun is finished. After the break, the chats
    // already waiting in the batch are still stored.
    if (cancel.isCancelled()) break;
    auto prepared = preparedImport(chat);
    if (prepared.messages.size() <= importBatchSize) {
      // The waiting batch is stored before this chat would overfill it. With a batch size of 100,
      // chats of 60 and 50 messages go into separate batches, while 60 and 40 share one.
      if (batchMessages + prepared.messages.size() > importBatchSize) storeBatch();
      batchMessages += prepared.messages.size();
      batch.push_back(std::move(prepared));
      continue;
    }
    // A long chat: its thread with its first part, then the other parts.
    storeBatch();
    // Copied now because prepared is moved away below, and the later parts need the id.
    const UUID id = prepared.thread.id;
    // With a batch size of 100, a chat of 250 messages stores 100 with its thread, then parts of
    // 100 and 50. The tail is moved out here, and the erase below drops the emptied elements.
    std::vector<StoredMessage> rest(std::make_move_iterator(prepared.messages.begin() + importBatchSize),
                                    std::make_move_iterator(prepared.messages.end()));
    prepared.messages.erase(prepared.messages.begin() + importBatchSize, prepared.messages.end());
    storeImported({std::move(prepared)});
    now.messages += importBatchSize;
    told();
    for (std::size_t from = 0; from < rest.size(); from += importBatchSize) {
      const std::size_t to = std::min(rest.size(), from + importBatchSize);
      appendImported(id, std::vector<StoredMessage>(rest.begin() + from, rest.begin() + to));
      now.messages += to - from;
      // The last part is not reported here, since the report after the loop covers it together
      // with the finished chat.
      if (to < rest.size()) told();
    }
    // Read back after the last part, so that the caller gets the thread as stored and not as it
    // was prepared.
    auto stored = thread(id);
    if (!stored) throw ChatStoreError::threadNotFound(id);
    created.push_back(std::move(*stored));
    ++now.chats;
    told();
  }
  // Stores what is still waiting when the input ends or the import is cancelled.
  storeBatch();
  return created;
}

}  // namespace ChatKit
