// A message row's actions, inline editor, reply variants, sources and
// attachments as data: over the real chat flow on a scripted engine and an
// in-memory chat store, the "Copied" confirmation on the manual clock and the
// clipboard of the offscreen application.
#include <Orvane/Views/chat/messages/MessageActions.hpp>
#include <Orvane/Views/chat/messages/MessageActionsModel.hpp>

#include <memory>
#include <string>
#include <vector>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>

#include <ChatKit/records/MessagePart.hpp>
#include <Orvane/Views/workspace/FilePreviewViewModel.hpp>

#include "../ChatKit/turn/ScriptedEngine.hpp"
#include "ComposerFixture.hpp"

namespace {

using namespace std::chrono_literals;
using ChatKitTests::Step;
using EngineKit::ChatRole;
using OrvaneCore::UUID;
using OrvaneViews::MessageActionsModel;

// Runs real turns through the chat flow, then compares what the actions model reports for the
// shown messages with expected strings. Each gated script stops a reply halfway, so that the busy
// state can be checked before the gate is opened. Messages are looked up by position in the live
// list at the time of the call, so the same position can name another message after an edit. The
// copy and attachment tests write the shown messages into the state directly and run no turn. The
// sources test uses no fixture, because it works on plain values.
QString idText(const UUID& id) { return QString::fromStdString(id.uuidString()); }

class MessageActionsTest : public ComposerTest::ComposerFixture {
 protected:
  // Hides the fixture's function of the same name so that the engine is also kept in the member.
  // It has to run before a test opens a gate or counts requests, since the pointer is null until
  // then.
  std::shared_ptr<ChatKitTests::ScriptedEngine> useScriptedEngine(std::vector<ChatKitTests::ScriptedEngine::Script> s) {
    engine = ComposerFixture::useScriptedEngine(std::move(s));
    return engine;
  }
  // A turn counts as over once the generation task is gone; the extra run of the loop then
  // finishes work still queued behind it. A failed ASSERT leaves only this helper, and the calling
  // test goes on.
  void waitForTurn() {
    ASSERT_TRUE(TestSupport::pumpUntil(
        main, [&] { return !state->tasks.generationTask(); }, 10s));
    main.runUntilIdle();
  }
  // Returns after the whole turn, so it suits only scripts without a gate. With a closed gate the
  // wait would run into its ten seconds, which is why gated turns here start with a regeneration.
  void send(const std::string& text) {
    ASSERT_TRUE(state->flows().chat.send(text));
    waitForTurn();
  }
  // Hands out the shown list by reference. Tests that want to alter messages take a copy with
  // auto, change that and set it back into the state.
  const std::vector<ChatKit::StoredMessage>& messages() const { return state->chats.messages(); }
  QString id(std::size_t at) const { return idText(messages().at(at).id); }
  // "kind:title[:off]" per action, in order.
  static std::vector<std::string> described(const QVariantList& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) {
      const auto m = a.toMap();
      std::string s = m["kind"].toString().toStdString() + ":" + m["title"].toString().toStdString();
      // An action with kind "edit", title "Edit" and enabled false becomes "edit:Edit:off". A map
      // without the key would read as false too, and so also get the suffix.
      if (!m["enabled"].toBool()) s += ":off";
      out.push_back(s);
    }
    return out;
  }
  // The callback captures the fixture, so a model must not outlive it; the tests hold theirs in a
  // local variable.
  std::unique_ptr<MessageActionsModel> makeModel() {
    return std::make_unique<MessageActionsModel>(*state, state->flows().chat,
                                                 [this] { return state->flows().chat.canStartTurn(); });
  }

  std::shared_ptr<ChatKitTests::ScriptedEngine> engine;
};

using Actions = std::vector<std::string>;

TEST_F(MessageActionsTest, ActionsFollowTheChatFlow) {
  // One script is used per turn, in order: Q1, Q2, then the regeneration. The gate in the third
  // splits its text into "So " and "far.".
  useScriptedEngine({{Step::text("A1")}, {Step::text("A2")}, {Step::text("So "), Step::gate(), Step::text("far.")}});
  selectStoredChat();
  send("Q1");
  send("Q2");
  auto model = makeModel();
  // Two sends give questions at 0 and 2 and replies at 1 and 3, so 3 is the last reply.
  ASSERT_EQ(messages().size(), 4u);
  EXPECT_EQ(described(model->actions(id(0), false)), (Actions{"copy:Copy", "edit:Edit", "fork:Fork from Here"}));
  EXPECT_EQ(described(model->actions(id(1), false)), (Actions{"copy:Copy", "fork:Fork from Here"}))
      << "only the last reply regenerates";
  EXPECT_EQ(described(model->actions(id(3), true)),
            (Actions{"copy:Copy", "regenerate:Regenerate", "continue:Continue", "fork:Fork from Here"}));

  // A last reply with tool calls or without text has no Continue.
  auto withCall = messages();
  // Only the parts change and the text "A2" stays, so the tool call alone must take Continue away.
  withCall[3].partsJSON = ChatKit::MessagePart::encodeList(
      {ChatKit::MessagePart::toolCall(EngineKit::ChatToolCall("c1", {"lookup", "{}"}))});
  state->chats.messages.set(withCall);
  EXPECT_EQ(described(model->actions(id(3), true)),
            (Actions{"copy:Copy", "regenerate:Regenerate", "fork:Fork from Here"}));
  auto empty = messages();
  // The tool call is removed first, so this time the empty text is the only reason for the missing
  // Continue.
  empty[3].partsJSON.reset();
  empty[3].content.clear();
  state->chats.messages.set(empty);
  EXPECT_EQ(described(model->actions(id(3), true)),
            (Actions{"copy:Copy", "regenerate:Regenerate", "fork:Fork from Here"}));
  empty[3].content = "A2";
  state->chats.messages.set(empty);

  // While a reply is generated: Copy of the text so far, the rest disabled, no Fork.
  model->trigger(id(3), "regenerate");
  // The gate holds the stream right after this text, so the busy state stays put for the checks
  // that follow.
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->turn.streamingText() == "So "; }, 10s));
  // The running reply's id comes from the turn, not from a position in the list.
  const auto streamed = idText(*state->turn.streamingMessageID());
  EXPECT_EQ(described(model->actions(streamed, false)),
            (Actions{"copy:Copy", "regenerate:Regenerate:off", "continue:Continue:off"}));
  // Edit stays in the list but disabled, while Fork is left out altogether.
  EXPECT_EQ(described(model->actions(id(0), false)), (Actions{"copy:Copy", "edit:Edit:off"}));
  model->trigger(streamed, "copy");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "So ");
  engine->open();
  waitForTurn();
  EXPECT_EQ(messages().back().content, "So far.");

  // No Fork in code mode.
  const auto shown = messages();
  state->chats.workMode.set(Orvane::WorkMode::code);
  // Puts the same messages back after the mode change, so the lookup of position 0 below does not
  // depend on what that change did to the list.
  state->chats.messages.set(shown);
  for (const auto& m : model->actions(id(0), false)) EXPECT_NE(m.toMap()["kind"].toString(), "fork");
}

TEST_F(MessageActionsTest, ForkFromHereMakesAndSelectsACopy) {
  useScriptedEngine({{Step::text("A1")}, {Step::text("A2")}});
  const auto thread = selectStoredChat();
  send("Q1");
  send("Q2");
  auto model = makeModel();
  model->trigger(id(1), "fork");
  // The fork finishes later on the loop; the changed selection is the sign that the copy exists
  // and can be read from the store.
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->chats.selectedChatID() != thread.id; }, 10s));
  const auto forked = *state->chats.selectedChatID();
  const auto copied = store->messages(forked);
  ASSERT_EQ(copied.size(), 2u) << "up to and including the message";
  EXPECT_EQ(copied[0].content, "Q1");
  EXPECT_EQ(copied[1].content, "A1");
  EXPECT_EQ(store->messages(thread.id).size(), 4u) << "the chat itself is unchanged";

  // Asked while a reply runs, it says so and forks nothing.
  state->tasks.generationTask.set(conc::spawn(main, []() -> conc::Task<void> { co_return; }()));
  // Calls the flow directly because the model offers no Fork while a task is set. The status is
  // read without running the loop, so the refusal must be in place when the call returns.
  state->flows().chat.forkChat(messages().front());
  ASSERT_TRUE(state->status.status());
  ASSERT_TRUE(state->status.status()->errorValue());
  EXPECT_EQ(state->status.status()->errorValue()->message(), "Wait for the reply to finish, then fork the chat.");
  state->tasks.generationTask.set(std::nullopt);
}

TEST_F(MessageActionsTest, CopyShowsCopiedForItsTimeAndPutsPlainText) {
  auto user = ViewsTest::storedMessage(UUID::random(), ChatRole::user, "**bold** and `code`");
  state->chats.messages.set({user});
  auto model = makeModel();
  QSignalSpy changes(model.get(), &MessageActionsModel::changed);
  model->trigger(idText(user.id), "copy");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "**bold** and `code`") << "the Markdown as written, as plain text";
  // Without an HTML form on the clipboard, even a rich text field receives the literal asterisks
  // and backticks.
  EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasHtml());
  EXPECT_TRUE(model->copied(idText(user.id)));
  EXPECT_EQ(described(model->actions(idText(user.id), true)).front(), "copy:Copied");
  EXPECT_EQ(model->actions(idText(user.id), true).front().toMap()["symbol"], "checkmark");
  EXPECT_EQ(described(model->actions(idText(user.id), false)).front(), "copy:Copy") << "the menu keeps its title";

  // The first copy is at 0 ms and the second at 600. After 599 more, at 1199, the confirmation
  // still shows, and at 1200 it ends. Had the second copy restarted the time, it would have lasted
  // until 1800.
  clock.advance(600ms);
  main.runUntilIdle();
  model->trigger(idText(user.id), "copy");
  clock.advance(599ms);
  main.runUntilIdle();
  EXPECT_TRUE(model->copied(idText(user.id)));
  clock.advance(1ms);
  main.runUntilIdle();
  EXPECT_FALSE(model->copied(idText(user.id))) << "a second copy does not lengthen the confirmation";
  EXPECT_EQ(described(model->actions(idText(user.id), true)).front(), "copy:Copy");
  // One change for showing the confirmation and one for ending it; the lower bound leaves room for
  // further signals.
  EXPECT_GE(changes.count(), 2);
}

TEST_F(MessageActionsTest, InlineEditOpensMovesCancelsAndSends) {
  useScriptedEngine({{Step::text("A1")}, {Step::text("A2")}, {Step::text("New answer")}});
  selectStoredChat();
  send("First question");
  send("Second question");
  auto model = makeModel();
  QSignalSpy focus(model.get(), &MessageActionsModel::focusEditor);

  model->trigger(id(0), "edit");
  EXPECT_EQ(model->editingMessageID(), id(0));
  ASSERT_EQ(focus.count(), 1);
  // The second signal argument carries the text the editor has to start with.
  EXPECT_EQ(focus.back().at(1).toString(), "First question");
  // Edit on a second message moves the editor with that message's text.
  model->trigger(id(2), "edit");
  EXPECT_EQ(model->editingMessageID(), id(2));
  EXPECT_EQ(focus.back().at(1).toString(), "Second question");
  // Edit again on the open editor gives the stored text back.
  model->trigger(id(2), "edit");
  // The third signal comes from Edit on the message already open: the id does not change, yet the
  // signal must be sent again, or a changed draft would stay.
  EXPECT_EQ(focus.count(), 3);
  EXPECT_EQ(focus.back().at(1).toString(), "Second question");

  // Cancel closes without sending and hands the focus to the composer.
  const auto requests = state->chats.composerFocusRequest();
  model->cancelEdit(id(2));
  EXPECT_FALSE(state->chats.editingMessageID());
  // The focus request is a counter, so it is compared with the value saved before: one more after
  // Cancel, two more after the later send.
  EXPECT_EQ(state->chats.composerFocusRequest(), requests + 1);
  EXPECT_EQ(messages().size(), 4u);
  EXPECT_EQ(messages()[2].content, "Second question");
  // Both requests belong to the two sends; neither editing nor cancelling asked the engine for
  // anything.
  EXPECT_EQ(engine->requests().size(), 2u);

  // Blank drafts are not sendable.
  model->startEditing(id(0));
  EXPECT_FALSE(model->canSendEdit(" \n\t "));
  // The send checks the draft itself and returns false, so it does not depend on the caller asking
  // first.
  EXPECT_FALSE(model->sendEdit(id(0), " \n\t "));
  EXPECT_EQ(model->editingMessageID(), id(0)) << "the editor stays open";
  EXPECT_TRUE(model->canSendEdit("x"));

  // A sent edit, trimmed, replaces everything after the message.
  EXPECT_TRUE(model->sendEdit(id(0), "  Better question \n"));
  // Closing the editor and moving the focus happen within the call, before the new turn is waited
  // for.
  EXPECT_FALSE(state->chats.editingMessageID());
  EXPECT_EQ(state->chats.composerFocusRequest(), requests + 2);
  waitForTurn();
  // Four messages become two: the edited question keeps position 0, and the second question goes
  // along with both old replies.
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_EQ(messages()[0].content, "Better question");
  EXPECT_EQ(messages()[1].content, "New answer");
  // Reads the store as well, to show that the replacement was saved and not just displayed.
  const auto stored = store->messages(messages()[0].threadID);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "Better question");
}

TEST_F(MessageActionsTest, VariantsWithTheRealStore) {
  std::vector<ChatKitTests::ScriptedEngine::Script> scripts;
  // Eleven replies without a gate cover the first send and ten regenerations: one, then eight in
  // the loop, then one more. The gated twelfth is for the busy check at the end.
  for (int i = 1; i <= 11; ++i) scripts.push_back({Step::text("Version " + std::to_string(i))});
  scripts.push_back({Step::gate(), Step::text("Later")});
  useScriptedEngine(scripts);
  selectStoredChat();
  send("Q");
  auto model = makeModel();
  EXPECT_TRUE(model->variantSwitcher(id(1)).isEmpty()) << "a reply never regenerated has no switcher";

  state->flows().chat.regenerateLastReply();
  waitForTurn();
  auto s = model->variantSwitcher(id(1));
  EXPECT_EQ(s["position"], "2 / 2");
  EXPECT_EQ(s["accessibility"], "Reply 2 of 2");
  EXPECT_TRUE(s["previousEnabled"].toBool());
  EXPECT_FALSE(s["nextEnabled"].toBool()) << "Next disabled at the last";
  const auto question = messages()[0];
  // Indexes count from zero while the label counts from one: at "2 / 2" the current index is 1, so
  // this selects 0, the first version.
  model->selectVariant(id(1), s["current"].toInt() - 1);
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return messages()[1].content == "Version 1"; }, 10s));
  s = model->variantSwitcher(id(1));
  EXPECT_EQ(s["position"], "1 / 2");
  EXPECT_FALSE(s["previousEnabled"].toBool()) << "Previous disabled at 1";
  EXPECT_TRUE(s["nextEnabled"].toBool());
  EXPECT_EQ(messages()[0], question) << "switching touches no other message";
  EXPECT_FALSE(state->tasks.generationTask()) << "and starts no turn";
  // The two requests are the send and the one regeneration; switching added none.
  EXPECT_EQ(engine->requests().size(), 2u);
  model->selectVariant(id(1), 1);
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return messages()[1].content == "Version 2"; }, 10s));

  for (int i = 0; i < 8; ++i) {
    state->flows().chat.regenerateLastReply();
    waitForTurn();
  }
  EXPECT_EQ(model->variantSwitcher(id(1))["position"], "10 / 10") << "ten versions after nine regenerations";
  // The tenth regeneration would make eleven versions, but the position stays at ten because the
  // oldest is dropped.
  state->flows().chat.regenerateLastReply();
  waitForTurn();
  EXPECT_EQ(model->variantSwitcher(id(1))["position"], "10 / 10");
  const auto variants = messages()[1].variants();
  // Nine, not ten, because the shown version is held by the message itself: versions 2 to 10 are
  // here and Version 11 is the message's content.
  ASSERT_EQ(variants.size(), 9u);
  EXPECT_EQ(variants.front().content, "Version 2") << "the oldest version is gone";
  EXPECT_EQ(messages()[1].content, "Version 11");

  // Both disabled while any reply is generated.
  model->selectVariant(id(1), 0);
  main.runUntilIdle();
  // Index 0 now leads to Version 2, since Version 1 was dropped and the rest moved down.
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return messages()[1].content == "Version 2"; }, 10s));
  state->flows().chat.regenerateLastReply();
  ASSERT_TRUE(state->tasks.generationTask());
  s = model->variantSwitcher(id(1));
  // An empty switcher is accepted as well, as it offers no button to press.
  if (!s.isEmpty()) {
    EXPECT_FALSE(s["previousEnabled"].toBool());
    EXPECT_FALSE(s["nextEnabled"].toBool());
  }
  engine->open();
  waitForTurn();
}

TEST(MessageSources, SummariesRowsAndLinks) {
  using C = ChatKit::MessagePart::Citation;
  using OrvaneViews::sourcesCard;
  // The two builders differ in what decides the kind of row: the first sets the document "Web"
  // together with a source, the second leaves the source out unless given.
  const auto web = [](std::string source, std::string text = "t") {
    return C{"Web", std::move(source), std::move(text)};
  };
  const auto passage = [](std::string doc, std::optional<std::string> source = std::nullopt) {
    return C{std::move(doc), std::move(source), "p"};
  };

  auto card = sourcesCard({web("https://www.example.org/a?b=1")});
  EXPECT_EQ(card.symbol, "globe");
  EXPECT_EQ(card.summary, "Searched the web \u00B7 1 source");
  ASSERT_EQ(card.web.size(), 1u);
  EXPECT_EQ(card.web[0].title, "example.org") << "www. dropped";
  EXPECT_EQ(card.web[0].tooltip, "https://www.example.org/a?b=1");
  EXPECT_EQ(card.web[0].link, "https://www.example.org/a?b=1");
  EXPECT_TRUE(card.passages.empty());

  card = sourcesCard({passage("notes.pdf")});
  EXPECT_EQ(card.symbol, "text.quote");
  EXPECT_EQ(card.summary, "Read 1 passage of notes.pdf");
  EXPECT_TRUE(card.web.empty());

  // The name "Web" is not enough to make a web row; a source has to be there too.
  card = sourcesCard({C{"Web", std::nullopt, "x"}});
  EXPECT_EQ(card.summary, "Read 1 passage of Web") << "a Web document without a source is a passage";
  ASSERT_EQ(card.passages.size(), 1u);
  EXPECT_EQ(card.passages[0].title, "Web");

  // Passages are counted singly but documents by distinct name: three from "a" name the document,
  // while one each from "a" and "b" give a document count.
  EXPECT_EQ(sourcesCard({passage("a"), passage("a"), passage("a")}).summary, "Read 3 passages of a");
  EXPECT_EQ(sourcesCard({passage("a"), passage("b")}).summary, "Read 2 passages from 2 documents");

  // Web rows before passages, each list in stored order; titles of passages.
  card = sourcesCard({passage("doc", "doc, page 3"), web("http://one.test/"), passage("b"), web("https://two.test/")});
  EXPECT_EQ(card.summary, "Searched the web \u00B7 2 sources \u00B7 Read 2 passages from 2 documents");
  ASSERT_EQ(card.web.size(), 2u);
  EXPECT_EQ(card.web[0].title, "one.test");
  EXPECT_EQ(card.web[1].title, "two.test");
  // A passage's source serves as its title when there is one; otherwise the document name does.
  EXPECT_EQ(card.passages[0].title, "doc, page 3");
  EXPECT_EQ(card.passages[1].title, "b");

  // Sources that do not parse or are not http(s) have no link.
  struct Case {
    std::string source;
    bool linkable;
    std::string title;
  };
  for (const auto& c : std::vector<Case>{{"not a url", false, "not a url"},
                                         {"ftp://files.test/x", false, "files.test"},
                                         {"javascript:alert(1)", false, "javascript:alert(1)"},
                                         {"httpx://odd.test/", false, "odd.test"},
                                         {"http://[bad", false, "http://[bad"},
                                         {"HTTPS://WWW.Upper.test/", true, "upper.test"}}) {
    EXPECT_EQ(OrvaneViews::sourceIsLinkable(c.source), c.linkable) << c.source;
    EXPECT_EQ(OrvaneViews::sourceLinkTitle(c.source), c.title) << c.source;
    const auto row = sourcesCard({web(c.source)}).web.at(0);
    // A source that cannot be linked still keeps its row; only the link is empty.
    EXPECT_EQ(row.link.empty(), !c.linkable) << c.source;
  }
}

TEST_F(MessageActionsTest, AttachmentItemsAndOpening) {
  ChatKit::StoredAttachment picture;
  picture.id = UUID::random();
  picture.kind = ChatKit::StoredAttachment::Kind::image;
  picture.filename = "photo.png";
  picture.mime = "image/png";
  // Starts as a copy of the picture, so the id, kind, name and type must all be replaced; the
  // sheet below copies this one and keeps its document kind.
  ChatKit::StoredAttachment text = picture;
  text.id = UUID::random();
  text.kind = ChatKit::StoredAttachment::Kind::document;
  text.filename = "notes (final).txt";
  text.mime = "text/plain";
  ChatKit::StoredAttachment sheet = text;
  sheet.id = UUID::random();
  sheet.filename = "sheet.ods";
  sheet.mime = "application/vnd.oasis.opendocument.spreadsheet";
  const UUID missing = UUID::random();

  auto user = ViewsTest::storedMessage(UUID::random(), ChatRole::user, "");
  // The part names the second file "notes.txt" while its record says "notes (final).txt", which
  // shows which name wins. The last id has no record, so only the part's name is left for it.
  user.partsJSON = ChatKit::MessagePart::encodeList(
      {ChatKit::MessagePart::image({picture.id, "photo.png"}), ChatKit::MessagePart::document({text.id, "notes.txt"}),
       ChatKit::MessagePart::document({sheet.id, "sheet.ods"}), ChatKit::MessagePart::document({missing, "gone.pdf"})});
  state->chats.messages.set({user});
  state->composer.attachmentsByID.set({{picture.id, picture}, {text.id, text}, {sheet.id, sheet}});
  // The text file has a record but no path here, so it is listed as a normal chip and yet has
  // nothing to open.
  state->composer.attachmentURLs.set({{picture.id, "/files/photo.png"}, {sheet.id, "/files/sheet.ods"}});

  auto model = makeModel();
  std::vector<QString> opened;
  // Collects the paths handed to the opener instead of opening them, so they can be compared at
  // the end.
  model->setOpener([&](const QString& path) { opened.push_back(path); });
  // The preview the message's row opens as its sheet.
  const auto previewed = [&] { return model->preview() ? model->preview()->property("path").toString() : QString(); };

  const auto items = model->attachments(idText(user.id));
  ASSERT_EQ(items.size(), 4);
  const auto item = [&](int i) { return items[i].toMap(); };
  EXPECT_EQ(item(0)["kind"], "thumbnail");
  EXPECT_EQ(item(1)["kind"], "chip");
  EXPECT_EQ(item(1)["symbol"], "doc.text");
  EXPECT_EQ(item(1)["filename"], "notes (final).txt") << "the record's name";
  EXPECT_EQ(item(1)["tooltip"], "Preview notes (final).txt");
  EXPECT_EQ(item(3)["kind"], "missing");
  EXPECT_EQ(item(3)["symbol"], "doc");
  EXPECT_EQ(item(3)["filename"], "gone.pdf");
  EXPECT_EQ(item(3)["tooltip"], "This file is no longer available.");

  // Neither has a path: the text file lacks only that, the missing one lacks its record too. Both
  // calls must do nothing.
  model->openAttachment(idText(user.id), item(1)["id"].toString());
  model->openAttachment(idText(user.id), item(3)["id"].toString());
  EXPECT_EQ(previewed(), "") << "no file, no preview";
  EXPECT_TRUE(opened.empty());
  model->openAttachment(idText(user.id), item(0)["id"].toString());
  EXPECT_EQ(previewed(), "/files/photo.png");
  EXPECT_EQ(model->previewMessageID(), idText(user.id));
  model->openAttachment(idText(user.id), item(2)["id"].toString());
  // Comparing the whole list also proves that the picture went to the preview alone and never
  // reached the opener.
  EXPECT_EQ(opened, (std::vector<QString>{"/files/sheet.ods"})) << "a kind the preview cannot show";
}

}  // namespace
