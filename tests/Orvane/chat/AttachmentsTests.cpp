// Attachment readiness, composer attachments with real files saved into the
// real chat store, and the text recognition notes and progress line.
#include <fstream>

#include <poppler-document.h>
#include <poppler-page.h>

#include <ChatKit/recognition/TextRecognizer.hpp>
#include <FitKit/ModelMemoryProfile.hpp>
#include <OrvaneCore/UserFacingError.hpp>

#include "ChatFlowFixture.hpp"
#include "support/PdfWriter.hpp"
#include "support/PictureFiles.hpp"
#include "support/TextPictureFile.hpp"

namespace {

using namespace chatflowtest;
using ChatKit::StoredAttachment;
using OrvaneCore::UserFacingError;

constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
// The exact sentences shown to the user. They are shared because the same text can come from a
// readiness check or appear as the status after an attach.
const std::string cannotSee = "This model can't see images. Choose a model marked \"Sees images\".";
const std::string noDocuments = "This model isn't suited to reading documents. Choose one marked \"Documents\".";
const std::string imageLimit = "You can attach up to 4 images to one message.";

void writeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

void writePicture(const fs::path& file) {
  const auto png = TestSupport::pngFile(24, 16);
  writeFile(file, std::string(png.begin(), png.end()));
}

using TestSupport::writeTextPicture;

struct AttachFixture : ChatFlowFixture {
  EngineKit::LoadedModel model;
  fs::path files = folder.path() / "files";

  // A memory of 0 passes no hardware description to the base fixture. The context size matters
  // only to tests about long documents.
  explicit AttachFixture(std::uint64_t memory = 32 * gib, std::int64_t context = 4096)
      : ChatFlowFixture(false, false, memory ? chatflowtest::hardwareWith(memory) : nullptr) {
    state->flows().chat.installChatTurnCalls();
    // Kept so that a test can change a copy of the loaded model and later put the original back.
    model = useStandIn({}, context);
  }
  // The chat model's library entry; an empty entry list when `inLibrary` is false.
  void entry(bool vision, bool documents, bool fromCatalogue = true, bool inLibrary = true) {
    if (!inLibrary) {
      state->models.libraryModels.set({});
      return;
    }
    StorageKit::LocalModel m;
    // The entry must carry the loaded model's id, or it would describe some other model and the
    // flags below would have no effect.
    m.id = model.request.modelID.rawValue();
    m.displayName = "Stand-in";
    // The documents flag counts against a model only when it comes from the catalogue; without
    // this id, a false flag does not block documents.
    if (fromCatalogue) m.catalogueModelID = "some-model";
    m.capabilities.vision = vision;
    m.capabilities.documents = documents;
    state->models.libraryModels.set({m});
  }
  // Replaces the whole map. Switching vision off still leaves a record for llama.cpp, which is a
  // different case from an empty map, where nothing is known about the engine.
  void engineVision(bool on) {
    Orvane::ModelsState::ByEngine<EngineKit::EngineCapabilities> caps;
    caps[OrvaneCore::EngineID::llamaCpp] =
        on ? EngineKit::EngineCapabilities{EngineKit::EngineCapabilities::chat, EngineKit::EngineCapabilities::vision}
           : EngineKit::EngineCapabilities{EngineKit::EngineCapabilities::chat};
    state->models.engineCapabilities.set(caps);
  }
  // Both halves are needed: with either one missing, pictures are refused or read as text.
  void seesImages() {
    entry(true, true);
    engineVision(true);
  }
  // Runs one attach task to its end.
  void attachAndWait(std::vector<fs::path> list) {
    // The attach runs as a task, and an empty task list marks its end. A failed ASSERT in this
    // helper leaves only the helper, so the calling test would go on.
    state->flows().chat.attach(std::move(list));
    ASSERT_TRUE(pumpUntil([&] { return state->tasks.attachTasks().empty(); }));
  }
  // Files are numbered from doc0.txt in the order of the texts. A second call in the same test
  // starts at 0 again and overwrites the earlier files, which does not disturb attachments already
  // saved.
  std::vector<fs::path> documents(const std::vector<std::string>& texts) {
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      out.push_back(files / ("doc" + std::to_string(i) + ".txt"));
      writeFile(out.back(), texts[i]);
    }
    return out;
  }
  std::vector<fs::path> pictures(int count) {
    std::vector<fs::path> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(files / ("picture" + std::to_string(i) + ".png"));
      writePicture(out.back());
    }
    return out;
  }
  // Empty both when there is no status and when the status is not an error. Tests that want no
  // status of either kind ask the state directly.
  std::optional<std::string> statusText() const {
    const auto& item = state->status.status();
    if (!item) return std::nullopt;
    const auto* error = item->errorValue();
    if (!error) return std::nullopt;
    return error->message();
  }
  std::vector<StoredAttachment> stored(const UUID& thread) { return store->attachments(thread); }
  std::string logText() { return log.readBack(); }
  // An attachment that exists only in memory, with no file or store record; that is enough for
  // counting pictures.
  StoredAttachment image() const {
    StoredAttachment a;
    a.id = UUID::random();
    a.kind = StoredAttachment::Kind::image;
    return a;
  }
};

TEST(AttachmentReadiness, ModelTests) {
  AttachFixture f;
  // No model: one sentence only.
  f.state->models.loadedModels.set({});
  f.state->models.chatModelID.set(std::nullopt);
  EXPECT_EQ(f.state->flows().chat.attachBlocker(), "Load a model to attach files.");
  EXPECT_FALSE(f.state->flows().chat.readsPicturesAsText());
  f.model = f.useStandIn({});

  // The engine is made able to see first, so the two refusals that follow can only come from the
  // library entry.
  f.engineVision(true);
  f.entry(false, false);
  // When both kinds are blocked, the sentences are joined with the one about documents first.
  EXPECT_EQ(f.state->flows().chat.attachBlocker(), noDocuments + " " + cannotSee);
  // Text read from a picture is attached as a document, so a model that takes no documents cannot
  // use that way round either.
  EXPECT_FALSE(f.state->flows().chat.readsPicturesAsText());

  // Outside the library, or not from the catalogue: documents are fine.
  f.entry(false, false, true, false);
  EXPECT_FALSE(f.state->flows().chat.documentBlocker());
  EXPECT_FALSE(f.state->flows().chat.attachBlocker());
  // A model the library does not know is not taken to see images, but documents are open to it, so
  // pictures go in as text.
  EXPECT_TRUE(f.state->flows().chat.readsPicturesAsText());
  f.entry(false, false, false);
  EXPECT_FALSE(f.state->flows().chat.documentBlocker());

  // A projector file counts as vision even without the library's flag.
  f.entry(false, true);
  EXPECT_FALSE(f.state->flows().chat.chatModelSeesImages());
  auto projected = f.model;
  projected.request.mmprojURL = f.folder.path() / "mmproj.gguf";
  f.state->models.loadedModels.set({projected});
  EXPECT_TRUE(f.state->flows().chat.chatModelSeesImages());
  EXPECT_FALSE(f.state->flows().chat.imageBlocker());
  EXPECT_FALSE(f.state->flows().chat.readsPicturesAsText());
  // The projector is taken away again; otherwise the inspected model's profile below would not be
  // what decides the answer.
  f.state->models.loadedModels.set({f.model});

  // The inspected model's memory profile, when it describes the loaded model.
  Orvane::InspectedModel inspected;
  inspected.libraryID = f.model.request.modelID.rawValue();
  inspected.info.memoryProfile = FitKit::ModelMemoryProfile{};
  inspected.info.memoryProfile->hasVisionProjector = true;
  f.state->models.inspected.set(inspected);
  EXPECT_TRUE(f.state->flows().chat.chatModelSeesImages());
  // The profile still reports a projector, but now belongs to another id, so it must not be
  // applied to the loaded model.
  inspected.libraryID = "another-model";
  f.state->models.inspected.set(inspected);
  EXPECT_FALSE(f.state->flows().chat.chatModelSeesImages());
  f.state->models.inspected.set(std::nullopt);

  // The engine's recorded capabilities.
  f.entry(true, true);
  f.engineVision(false);
  // The library says the model sees images, so the refusal names the engine as the part that is
  // lacking.
  EXPECT_EQ(f.state->flows().chat.imageBlocker(),
            "This model's engine can't read images yet. Update the engine in Settings.");
  EXPECT_TRUE(f.state->flows().chat.readsPicturesAsText());
  // An engine with no record at all is treated like one that cannot see: pictures are still read
  // as text.
  f.state->models.engineCapabilities.set({});
  EXPECT_TRUE(f.state->flows().chat.readsPicturesAsText());

  // Four pictures fill a message, three do not.
  f.engineVision(true);
  f.state->composer.composerAttachments.set({f.image(), f.image(), f.image()});
  EXPECT_FALSE(f.state->flows().chat.imageBlocker());
  f.state->composer.composerAttachments.set({f.image(), f.image(), f.image(), f.image()});
  EXPECT_EQ(f.state->flows().chat.imageBlocker(), imageLimit);
  // attachBlocker() reports only when neither kind can be added, so a full set of pictures does
  // not close the way for documents.
  EXPECT_FALSE(f.state->flows().chat.attachBlocker());  // documents still go
}

TEST(AttachmentReadiness, EightGigabyteComputersReadPicturesAsText) {
  // Model and engine both see images here, which leaves the memory as the only obstacle.
  AttachFixture f(8 * gib);
  f.seesImages();
  EXPECT_EQ(f.state->flows().chat.imageBlocker(), "Images need a computer with at least 16 GB of memory.");
  EXPECT_TRUE(f.state->flows().chat.readsPicturesAsText());
  f.entry(false, false);
  EXPECT_FALSE(f.state->flows().chat.readsPicturesAsText());
  // The model's own limit is reported before the memory, since more memory would not help a model
  // that cannot see.
  EXPECT_EQ(f.state->flows().chat.imageBlocker(), cannotSee);
}

TEST(AttachmentReadiness, AttachingWhileAReplyRuns) {
  AttachFixture f;
  const auto thread = f.selectNewChat();
  EXPECT_TRUE(f.state->flows().chat.canAttachNow());
  // The coroutine ends at once. What counts is that a generation task is set, together with the
  // thread it belongs to, for the chat to appear busy.
  f.state->tasks.generationTask.set(conc::spawn(f.main, []() -> conc::Task<void> { co_return; }()));
  f.state->turn.generatingThreadID.set(thread.id);
  EXPECT_FALSE(f.state->flows().chat.canAttachNow());  // the chat queue is off
  // The attach checks again by itself, so a file that arrives despite canAttachNow() is refused
  // with a status and nothing is added.
  f.attachAndWait(f.documents({"alpha"}));
  EXPECT_EQ(f.statusText(), "Wait for the reply to finish, then attach the file again.");
  EXPECT_TRUE(f.state->composer.composerAttachments().empty());

  f.state->queues.chatQueueOn = true;
  EXPECT_TRUE(f.state->flows().chat.canAttachNow());
  // The chat queue makes room for attachments only in chat mode; in code mode the running reply
  // blocks them even with the queue on.
  f.state->chats.workMode.set(Orvane::WorkMode::code);
  EXPECT_FALSE(f.state->flows().chat.canAttachNow());
  f.state->tasks.generationTask.set(std::nullopt);
}

TEST(ComposerAttachments, FivePicturesInOneListKeepFour) {
  AttachFixture f;
  f.seesImages();
  const auto thread = f.selectNewChat();
  f.attachAndWait(f.pictures(5));
  // The limit is checked picture by picture, not for the list as a whole: four are saved and the
  // fifth sets the status.
  ASSERT_EQ(f.state->composer.composerAttachments().size(), 4u);
  for (const auto& a : f.state->composer.composerAttachments()) EXPECT_EQ(a.kind, StoredAttachment::Kind::image);
  EXPECT_EQ(f.statusText(), imageLimit);
  EXPECT_EQ(f.stored(thread.id).size(), 4u);
  // The counter must return to 0 when a list is cut short too, or the composer would keep showing
  // files as being read.
  EXPECT_EQ(f.state->composer.attachmentsBeingRead(), 0);
}

TEST(ComposerAttachments, AFileWithoutTextStopsTheListAndIsDeleted) {
  AttachFixture f;
  f.seesImages();
  const auto thread = f.selectNewChat();
  // The third text is only white space. It ends the list, so the three good files after it are
  // never attached, while the two before it stay.
  f.attachAndWait(f.documents({"alpha", "beta", " \n ", "delta", "epsilon", "zeta"}));
  const auto& kept = f.state->composer.composerAttachments();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].filename, "doc0.txt");
  EXPECT_EQ(kept[1].filename, "doc1.txt");
  EXPECT_EQ(f.statusText(), UserFacingError(UserFacingError::Case::documentHasNoText).message());
  EXPECT_EQ(f.stored(thread.id).size(), 2u);
  // Only the two kept documents left files behind.
  for (const auto& e : fs::recursive_directory_iterator(f.state->locations().attachments())) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    // Saved files are named after their attachment's id in lower case, so a file left by the
    // refused document would match neither prefix.
    EXPECT_TRUE(name.starts_with(kept[0].id.lowercaseString()) || name.starts_with(kept[1].id.lowercaseString()))
        << name;
  }
  EXPECT_EQ(f.state->composer.attachmentsBeingRead(), 0);
}

TEST(ComposerAttachments, PicturesReadAsTextGetTheirNote) {
  // Model and engine can see, but 8 GiB is too little for images, so the picture takes the text
  // route.
  AttachFixture f(8 * gib);
  f.seesImages();
  f.selectNewChat();
  // The writer uses fatal assertions, which end only the writer itself. This wrapper ends the test
  // as well, so it does not go on with a missing picture.
  ASSERT_NO_FATAL_FAILURE(writeTextPicture(f.files / "scan.png", "Meeting at noon"));
  f.attachAndWait({f.files / "scan.png"});
  ASSERT_EQ(f.state->composer.composerAttachments().size(), 1u) << f.statusText().value_or("");
  const auto a = f.state->composer.composerAttachments()[0];
  // The kind changes with the route: a picture read as text is stored as a document and does not
  // count as an image.
  EXPECT_EQ(a.kind, StoredAttachment::Kind::document);
  EXPECT_EQ(f.state->composer.attachmentNotes().at(a.id), "Text read from the picture");
}

TEST(ComposerAttachments, AttachingWithoutAThreadStartsANewChatFirst) {
  AttachFixture f;
  f.seesImages();
  EXPECT_FALSE(f.state->activeThreadID());
  f.attachAndWait(f.documents({"alpha"}));
  const auto active = f.state->activeThreadID();
  ASSERT_TRUE(active);
  ASSERT_EQ(f.state->composer.composerAttachments().size(), 1u);
  // The attachment must belong to the chat just made, so the chat has to exist before the file is
  // saved.
  EXPECT_EQ(f.state->composer.composerAttachments()[0].threadID, *active);
  const auto thread = f.store->thread(*active);
  EXPECT_EQ(thread->title, "New chat");
  EXPECT_EQ(thread->modelID, "stand-in");
  EXPECT_EQ(f.state->chats.selectedChatID(), active);
  ASSERT_EQ(f.state->chats.threads().size(), 1u);
}

TEST(ComposerAttachments, CancellingBetweenTwoFilesKeepsTheFirstQuietly) {
  AttachFixture f;
  f.seesImages();
  const auto thread = f.selectNewChat();
  // Cancels as soon as the first file reaches the composer, which is the moment between the two
  // files. The observer is held in a variable so that it lasts through the attach.
  auto watch = f.state->registrar().observe([&](std::string_view p) {
    if (p == "composerAttachments" && !f.state->composer.composerAttachments().empty())
      f.state->flows().chat.cancelAttachmentReading();
  });
  f.attachAndWait(f.documents({"alpha", "beta"}));
  ASSERT_EQ(f.state->composer.composerAttachments().size(), 1u);
  // Cancelling is the user's own choice, so unlike a refusal it leaves no status at all.
  EXPECT_FALSE(f.state->status.status());
  EXPECT_EQ(f.stored(thread.id).size(), 1u);
  EXPECT_EQ(f.state->composer.attachmentsBeingRead(), 0);
}

TEST(ComposerAttachments, SwitchingThreadsDeletesTheComposersFiles) {
  AttachFixture f;
  f.seesImages();
  const auto first = f.selectNewChat();
  f.attachAndWait(f.documents({"alpha"}));
  ASSERT_EQ(f.stored(first.id).size(), 1u);
  f.selectNewChat();
  // The composer is emptied at once, but the stored files are deleted later, so the test has to
  // wait for the store.
  EXPECT_TRUE(f.pumpUntil([&] { return f.stored(first.id).empty(); }, 5s));
  EXPECT_TRUE(f.state->composer.composerAttachments().empty());

  // Taking one off by hand deletes it and its note.
  const auto second = f.state->activeThreadID();
  f.attachAndWait(f.documents({"beta"}));
  const auto id = f.state->composer.composerAttachments().at(0).id;
  // A note is set by hand, since plain text files get none, to show that it goes together with its
  // attachment.
  f.state->composer.attachmentNotes.set({{id, "note"}});
  f.state->flows().chat.removeAttachment(id);
  EXPECT_TRUE(f.state->composer.attachmentNotes().empty());
  EXPECT_TRUE(f.pumpUntil([&] { return f.stored(*second).empty(); }, 5s));
}

TEST(ComposerAttachments, ADocumentOverTheContextShareIsAcceptedAndLogged) {
  // A context of 100 tokens instead of 4096 puts the share for documents at 60, so a text of 400
  // letters is already too long for it.
  AttachFixture f(32 * gib, 100);
  f.seesImages();
  f.selectNewChat();
  f.attachAndWait(f.documents({std::string(400, 'a')}));  // 115 tokens > 60
  EXPECT_EQ(f.state->composer.composerAttachments().size(), 1u);
  EXPECT_FALSE(f.state->status.status());
  // Being too long is no refusal: the document is kept for searching and only the log mentions it,
  // with the file name masked.
  EXPECT_NE(f.logText().find("document search: <private> exceeds the context share; it will be searched"),
            std::string::npos);
  EXPECT_EQ(f.logText().find("doc0.txt"), std::string::npos);
}

// An earlier document whose text can no longer be read ends the attach; the
// new attachment is deleted too, so nothing is stored that no composer holds.
TEST(ComposerAttachments, AFailedReadOfAnEarlierDocumentLeavesNoOrphan) {
  AttachFixture f;
  f.seesImages();
  const auto thread = f.selectNewChat();
  f.attachAndWait(f.documents({"alpha"}));
  const auto first = f.state->composer.composerAttachments().at(0);
  // The stored path is relative to the attachments folder. Removing the text file leaves the
  // record in place, so the failure shows only when the text is next read.
  fs::remove(f.state->locations().attachments() / *first.extractedTextPath);
  f.attachAndWait({f.files / "late.txt"});  // missing: refused before saving
  writeFile(f.files / "late.txt", "beta");
  // The missing file above has set a status of its own; clearing it makes the later check speak
  // for the second attempt alone.
  f.state->status.status.set(std::nullopt);
  // The file exists this time and gets past the first check. The attach then needs the text of the
  // earlier document, fails on it and has to take back what it saved.
  f.attachAndWait({f.files / "late.txt"});
  EXPECT_TRUE(f.statusText());
  EXPECT_EQ(f.state->composer.composerAttachments().size(), 1u);
  const auto left = f.stored(thread.id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, first.id);
}

TEST(ComposerAttachments, PastedPicturesAreDeletedAcceptedOrNot) {
  AttachFixture f;
  f.seesImages();
  f.selectNewChat();
  const fs::path pasted = f.state->pastedPictures().folder;
  writePicture(pasted / "one.png");
  writePicture(f.files / "kept.png");
  // One attach with a pasted and an ordinary picture: both are accepted, and only the folder a
  // file lies in decides whether the original is deleted.
  f.attachAndWait({pasted / "one.png", f.files / "kept.png"});
  EXPECT_EQ(f.state->composer.composerAttachments().size(), 2u);
  EXPECT_FALSE(fs::exists(pasted / "one.png"));
  EXPECT_TRUE(fs::exists(f.files / "kept.png"));  // outside the folder: left alone

  f.state->models.loadedModels.set({});
  f.state->models.chatModelID.set(std::nullopt);
  writePicture(pasted / "two.png");
  f.attachAndWait({pasted / "two.png"});
  EXPECT_EQ(f.statusText(), "Load a model first, then attach the file again.");
  // Refused before it could be attached, yet still deleted: nothing else would use a pasted
  // picture again.
  EXPECT_FALSE(fs::exists(pasted / "two.png"));
}

TEST(RecognitionNotes, NotesAndProgress) {
  using S = Orvane::ChatFlow;
  // The arguments are the pages read, the pages not read, and whether the file was a picture. For
  // documents a note appears when either count is above 0, and only the first count picks between
  // "page" and "pages".
  EXPECT_EQ(S::recognitionNote(3, 0, false), "Text read from 3 scanned pages");
  EXPECT_EQ(S::recognitionNote(1, 2, false), "Text read from 1 scanned page; 2 more not read");
  EXPECT_EQ(S::recognitionNote(1, 0, false), "Text read from 1 scanned page");
  EXPECT_EQ(S::recognitionNote(0, 4, false), "Text read from 0 scanned pages; 4 more not read");
  EXPECT_FALSE(S::recognitionNote(0, 0, false));
  EXPECT_EQ(S::recognitionNote(1, 0, true), "Text read from the picture");
  // A picture gets a note only if text was read from it; the count of unread pages plays no part.
  EXPECT_FALSE(S::recognitionNote(0, 3, true));
  EXPECT_EQ(S::scanProgressText(2, 5, "scan.pdf"), "Reading scanned page 2 of 5 in scan.pdf\u2026");

  AttachFixture f;
  const auto report = f.state->flows().chat.reportScanProgress("scan.pdf");
  // A progress line is taken only while at least one file is being read, so the counter is raised
  // by hand.
  f.state->composer.attachmentsBeingRead.set(1);
  // Reports from another thread, as recognition may do. The line reaches the composer only when
  // the main loop runs, hence the pumping that follows.
  std::thread([&] { report(1, 3); }).join();
  EXPECT_TRUE(f.pumpUntil([&] { return f.state->composer.attachmentProgress().has_value(); }, 5s));
  EXPECT_EQ(f.state->composer.attachmentProgress(), "Reading scanned page 1 of 3 in scan.pdf\u2026");
  // After the last attach task, a late line does not come back.
  f.state->composer.attachmentsBeingRead.set(0);
  f.state->composer.attachmentProgress.set(std::nullopt);
  report(2, 3);
  // The condition is never true, so this just runs the loop for 50 ms and gives the late line
  // every chance to arrive.
  f.pumpUntil([] { return false; }, 50ms);
  EXPECT_FALSE(f.state->composer.attachmentProgress());
}

// A scanned PDF page is read by recognition: the note counts it, and the
// progress line names the file only by its name while it is read.
TEST(RecognitionNotes, ScannedDocumentGetsItsNote) {
  AttachFixture f;
  f.seesImages();
  f.selectNewChat();
  ASSERT_NO_FATAL_FAILURE(writeTextPicture(f.files / "page.png", "Invoice total due"));
  // The picture as a scanned page: its pixels drawn over the whole page.
  TestSupport::PdfPage scanned;
  {
    // The picture writer also leaves drawn.pdf beside the picture. Its page is rendered again here
    // to get raw pixels, which the PDF writer needs.
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file((f.files / "drawn.pdf").string()));
    // create_page() hands its page over to the caller, so the page is held by a unique_ptr like
    // the document.
    std::unique_ptr<poppler::page> first(document->create_page(0));
    auto bitmap = ChatKit::TextRecognizer::pageImage(*first);
    ASSERT_TRUE(bitmap);
    scanned.width = 240;
    scanned.height = 60;
    scanned.pictureWidth = static_cast<int>(bitmap->width);
    scanned.pictureHeight = static_cast<int>(bitmap->height);
    // Copies red, green and blue of each pixel and drops the fourth byte, so 8 bytes for two
    // pixels become 6. The bound i + 3 keeps the reads inside the buffer if it ends in part of a
    // pixel.
    for (std::size_t i = 0; i + 3 < bitmap->rgba.size(); i += 4) {
      scanned.pictureRGB.insert(scanned.pictureRGB.end(), bitmap->rgba.begin() + i, bitmap->rgba.begin() + i + 3);
    }
  }
  // Put into a subfolder so that a progress line with more than the bare file name would fail the
  // comparison at the end.
  writeFile(f.files / "sub" / "scan.pdf", TestSupport::pdfFile({scanned}));
  std::vector<std::string> lines;
  // The progress line is gone again when the attach ends, so the lines are gathered while it runs.
  // Clearing the line also notifies, which is why an empty value is skipped.
  auto watch = f.state->registrar().observe([&](std::string_view p) {
    if (p == "attachmentProgress" && f.state->composer.attachmentProgress())
      lines.push_back(*f.state->composer.attachmentProgress());
  });
  f.attachAndWait({f.files / "sub" / "scan.pdf"});
  ASSERT_EQ(f.state->composer.composerAttachments().size(), 1u) << f.statusText().value_or("");
  const auto id = f.state->composer.composerAttachments()[0].id;
  // The page holds only a picture, so its text can come from recognition alone, and the note
  // counts it as one scanned page.
  EXPECT_EQ(f.state->composer.attachmentNotes().at(id), "Text read from 1 scanned page");
  EXPECT_FALSE(f.state->composer.attachmentProgress());
  for (const auto& line : lines) EXPECT_EQ(line, "Reading scanned page 1 of 1 in scan.pdf\u2026");
}

}  // namespace

// fontconfig, which poppler asks for the fonts of the test PDFs, keeps a
// configuration that it never frees; that is no leak of this code.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
