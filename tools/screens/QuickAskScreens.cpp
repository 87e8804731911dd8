/*
 * Renders the Quick Ask panel in five states and the page of an unknown model, first light and
 * then dark, into one PNG each. A state is a function that writes into a fresh controller; a model
 * wraps that controller, and a small QML window built from a string shows the model. The look is
 * applied before the windows of a pass are made. A picture that fails is counted and the run goes
 * on, so the result can reach twelve: six pictures in two looks.
 */
#include "QuickAskScreens.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/quickask/QuickAskModel.hpp>
#include <Orvane/quickask/QuickAskController.hpp>

namespace quickaskscreens {

namespace fs = std::filesystem;
using Phase = Orvane::QuickAskController::Phase;

namespace {

constexpr const char* quickAskSelection =
    "The panel floats above every window and answers one question at a time,\n"
    "often about text selected in another program, with the model already loaded.\n"
    "A third line that the chip leaves out.";

constexpr const char* quickAskAnswer =
    "It is a **floating panel** that answers one question:\n\n"
    "- it uses the model that is loaded,\n"
    "- it streams the answer as it comes,\n"
    "- and *Open in Chat* keeps the exchange.";

// `name` becomes the stem of the file name, and `prepare` runs before the model is made over the
// controller.
struct QuickAskScreen {
  std::string name;
  std::function<void(Orvane::QuickAskController&)> prepare;
};

}  // namespace

int quickAskScreens(QQmlEngine& engine, const fs::path& output, const Grab& grab) {
  // The first entry changes nothing, so it shows a controller as constructed.
  const std::vector<QuickAskScreen> screens = {
      {"quick-ask", [](Orvane::QuickAskController&) {}},
      {"quick-ask-selection",
       [](Orvane::QuickAskController& c) {
         c.selection.set(std::string(quickAskSelection));
         c.question.set("What does it do?");
       }},
      {"quick-ask-loading",
       [](Orvane::QuickAskController& c) {
         c.question.set("What is a floating panel?");
         c.phase.set(Phase::loadingModel("Qwen3 4B"));
       }},
      {"quick-ask-answering",
       [](Orvane::QuickAskController& c) {
         c.question.set("What is a floating panel?");
         c.answer.set(quickAskAnswer);
         c.phase.set(Phase::answering());
       }},
      {"quick-ask-failed",
       [](Orvane::QuickAskController& c) {
         c.question.set("What is a floating panel?");
         // The answer breaks off in mid-sentence: a failure is shown together with the text that
         // had already arrived.
         c.answer.set("It is a **floating panel** that");
         c.phase.set(Phase::failed("The model stopped answering. Try again."));
       }},
  };
  int failures = 0;
  for (const bool dark : {false, true}) {
    OrvaneViews::applyPalette(dark);
    auto& look = Orvane::AppearanceModel::shared();
    look.setChoice(dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light);
    look.setIncreaseContrast(false);
    look.applyToApp();
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    // The root window must declare `shownModel` inside `body`, because the initial property is set
    // on it by that name.
    auto render = [&](const std::string& name, const QByteArray& body, QObject* model) {
      QQmlComponent component(&engine);
      component.setData(
          "import QtQuick\nimport Orvane.Design\nimport Orvane.Views\nimport Orvane.Views.Models\nimport "
          "Orvane.Views.QuickAsk\n"
          "Window { width: 640; height: 520; color: BrutalPalette.background\n" +
              body + "\n}",
          QUrl("qrc:/screens/QuickAsk.qml"));
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
          component.createWithInitialProperties({{"shownModel", QVariant::fromValue<QObject*>(model)}})));
      if (!window) {
        std::cerr << name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
        return;
      }
      if (!grab(*window, output / (name + suffix))) ++failures;
      // The window goes first, then whatever it left to deleteLater, which needs this explicit
      // call outside an event loop. Both happen before the caller's model leaves scope, so no QML
      // object outlives what it is bound to.
      window.reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    for (const auto& screen : screens) {
      // A new controller for each picture keeps the question, answer and phase of one state out of
      // the next.
      auto controller = std::make_shared<Orvane::QuickAskController>();
      screen.prepare(*controller);
      OrvaneViews::QuickAskModel model(controller);
      render(screen.name, "property QtObject shownModel\nQuickAskView { anchors.fill: parent; model: shownModel }",
             &model);
    }
    // The view takes its model from a fixed id, but `shownModel` is still declared since `render`
    // sets it each time, here to null.
    render("unknown-model",
           "property QtObject shownModel\nUnknownModelView { anchors.fill: parent; modelID: \"acme-mystery-7b\" }",
           nullptr);
  }
  return failures;
}

}  // namespace quickaskscreens
