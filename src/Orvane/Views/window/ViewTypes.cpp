#include <Orvane/Views/window/ViewTypes.hpp>

#include <Orvane/Views/design/DesignTypes.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>

// Made with the module Orvane.Views: registers the view models its QML files
// name as types.
void qml_register_types_Orvane_Views();

namespace OrvaneViews {

void registerViewTypes() {
  static const bool registered = [] {
    registerDesignTypes();
    registerMarkdownTypes();
    qml_register_types_Orvane_Views();
    return true;
  }();
  (void)registered;
}

}  // namespace OrvaneViews
