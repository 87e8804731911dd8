// The project hooks notice and sheet over a real agent controller reading a
// real hooks file in its project, and a root state in power mode: the
// request and answer rows, the hook headers and problems, answers stored
// for the exact list shown, Escape as the refusal, and nothing outside power
// mode.
#include <fstream>

#include "AgentViewsFixture.hpp"

namespace {

using agentviewstest::AgentViewsFixture;

// Feeds hook lists to the controller, mostly by writing the project's file and reloading it, and
// checks what the hooks model and its sheet make of them. writeHooks() replaces the file, which
// puts the question to the user again when the list differs from the answered one. Answers come
// either from answer() on the model or from a key press in the hosted sheet, and both show up in
// the face's trust value. The app mode in the shared settings decides whether that face shows
// anything at all.
class ProjectHooksTest : public AgentViewsFixture {
 protected:
  // Power mode is the starting point of each test, since in the other modes trust reads "none"
  // even with hooks in the file.
  ProjectHooksTest() { settings.mode.set(Orvane::AppMode::power); }
  void writeHooks(const std::string& json) {
    std::filesystem::create_directories(h.project / ".agents");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reload reads it.
    std::ofstream(h.project / ".agents/hooks.json") << json;
    h.controller->reloadProjectHooks();
  }
  QVariantMap face() const { return views->projectHooks()->face(); }
  // Keeps the hooks in the order of the face, so a comparison checks order and count along with
  // the wording.
  QStringList headers() const {
    QStringList out;
    for (const auto& hook : face()["hooks"].toList()) out.append(hook.toMap()["header"].toString());
    return out;
  }
};

TEST_F(ProjectHooksTest, OneHookOrThreeHooksAskInTheirOwnWords) {
  EXPECT_EQ(face()["trust"], "none") << "no hooks file";
  writeHooks(R"([{"event":"before_tool","command":"npm run lint","timeout":20}])");
  EXPECT_EQ(face()["trust"], "pending");
  EXPECT_EQ(face()["requestText"],
            "This project wants to run a command of its own around the agent's work. It is off until you allow it.");
  EXPECT_EQ(headers(), QStringList{"Before a tool \u00B7 up to 20 s"}) << "no tools: the trigger, then the limit";

  // The fourth entry names an event that isn't known, so it counts as a problem and not as a hook:
  // four entries give "3 commands" and one problem.
  writeHooks(R"([{"event":"before_tool","tools":"edit_file","command":"a"},
                 {"event":"after_tool","command":"b"},{"event":"turn_end","command":"make test","timeout":120},
                 {"event":"sometime","command":"c"}])");
  EXPECT_EQ(face()["requestText"],
            "This project wants to run 3 commands of its own around the agent's work. They "
            "are off until you allow them.");
  // The first two hooks set no timeout and show 30 s; the third shows its own 120 s.
  EXPECT_EQ(headers(), (QStringList{"Before a tool: edit_file \u00B7 up to 30 s", "After a tool \u00B7 up to 30 s",
                                    "When the agent finishes \u00B7 up to 120 s"}));
  EXPECT_EQ(face()["problems"].toStringList().size(), 1);
  EXPECT_EQ(face()["note"], "Your answer is for this exact list. If the file changes, Orvane asks again.");
  views->projectHooks()->review();
  EXPECT_TRUE(state->agents.showProjectHooksSheet());
  // Answering closes the sheet as well as storing the answer, so no separate step lowers the flag.
  views->projectHooks()->answer(true);
  EXPECT_FALSE(state->agents.showProjectHooksSheet());
  EXPECT_EQ(face()["trust"], "allowed");
  EXPECT_EQ(face()["answerText"], "Project hooks: on (3)");
  EXPECT_EQ(face()["note"], "You allowed this list. If the file changes, Orvane asks again.");

  // An edited file asks again.
  writeHooks(R"([{"event":"before_tool","command":"a"},{"event":"after_tool","command":"b --changed"}])");
  // The allowance was for the three earlier hooks; a list with a changed command doesn't inherit
  // it and is pending again.
  EXPECT_EQ(face()["trust"], "pending");
  EXPECT_EQ(face()["note"], "Your answer is for this exact list. If the file changes, Orvane asks again.");

  // A turn-end hook never shows tools, whatever it holds.
  AgentKit::AgentHook end;
  end.event = AgentKit::AgentHook::Event::turnEnd;
  end.tools = "edit_file";
  end.command = "make";
  // Setting the loaded value directly goes round the file and its parser, so the header code meets
  // a turn-end hook that really holds tools.
  h.controller->projectHooks.set(AgentKit::ProjectHooks::Loaded{{end}, "f", {}});
  EXPECT_EQ(headers(), QStringList{"When the agent finishes \u00B7 up to 30 s"});
}

TEST_F(ProjectHooksTest, NothingShowsOutsidePowerMode) {
  // Written while power mode is still on, so there is a hook to hide once the loop changes the
  // mode.
  writeHooks(R"([{"event":"before_tool","command":"npm run lint"}])");
  // The empty optional stands for no mode set, which has to hide the hooks just as beginner mode
  // does.
  for (const auto mode : {std::optional(Orvane::AppMode::beginner), std::optional<Orvane::AppMode>()}) {
    settings.mode.set(mode);
    EXPECT_EQ(face()["trust"], "none");
  }
}

TEST_F(ProjectHooksTest, EscapeInTheSheetStoresTheRefusalAndProblemsShowInTheWarningColour) {
  // The last entry has no event, so the sheet gets three hook rows and one problem text.
  writeHooks(R"([{"event":"before_tool","command":"echo one"},{"event":"after_tool","command":"echo two"},
                 {"event":"turn_end","command":"echo three"},{"command":"no event"}])");
  host("Column { x: 10; y: 10; width: 860; ProjectHooksNotice { width: 860; views: viewsModel } }");
  ASSERT_TRUE(item("hooksRequestRow"));
  click(item("hooksReviewButton"));
  ASSERT_TRUE(pumpUntil([&] { return item("projectHooksSheet") != nullptr; }));
  EXPECT_EQ(items("hookRow").size(), 3);
  auto* problem = item("hookProblemText");
  ASSERT_TRUE(problem);
  // Compared with the request text on the same page and not with a fixed colour, so a new palette
  // doesn't break the test.
  EXPECT_EQ(problem->property("color").value<QColor>(), item("hooksRequestText")->property("color").value<QColor>())
      << "the warning tone";
  // Escape is an answer here: trust moves from pending to declined, so the notice changes to its
  // answer row instead of asking again.
  key(Qt::Key_Escape);
  EXPECT_FALSE(state->agents.showProjectHooksSheet());
  EXPECT_EQ(face()["trust"], "declined");
  // The flag falls at once but the sheet item goes away later through the event loop, hence the
  // wait.
  ASSERT_TRUE(pumpUntil([&] { return item("projectHooksSheet") == nullptr; }));
  EXPECT_EQ(item("hooksAnswerText")->property("text"), "Project hooks: off");
}

}  // namespace
