// The section of the chat's waiting messages as data, over the real chat
// queue and chat flow on a scripted engine: the header while a reply runs,
// after it stopped and after a restart; Send Now; the editor's refusals,
// saves and cancels; a reply finishing during an edit; drops and pastes of
// files; the file chips and "Add Files…".
#include <Orvane/Views/chat/messages/ChatQueueSectionModel.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "../ChatKit/turn/ScriptedEngine.hpp"
#include "ComposerFixture.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ChatKitTests::Step;
using OrvaneCore::UUID;
using OrvaneViews::ChatQueueSectionModel;

class ChatQueueSectionTest : public ComposerTest::ComposerFixture {
 protected:
  ChatQueueSectionTest() {
    state->flows().chat.installChatTurnCalls();
    state->queues.chatQueueOn = true;
    auto restore = conc::spawn(main, state->flows().launch.restoreChatQueue());
    EXPECT_TRUE(TestSupport::pumpUntil(
        main, [&] { return restore.isDone(); }, 10s));
  }
  void useScriptedEngine(std::vector<ChatKitTests::ScriptedEngine::Script> s) {
    engine = ComposerFixture::useScriptedEngine(std::move(s));
  }
  UUID selectStoredChatID() { return selectStoredChat().id; }
  bool waitForTurn() {
    const bool done = TestSupport::pumpUntil(
        main, [&] { return !state->tasks.generationTask(); }, 10s);
    main.runUntilIdle();
    return done;
  }
  // Starts the first turn and returns once its reply runs in the shown chat.
  void sendFirst(const std::string& text) {
    ASSERT_TRUE(state->flows().chat.send(text));
    ASSERT_TRUE(TestSupport::pumpUntil(
        main, [&] { return state->turn.generatingThreadID().has_value(); }, 10s));
  }
  QVariantMap item(const ChatQueueSectionModel& model, int at) const { return model.items().at(at).toMap(); }
  std::vector<std::string> userTexts(const UUID& thread) {
    std::vector<std::string> out;
    for (const auto& m : store->messages(thread))
      if (m.role == EngineKit::ChatRole::user) out.push_back(m.content);
    return out;
  }
  ChatKit::StoredAttachment fileRecord(std::string name, ChatKit::StoredAttachment::Kind kind) {
    ChatKit::StoredAttachment a;
    a.id = UUID::random();
    a.kind = kind;
    a.filename = std::move(name);
    a.mime = kind == ChatKit::StoredAttachment::Kind::image ? "image/png" : "text/plain";
    a.bytes = 10;
    a.path = "thread/" + a.filename;
    return a;
  }
  void addRecord(const UUID& thread, const QString& item, ChatKit::StoredAttachment a) {
    const auto id = *UUID::parse(item.toStdString());
    a.threadID = thread;
    state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) { q.addAttachments({a}, id, thread); });
  }
  fs::path file(const std::string& name) {
    const auto path = home() / "files" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "content of " << name;
    return path;
  }

  std::shared_ptr<ChatKitTests::ScriptedEngine> engine;
};

TEST_F(ChatQueueSectionTest, HeaderSendNowAndRestart) {
  useScriptedEngine({{Step::gate(), Step::text("One.")}, {Step::text("Two.")}});
  const auto thread = selectStoredChatID();
  ChatQueueSectionModel model(*state, state->flows().chat);
  sendFirst("first");
  ASSERT_TRUE(state->flows().chat.send("waiting 1"));
  EXPECT_EQ(model.headerText(), "Waiting for this reply to finish");
  EXPECT_TRUE(model.replyRunning()) << "the chip, no Send Now";
  EXPECT_EQ(model.chipText(), "Queued");
  ASSERT_TRUE(state->flows().chat.send("waiting 2"));
  EXPECT_EQ(model.chipText(), QString::fromUtf8("Queued \u00B7 2 waiting"));
  ASSERT_EQ(model.items().size(), 2);
  EXPECT_EQ(item(model, 0)["text"], "waiting 1");

  state->flows().chat.stopTurns();
  engine->open();  // the stopped stream lets go of its gate
  ASSERT_TRUE(waitForTurn());
  EXPECT_FALSE(model.replyRunning());
  EXPECT_EQ(model.headerText(), "Not sent: the reply stopped first");
  EXPECT_TRUE(model.sendNowEnabled());
  model.edit(item(model, 1)["id"].toString());
  EXPECT_FALSE(model.sendNowEnabled()) << "no Send Now while a message is in edit";
  model.cancel();
  EXPECT_TRUE(model.sendNowEnabled());
  state->models.loadedModels.set({});
  EXPECT_FALSE(model.sendNowEnabled()) << "only when a turn can start";
  EXPECT_TRUE(state->flows().loading.useAppleOnDeviceModel());

  // After a restart the waiting messages were kept; newly queued ones show the other texts.
  const auto kept = *UUID::parse(item(model, 0)["id"].toString().toStdString());
  state->queues.chatQueueKept.set({kept});
  EXPECT_EQ(model.headerText(), "Not sent: the app was closed first");
  model.sendNow();
  ASSERT_TRUE(waitForTurn());
  ASSERT_GE(userTexts(thread).size(), 2u);
  EXPECT_EQ(userTexts(thread)[1], "waiting 1");
  state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) { q.add("queued later", {}, thread); });
  EXPECT_EQ(model.headerText(), "Not sent: the reply stopped first");
}

TEST_F(ChatQueueSectionTest, EditorRefusalsSavesAndCancels) {
  useScriptedEngine({{Step::gate(), Step::text("One.")}, {Step::text("Two.")}, {Step::text("Three.")}});
  const auto thread = selectStoredChatID();
  ChatQueueSectionModel model(*state, state->flows().chat);
  sendFirst("first");
  ASSERT_TRUE(state->flows().chat.send("waiting 1"));
  ASSERT_TRUE(state->flows().chat.send("waiting 2"));
  const QString first = item(model, 0)["id"].toString();

  model.edit(first);
  EXPECT_TRUE(item(model, 0)["inEdit"].toBool());
  EXPECT_EQ(model.textOf(first), "waiting 1");
  EXPECT_FALSE(model.save(" \n "));
  EXPECT_EQ(model.refusal(), "A message needs some text or a file.");
  EXPECT_EQ(model.editingID(), first) << "the editor stays";
  addRecord(thread, first, fileRecord("notes.txt", ChatKit::StoredAttachment::Kind::document));
  EXPECT_EQ(model.refusal(), "A message needs some text.");
  EXPECT_TRUE(model.save(" \n ")) << "with a file an empty text is stored";
  EXPECT_TRUE(model.refusal().isEmpty());
  EXPECT_EQ(item(model, 0)["text"], "");
  EXPECT_EQ(item(model, 0)["files"], "notes.txt");

  // A reply finishing during the edit of the first message sends nothing until Save.
  model.edit(first);
  EXPECT_TRUE(model.save("changed"));
  model.edit(first);
  engine->open();
  ASSERT_TRUE(waitForTurn());
  EXPECT_EQ(userTexts(thread), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(model.save("changed again"));
  ASSERT_TRUE(waitForTurn());
  EXPECT_EQ(userTexts(thread), (std::vector<std::string>{"first", "changed again", "waiting 2"}))
      << "Save let the held line go";

  // Removing the edited message closes the editor.
  const auto queue = [&](const std::string& text) {
    state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) { q.add(text, {}, thread); });
    return model.items().back().toMap()["id"].toString();
  };
  const QString third = queue("waiting 3");
  const QString second = queue("waiting 4");
  model.edit(third);
  model.edit(second);
  EXPECT_FALSE(item(model, 0)["inEdit"].toBool()) << "the editor moved";
  EXPECT_EQ(item(model, 0)["text"], "waiting 3");
  model.remove(second);
  model.remove(second);
  EXPECT_TRUE(model.editingID().isEmpty());
  ASSERT_EQ(model.items().size(), 1);

  // The last file off a message without text, then Cancel, removes it.
  ASSERT_EQ(item(model, 0)["id"].toString(), third);
  addRecord(thread, third, fileRecord("photo.png", ChatKit::StoredAttachment::Kind::image));
  model.edit(third);
  EXPECT_TRUE(model.save(""));
  ASSERT_EQ(item(model, 0)["attachments"].toList().size(), 1);
  EXPECT_EQ(item(model, 0)["attachments"].toList().at(0).toMap()["symbol"], "photo");
  EXPECT_EQ(item(model, 0)["attachments"].toList().at(0).toMap()["help"], "Take photo.png off this message");
  model.edit(third);
  model.removeFile(item(model, 0)["attachments"].toList().at(0).toMap()["id"].toString());
  ASSERT_EQ(model.items().size(), 1) << "the message stays during the edit";
  model.cancel();
  EXPECT_TRUE(model.items().isEmpty());
}

TEST_F(ChatQueueSectionTest, DropsPastesAndAddFiles) {
  useScriptedEngine({{Step::gate(), Step::text("One.")}});
  selectStoredChat();
  ChatQueueSectionModel model(*state, state->flows().chat);
  sendFirst("first");
  ASSERT_TRUE(state->flows().chat.send("waiting 1"));
  ASSERT_TRUE(state->flows().chat.send("waiting 2"));
  const QString first = item(model, 0)["id"].toString();
  const QString second = item(model, 1)["id"].toString();
  EXPECT_TRUE(model.addFilesEnabled());
  EXPECT_EQ(model.addFilesHelp(), "Add files to this waiting message");

  // A drag highlights only the row under it.
  model.dragEntered(first);
  model.dragEntered(second);
  EXPECT_FALSE(item(model, 0)["dropTarget"].toBool());
  EXPECT_TRUE(item(model, 1)["dropTarget"].toBool());
  model.dragLeft(first);
  EXPECT_TRUE(item(model, 1)["dropTarget"].toBool()) << "a row that lost the target leaves it alone";
  model.dragLeft(second);
  EXPECT_FALSE(item(model, 1)["dropTarget"].toBool());

  // Drops: refused without a file URL; a picture alone is refused.
  QMimeData text;
  text.setText("just text");
  EXPECT_FALSE(model.drop(first, text));
  QMimeData picture;
  picture.setImageData(QImage(4, 4, QImage::Format_RGB32));
  EXPECT_FALSE(model.drop(first, picture));
  EXPECT_TRUE(model.dropURLs(first, {QUrl::fromLocalFile(QString::fromStdString(file("a.txt").string()))}));
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return item(model, 0)["files"].toString() == "a.txt"; }, 10s));

  // A pasted picture becomes a PNG handed to the message in edit.
  model.edit(second);
  QImage image(6, 4, QImage::Format_RGB32);
  image.fill(Qt::blue);
  QMimeData pasted;
  pasted.setImageData(image);
  // (The on-device model here takes no pictures, so the chat flow refuses
  // to add it; what the section owes is handing the PNG over.)
  EXPECT_TRUE(model.paste(pasted));
  main.runUntilIdle();

  // Without a chat model: drops refused, a paste taken but adding nothing,
  // "Add Files…" disabled with the reason as its help.
  state->models.loadedModels.set({});
  state->models.chatModelID.set(std::nullopt);
  EXPECT_FALSE(model.dropURLs(first, {QUrl::fromLocalFile(QString::fromStdString(file("b.txt").string()))}));
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString(file("c.txt").string()))});
  EXPECT_TRUE(model.paste(files));
  main.runUntilIdle();
  EXPECT_TRUE(item(model, 1)["attachments"].toList().isEmpty());
  EXPECT_FALSE(model.addFilesEnabled());
  EXPECT_EQ(model.addFilesHelp(), "Load a model to attach files.");
  model.cancel();
  engine->open();
  waitForTurn();
}

// The section's QML: a person types a whole new text into the message in
// edit while the queue changes around it (the reply ends, another message
// joins the queue, a file is dragged over another row); the editor is the same one
// throughout, keeps its focus and draft, and Return stores all of it.
TEST_F(ChatQueueSectionTest, TheMessageInEditKeepsItsEditorAndDraftWhileTheQueueChanges) {
  useScriptedEngine(
      {{Step::gate(), Step::text("One.")}, {Step::text("Two.")}, {Step::text("Three.")}, {Step::text("Four.")}});
  const auto thread = selectStoredChatID();
  ChatQueueSectionModel model(*state, state->flows().chat);
  sendFirst("first");
  ASSERT_TRUE(state->flows().chat.send("waiting 1"));
  ASSERT_TRUE(state->flows().chat.send("waiting 2"));

  OrvaneViews::registerViewTypes();
  QQmlEngine qml;
  qml.addImportPath(OrvaneViews::qmlImportPath);
  QQmlComponent component(&qml);
  component.setData(
      "import QtQuick\nimport Orvane.Views.Messages\nWindow { width: 700; height: 500; property var queueModel\n"
      "  ChatQueueSection { width: parent.width; queue: queueModel } }",
      QUrl("qrc:/chat-queue-test/section.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"queueModel", QVariant::fromValue<QObject*>(&model)}})));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  window->show();
  const auto settle = [&] {
    for (int i = 0; i < 5; ++i) {
      main.runUntilIdle();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // rows made again go now
  };
  const auto type = [&](const QString& text) {
    for (const QChar c : text) {
      QTest::keyClick(window.get(), c.toLatin1());
      settle();
    }
  };
  settle();
  model.edit(item(model, 0)["id"].toString());
  settle();
  QPointer<QQuickItem> field = ViewsTest::itemNamed(window->contentItem(), QStringLiteral("chatQueueField"));
  ASSERT_TRUE(field);
  ASSERT_TRUE(field->hasActiveFocus());
  QTest::keyClick(window.get(), Qt::Key_A, Qt::ControlModifier);
  type(QStringLiteral("run the"));

  engine->open();  // the first reply ends: the header changes, nothing is sent during the edit
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !model.replyRunning(); }, 10s));
  settle();
  type(QStringLiteral(" tests"));
  state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) { q.add("waiting 3", {}, thread); });
  settle();
  ASSERT_EQ(model.items().size(), 3);
  model.dragEntered(item(model, 1)["id"].toString());
  settle();
  type(QStringLiteral(" again"));
  model.dragLeft(item(model, 1)["id"].toString());
  settle();

  ASSERT_TRUE(field) << "the editor was made again while the queue changed";
  EXPECT_TRUE(field->hasActiveFocus());
  const QString typed = QStringLiteral("run the tests again");
  EXPECT_EQ(field->property("text").toString(), typed);
  EXPECT_EQ(field->property("cursorPosition").toInt(), typed.size());
  EXPECT_EQ(userTexts(thread), (std::vector<std::string>{"first"}));
  QTest::keyClick(window.get(), Qt::Key_Return);
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return userTexts(thread).size() == 4 && !state->tasks.generationTask(); }, 10s));
  EXPECT_EQ(userTexts(thread), (std::vector<std::string>{"first", "run the tests again", "waiting 2", "waiting 3"}));
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
