/*
 * Registers the QML types of all the view modules in one call, guarded so that repeated calls cost
 * nothing. The design and markdown types go first, then each area's generated function, and the
 * window's own module last.
 */
#include <Orvane/Views/window/ViewTypes.hpp>

#include <Orvane/Views/design/DesignTypes.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>

// Made with the modules of the areas: each registers the view models its QML
// files name as types.
void qml_register_types_Orvane_Views_Qt();
// Declared by hand at global scope because Qt's build generates the definitions there; inside
// OrvaneViews they would name other functions and fail to link. Each name is the module's URI with
// underscores for dots, so renaming a module means changing it here and in the call below.
void qml_register_types_Orvane_Views_Models();
void qml_register_types_Orvane_Views_Workspace();
void qml_register_types_Orvane_Views_Messages();
void qml_register_types_Orvane_Views_Agent();
void qml_register_types_Orvane_Views_Inspector();
void qml_register_types_Orvane_Views_Empty();
void qml_register_types_Orvane_Views_QuickAsk();
void qml_register_types_Orvane_Views_Settings();
void qml_register_types_Orvane_Views_DataSettings();
void qml_register_types_Orvane_Views_Developer();
void qml_register_types_Orvane_Views_AgentSettings();
void qml_register_types_Orvane_Views_Agents();
void qml_register_types_Orvane_Views_Starters();
void qml_register_types_Orvane_Views_Onboarding();
void qml_register_types_Orvane_Views_Sidebar();
void qml_register_types_Orvane_Views_Chat();
void qml_register_types_Orvane_Views();

namespace OrvaneViews {

void registerViewTypes() {
  // The initialiser of a local static runs once, even when several threads arrive together; the
  // others wait until it has finished. A new module needs both a declaration above and a call in
  // this lambda.
  static const bool registered = [] {
    registerDesignTypes();
    registerMarkdownTypes();
    qml_register_types_Orvane_Views_Qt();
    qml_register_types_Orvane_Views_Models();
    qml_register_types_Orvane_Views_Workspace();
    qml_register_types_Orvane_Views_Messages();
    qml_register_types_Orvane_Views_Agent();
    qml_register_types_Orvane_Views_Inspector();
    qml_register_types_Orvane_Views_Empty();
    qml_register_types_Orvane_Views_QuickAsk();
    qml_register_types_Orvane_Views_Settings();
    qml_register_types_Orvane_Views_DataSettings();
    qml_register_types_Orvane_Views_Developer();
    qml_register_types_Orvane_Views_AgentSettings();
    qml_register_types_Orvane_Views_Agents();
    qml_register_types_Orvane_Views_Starters();
    qml_register_types_Orvane_Views_Onboarding();
    qml_register_types_Orvane_Views_Sidebar();
    qml_register_types_Orvane_Views_Chat();
    qml_register_types_Orvane_Views();
    return true;
  }();
  (void)registered;
}

}  // namespace OrvaneViews
