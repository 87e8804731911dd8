/*
 * Pictures the step that offers starter agents, once as a normal choice and once after an add that
 * met a broken template, each light and dark. The templates are read once from the source tree and
 * copied for each picture, so the broken one never reaches the normal screen. Each picture gets
 * its own model and its own agents folder, so an add leaves nothing behind for the next one.
 */
#include "StartersScreens.hpp"

#include "ScreenRootState.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <AgentKit/agents/StarterAgents.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/starters/StartersStepModel.hpp>
#include <Orvane/agent/AgentEditing.hpp>

namespace startersscreens {

namespace fs = std::filesystem;

int startersScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "starters";
  screenstate::ScreenRootState root(folder);
  auto& state = root.state;
  const auto templates = AgentKit::StarterAgents::offered(
      Orvane::readAgentTemplates(fs::path(ORVANE_SCREENS_SOURCE_DIR) / "src/AgentKit/resources/agent-templates.json"));

  struct Screen {
    std::string name;
    bool failing;
  };
  int failures = 0;
  for (const bool dark : {false, true}) {
    screenstate::applyScreenLook(dark);
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    for (const auto& screen : {Screen{"starters-step", false}, Screen{"starters-problem", true}}) {
      auto shown = templates;
      // This template has a description but no instructions after its front matter, which gives
      // add() something to fail on.
      if (screen.failing) shown.push_back({"helper", "---\ndescription: A helper without instructions.\n---\n"});
      // For example "starters-problem-dark.png.agents". It is emptied first so that the model
      // starts without agents.
      const fs::path agents = folder / (screen.name + suffix + ".agents");
      fs::remove_all(agents);
      OrvaneViews::StartersStepModel model(*state, state->flows().chat, shown, agents);
      if (screen.failing) {
        // Unpicks the shipped templates only. "helper" is not among them and keeps its initial
        // choice, so with "planner" picked again the add covers one good template and the broken
        // one.
        for (const auto& t : templates) model.setPicked(QString::fromStdString(t.name), false);
        model.setPicked("planner", true);
        model.add();
      } else {
        model.setPicked("planner", false);
      }
      QQmlComponent component(&engine);
      component.setData(
          "import QtQuick\nimport Orvane.Design\nimport Orvane.Views.Starters\n"
          "Window { width: 700; height: 860; visible: true; color: BrutalPalette.background\n"
          "  property var startersModel: null\n"
          "  StartersStep { x: 40; y: 30; width: 620; starters: startersModel } }",
          QUrl("qrc:/screens/StartersHost.qml"));
      // The model lives on the stack of this pass and is handed over as a bare pointer, so the
      // picture must be finished before the pass ends.
      if (!screenstate::grabComponent(component, {{"startersModel", QVariant::fromValue<QObject*>(&model)}},
                                      screen.name, output / (screen.name + suffix), grab))
        ++failures;
    }
  }
  // Finishes work the models have queued while the root state is still there.
  root.main.runUntilIdle();
  return failures;
}

}  // namespace startersscreens
