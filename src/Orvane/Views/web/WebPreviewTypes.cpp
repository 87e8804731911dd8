#include <Orvane/Views/web/WebPreviewTypes.hpp>

// Made with the module from the types' headers.
void qml_register_types_Orvane_Preview_Web();

namespace OrvaneViews {

void registerWebPreviewTypes() {
  static const bool registered = [] {
    qml_register_types_Orvane_Preview_Web();
    return true;
  }();
  (void)registered;
}

}  // namespace OrvaneViews
