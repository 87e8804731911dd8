// The file preview's rules without a view: the content and buttons a file
// gets, loading, editing, saving and reverting its text (edits kept, files
// that are not UTF-8 or too large read-only), the read text from the real
// document extractor with a scripted page recogniser (progress, note, stop,
// a joined read, leaving the screen), and the agent refresh after a save.
#include <Orvane/preview/FileKinds.hpp>
#include <Orvane/preview/FilePreviewModel.hpp>

#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include <OrvaneCore/UserFacingError.hpp>
#include <support/PdfWriter.hpp>
#include <sys/FileUtil.hpp>

#include "../AgentControllerFixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Orvane::FilePreviewModel;
using Orvane::PreviewContent;
using Kind = ChatKit::ExtractedDocument::Kind;

// The parent folders are made first, so a test can name a file such as "shut/a.txt" before its
// folder exists. Binary mode keeps bytes like \xE9 and "\n" as given. The stream is a temporary
// that closes at the end of the statement, so the text is on disk when the call returns.
void previewWrite(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives the same single line for any page and ignores the page and the languages or words passed
// in. The text a scanned file must yield is therefore known beforehand, while the real extractor
// still does the work around it.
class EveryPageRecognizer final : public ChatKit::PageRecognizer {
 public:
  std::vector<ChatKit::RecognizedLine> recognize(const poppler::page&, const std::vector<std::string>&) const override {
    return {ChatKit::RecognizedLine{"Scanned words", ChatKit::TextBox{0.1, 0.5, 0.8, 0.05}, 0.9}};
  }
};

// An extraction that waits until released (or cancelled) and counts its runs.
struct HeldExtraction {
  // Guards the token list and the released flag, which the extraction and the test touch from
  // different threads. The two counters are atomic instead, because tests poll them without the
  // lock.
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  std::atomic<int> runs = 0;
  std::atomic<int> finished = 0;
  std::vector<conc::CancellationToken> tokens;

  // The function it returns holds a plain pointer to this object, so the object has to outlive
  // every run it started. A test that may leave a run going calls awaitRuns before its locals go
  // away.
  FilePreviewModel::Extract extract() {
    return [this](const fs::path&, const ChatKit::TextRecognizer::Options&, const conc::CancellationToken& cancel) {
      {
        std::lock_guard lock(mutex);
        // The token is stored before the run is counted. A test that has seen runs reach 1 can
        // therefore read tokens[0], and after 2 also tokens[1].
        tokens.push_back(cancel);
      }
      ++runs;
      // Cancelling a token does not notify the condition variable, so the wait wakes every 5 ms to
      // look at the token itself. With a plain wait a cancelled run that nobody releases would
      // hang.
      std::unique_lock lock(mutex);
      while (!released && !cancel.isCancelled()) wake.wait_for(lock, 5ms);
      // Counted before the cancellation throw below, so a cancelled run counts as ended too.
      // Counting only successful runs would make awaitRuns loop for good after a stop.
      ++finished;
      if (cancel.isCancelled()) throw conc::CancellationError();
      ChatKit::ExtractedDocument document;
      document.text = "held text";
      return document;
    };
  }
  // Every run has ended and handed its result to the main executor.
  void awaitRuns() {
    while (finished < runs) std::this_thread::sleep_for(1ms);
    // The finished count rises while the function is still running, before its result or exception
    // has left it. The pause gives the caller of the function time to pass that on.
    std::this_thread::sleep_for(50ms);
  }
  // The flag stays true from here on, so runs started after the release return their text without
  // waiting.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    wake.notify_all();
  }
};

class FilePreviewTest : public ::testing::Test {
 protected:
  // Builds the model and makes it appear at once, as a view on screen would, so tests start from a
  // loaded file. An extract that is left out reaches the model as an empty function.
  std::unique_ptr<FilePreviewModel> open(const std::string& name, FilePreviewModel::Extract extract = {}) {
    auto model = std::make_unique<FilePreviewModel>(dir.path() / name, false,
                                                    FilePreviewModel::Services{main, std::move(extract), {}, {}, {}});
    // The model owns this callback, so it captures a raw pointer to the model and no owner.
    // Progress has to be collected at each change because it is empty again once a read has ended.
    model->onChange = [this, m = model.get()] {
      if (m->readProgress()) progress.push_back(*m->readProgress());
    };
    model->appear();
    return model;
  }
  bool pumpUntil(const std::function<bool()>& done) { return TestSupport::pumpUntil(main, done, 20s); }

  TestSupport::TempDirectory dir;
  conc::MainExecutor main;
  std::vector<std::string> progress;
};

}  // namespace

TEST_F(FilePreviewTest, EachTypeGetsItsContentAndButtons) {
  struct Case {
    const char* name;
    PreviewContent content;
    bool readText;
    // Only the Markdown row has the button, since it opens rendered and must be switched to its
    // source. The rows shown in the editor can be typed in at once and need no button.
    bool editButton;
    bool editable;
  } cases[] = {
      {"scan.PDF", PreviewContent::pdf, true, false, false},
      {"Makefile", PreviewContent::editor, false, false, true},
      {"notes.md", PreviewContent::markdown, false, true, false},
      {"data.csv", PreviewContent::table, false, false, false},
      {"data.tsv", PreviewContent::table, false, false, false},
      {"page.html", PreviewContent::webPage, false, false, false},
      {"letter.docx", PreviewContent::desktopViewer, true, false, false},
      {"talk.key", PreviewContent::desktopViewer, false, false, false},
      {"clip.mp4", PreviewContent::desktopViewer, false, false, false},
      {"story.rtf", PreviewContent::editor, true, false, true},
      {"photo.JPG", PreviewContent::picture, true, false, false},
  };
  for (const auto& c : cases) {
    // Each file holds the same plain text, so the expected differences can come from the name
    // alone. Even photo.JPG counts as a picture here, because open() leaves the picture check, the
    // last service, empty.
    previewWrite(dir.path() / c.name, "text");
    auto model = open(c.name);
    EXPECT_EQ(model->content(), c.content) << c.name;
    EXPECT_EQ(model->offersReadText(), c.readText) << c.name;
    EXPECT_EQ(model->offersEditing(), c.editButton) << c.name;
    EXPECT_EQ(model->isEditable(), c.editable) << c.name;
  }
  // Only the part after the last dot counts, in lower case: "archive.tar.GZ" gives "gz" and not
  // "tar.gz". A name without a dot gives an empty string.
  EXPECT_EQ(Orvane::FileKinds::extension("a/archive.tar.GZ"), "gz");
  EXPECT_EQ(Orvane::FileKinds::extension("README"), "");

  // A picture that does not decode shows an empty editor that cannot be saved.
  previewWrite(dir.path() / "broken.png", "not a picture");
  FilePreviewModel broken(dir.path() / "broken.png", true, {main, {}, {}, {}, [](const fs::path&) { return false; }});
  broken.appear();
  EXPECT_EQ(broken.content(), PreviewContent::editor);
  EXPECT_EQ(broken.text(), "");
  EXPECT_FALSE(broken.isEditable());
}

TEST_F(FilePreviewTest, EditingRevertingSavingAndEditsKeptWhenTheViewComesBack) {
  previewWrite(dir.path() / "Makefile", "all:\n");
  auto model = open("Makefile");
  EXPECT_EQ(model->text(), "all:\n");
  EXPECT_FALSE(model->isEdited());  // "Save" and "Revert" disabled
  model->setText("all: build\n");
  EXPECT_TRUE(model->isEdited());
  model->revert();
  EXPECT_FALSE(model->isEdited());
  EXPECT_EQ(model->text(), "all:\n");

  // Leaving and coming back keeps unsaved edits; an unedited text follows the file.
  model->setText("edited\n");
  // The file is rewritten between disappear and appear, so the text after coming back tells
  // whether the model kept its own copy or read the disk again.
  model->disappear();
  previewWrite(dir.path() / "Makefile", "changed on disk\n");
  model->appear();
  EXPECT_EQ(model->text(), "edited\n");
  // Reverting first is what lets the next appear take the new text: while the model counts as
  // edited, appear leaves its text alone, as the check just above shows.
  model->revert();
  model->disappear();
  model->appear();
  EXPECT_EQ(model->text(), "changed on disk\n");

  model->setText("saved\n");
  model->save();
  EXPECT_FALSE(model->isEdited());
  EXPECT_EQ(model->saveError(), std::nullopt);
  EXPECT_EQ(*sys::readFileIfExists(dir.path() / "Makefile"), "saved\n");
}

TEST_F(FilePreviewTest, MarkdownEditsItsSourceAndPreviewsUnsavedText) {
  previewWrite(dir.path() / "notes.md", "# Title\n");
  auto model = open("notes.md");
  EXPECT_FALSE(model->isEditable());
  model->toggleEditing();
  EXPECT_EQ(model->content(), PreviewContent::editor);
  EXPECT_TRUE(model->isEditable());
  model->setText("# Changed\n");
  // No save runs between the two switches. The changed text must therefore come through the switch
  // itself, and the model still counts as edited in the rendered view, where typing is off.
  model->toggleEditing();
  EXPECT_EQ(model->content(), PreviewContent::markdown);
  EXPECT_EQ(model->text(), "# Changed\n");
  EXPECT_TRUE(model->isEdited());
  EXPECT_FALSE(model->isEditable());
}

TEST_F(FilePreviewTest, AFailedSaveKeepsTheEditsAndShowsWhy) {
  const auto folder = dir.path() / "shut";
  previewWrite(folder / "a.txt", "one");
  // Opened while the folder can still be used, so loading works and only the save meets the
  // failure.
  auto model = open("shut/a.txt");
  model->setText("two");
  // Root writes anywhere: there the folder goes away instead of being shut.
  if (::geteuid() == 0)
    fs::remove_all(folder);
  else
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  // Taking the write right from a folder stops new entries and renames in it, but not writing into
  // the existing a.txt. The expected failure thus relies on save changing the folder's entries
  // rather than writing in place.
  model->save();
  ASSERT_TRUE(model->saveError());
  // Only the start of the message is compared, because the reason after the colon differs between
  // a shut folder and a missing one.
  EXPECT_TRUE(model->saveError()->starts_with("“a.txt” couldn't be saved: ")) << *model->saveError();
  EXPECT_TRUE(model->isEdited());
  EXPECT_EQ(model->text(), "two");
  // The rights are given back so that the temporary folder can be removed with its contents. When
  // run as root the folder is already gone, and setting rights on it would throw.
  if (fs::exists(folder)) fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(FilePreviewTest, TextThatIsNotUTF8OrTooLargeOpensReadOnly) {
  // In UTF-8 the byte E9 opens a sequence of three bytes, but a line break follows it, so the text
  // is not valid UTF-8.
  previewWrite(dir.path() / "latin1.txt", "caf\xE9\n");
  auto latin = open("latin1.txt");
  EXPECT_EQ(latin->readOnlyNote(), std::string(FilePreviewModel::notUTF8Note));
  EXPECT_FALSE(latin->isEditable());
  // Typing into a read-only text is ignored and the model stays unedited. The save after it must
  // leave the five bytes on disk as they were, not write them back converted.
  latin->setText("typed");
  EXPECT_FALSE(latin->isEdited());
  latin->save();
  EXPECT_EQ(*sys::readFileIfExists(dir.path() / "latin1.txt"), "caf\xE9\n");

  for (const char* name : {"huge.log", "huge.rtf"}) {
    { std::ofstream(dir.path() / name) << "x"; }
    // Grows the one-byte file to 41,943,040 bytes without writing them out. The stream above sits
    // in its own block so that it has closed before the size is changed.
    fs::resize_file(dir.path() / name, 40 * 1024 * 1024);
    auto huge = open(name);
    EXPECT_EQ(huge->readOnlyNote(), std::string(FilePreviewModel::tooLargeNote)) << name;
    EXPECT_EQ(huge->text(), "");
    EXPECT_EQ(huge->fileSize(), 40u * 1024 * 1024);
    EXPECT_FALSE(huge->isEditable());
  }
  // Being too large for the editor does not take away the read text: the button depends on the
  // type, and RTF keeps it.
  EXPECT_TRUE(open("huge.rtf")->offersReadText());
}

TEST_F(FilePreviewTest, AScannedPDFIsReadOnceWithProgressAndItsNote) {
  // Three default pages carry no text of their own, so each goes to the recogniser and the note
  // below has to say 3.
  previewWrite(dir.path() / "scan.pdf", TestSupport::pdfFile(std::vector<TestSupport::PdfPage>(3)));
  EveryPageRecognizer recognizer;
  std::atomic<int> runs = 0;
  auto model = open("scan.pdf", [&](const fs::path& file, const ChatKit::TextRecognizer::Options& options,
                                    const conc::CancellationToken& cancel) {
    ++runs;
    return ChatKit::DocumentExtractor::extract(file, true, options, cancel, &recognizer);
  });
  model->toggleReadText();
  EXPECT_EQ(model->content(), PreviewContent::readingPlaceholder);
  // Checked before the main executor has run, so the placeholder and its first progress text must
  // be set within the toggle call itself.
  EXPECT_EQ(model->readProgress(), "Reading the file…");
  ASSERT_TRUE(pumpUntil([&] { return model->readText().has_value(); }));
  EXPECT_EQ(model->content(), PreviewContent::readText);
  EXPECT_TRUE(
      model->readText()->starts_with("[3 scanned pages were read from the picture and may hold mistakes.]\n\n"
                                     "Scanned words"))
      << *model->readText();
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Reading scanned page 3 of 3…"), progress.end());
  EXPECT_EQ(model->readProgress(), std::nullopt);

  model->toggleReadText();
  EXPECT_EQ(model->content(), PreviewContent::pdf);
  model->toggleReadText();
  EXPECT_EQ(model->content(), PreviewContent::readText);
  // Lets work queued by the last switch run before counting, so a second read started by mistake
  // has a chance to show up.
  main.runUntilIdle();
  EXPECT_EQ(runs, 1);
}

TEST_F(FilePreviewTest, StopJoinAndLeavingTheScreen) {
  // Four bytes are enough, since the held extraction does not open the file and the PDF view is
  // chosen by name.
  previewWrite(dir.path() / "scan.pdf", "%PDF");
  HeldExtraction held;
  auto model = open("scan.pdf", held.extract());

  // Stop returns to the file; the next switch reads again.
  model->toggleReadText();
  // Waiting for the run to begin makes the stop hit an extraction in progress and not one still
  // queued.
  ASSERT_TRUE(pumpUntil([&] { return held.runs == 1; }));
  model->stopReading();
  EXPECT_EQ(model->content(), PreviewContent::pdf);
  EXPECT_FALSE(model->isReading());
  EXPECT_TRUE(held.tokens[0].isCancelled());

  // Switched off and on while the read runs: the read is joined.
  model->toggleReadText();
  ASSERT_TRUE(pumpUntil([&] { return held.runs == 2; }));
  // The first call goes back to the file and the second asks for the text again while run 2 is
  // still held. Had the second call started its own read, the count checked below would be 3.
  model->toggleReadText();
  model->toggleReadText();
  EXPECT_EQ(model->content(), PreviewContent::readingPlaceholder);
  held.release();
  ASSERT_TRUE(pumpUntil([&] { return model->readText().has_value(); }));
  EXPECT_EQ(held.runs, 2);
  EXPECT_EQ(*model->readText(), "held text");

  // Leaving the screen (or Escape closing the sheet) cancels a read and
  // resets its state.
  HeldExtraction second;
  auto other = open("scan.pdf", second.extract());
  other->toggleReadText();
  ASSERT_TRUE(pumpUntil([&] { return second.runs == 1; }));
  other->disappear();
  EXPECT_TRUE(second.tokens[0].isCancelled());
  EXPECT_FALSE(other->showsReadText());
  EXPECT_EQ(other->readProgress(), std::nullopt);
  EXPECT_FALSE(other->isReading());
  other->appear();
  EXPECT_EQ(other->content(), PreviewContent::pdf);
  // Both held objects live on this stack and their runs still point to them, so the runs must end
  // before the test returns. The last line then delivers what they left on the main executor.
  held.awaitRuns();
  second.awaitRuns();
  main.runUntilIdle();
}

TEST_F(FilePreviewTest, ReadFailuresShowTheirMessage) {
  previewWrite(dir.path() / "bad.docx", "not a zip");
  std::string expected;
  try {
    // The expected message is taken from the extractor itself, so the test does not depend on its
    // wording. If nothing were thrown the text would stay empty, which the assertion after the
    // catch stops.
    ChatKit::DocumentExtractor::extract(dir.path() / "bad.docx", true);
  } catch (const OrvaneCore::UserFacingError& error) {
    expected = error.message();
  }
  ASSERT_FALSE(expected.empty());
  auto model = open("bad.docx");
  model->toggleReadText();
  ASSERT_TRUE(pumpUntil([&] { return model->readText().has_value(); }));
  EXPECT_EQ(*model->readText(), expected);

  // An error that is not a UserFacingError shows a fixed sentence, and its own "decoder fault"
  // stays hidden. The lambda has to name its return type, since a body that only throws would be
  // deduced as void.
  auto other = open(
      "bad.docx",
      [](const fs::path&, const ChatKit::TextRecognizer::Options&,
         const conc::CancellationToken&) -> ChatKit::ExtractedDocument { throw std::runtime_error("decoder fault"); });
  other->toggleReadText();
  ASSERT_TRUE(pumpUntil([&] { return other->readText().has_value(); }));
  EXPECT_EQ(*other->readText(), "No text could be read from this file.");
}

// One page takes the singular, while 0 and 3 take the plural. Skipped pages alone still give a
// note that starts with 0, and only when both counts are 0 is the note empty.
TEST(FilePreviewNote, CountsOfRecognisedAndSkippedPages) {
  struct Case {
    Kind kind;
    int read;
    int skipped;
    std::string note;
  } cases[] = {
      {Kind::image, 1, 0, "[Read from the picture; it may hold mistakes.]\n\n"},
      {Kind::pdf, 1, 0, "[1 scanned page was read from the picture and may hold mistakes.]\n\n"},
      {Kind::pdf, 3, 5,
       "[3 scanned pages were read from the picture and may hold mistakes; 5 more scanned pages were not read.]\n\n"},
      {Kind::pdf, 0, 2,
       "[0 scanned pages were read from the picture and may hold mistakes; 2 more scanned pages were not read.]\n\n"},
      {Kind::pdf, 0, 0, ""},
      {Kind::image, 0, 0, ""},
  };
  for (const auto& c : cases) {
    ChatKit::ExtractedDocument document;
    document.kind = c.kind;
    document.recognizedPages = c.read;
    document.skippedPages = c.skipped;
    EXPECT_EQ(FilePreviewModel::readNote(document), c.note) << c.read << " " << c.skipped;
  }
}

TEST(FilePreviewAgent, ASaveRefreshesTheAgentsGitSummaryAndFiles) {
  agentcontrollertest::AgentHarness h;
  ASSERT_EQ(std::system(("git -C '" + h.project.string() + "' init -q").c_str()), 0);
  previewWrite(h.project / "main.c", "int main;\n");
  auto controller = h.controller;
  // The fourth service hands the model the agent's controller, which is how a save can reach it.
  FilePreviewModel model(h.project / "main.c", true, {h.main, {}, {}, [controller] { return controller; }, {}});
  model.appear();
  model.setText("int main(void);\n");
  model.save();
  ASSERT_TRUE(h.pumpUntil([&] { return h.controller->gitSummary().has_value(); }));
  // Nothing was ever committed in the new repository, so main.c is untracked and counts as the one
  // dirty file.
  EXPECT_EQ(h.controller->gitSummary()->dirtyCount, 1);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.controller->projectFiles().empty(); }));
  EXPECT_EQ(h.controller->projectFiles(), std::vector<std::string>{"main.c"});
}
