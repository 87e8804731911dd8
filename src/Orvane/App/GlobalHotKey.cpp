/*
 * Grabs one key combination on the X root window and calls onPress when it is pressed. registerKey
 * opens the connection when needed, takes the grabs and records them in grabbed_, which also
 * decides whether a shortcut counts as registered. The socket notifier then runs readEvents, which
 * compares presses with the same keyCode_ and modifiers_. A broken connection is marked by its
 * error field and replaced at the next registration.
 */
#include <Orvane/App/GlobalHotKey.hpp>

#include <cstdlib>

#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <Orvane/Views/qt/ShortcutText.hpp>

namespace OrvaneApp {

namespace {

// The desktop's error code for a grab another client holds.
constexpr std::uint8_t accessError = 10;

// A Wayland session often has an X server for older programs too, where a grab would miss keys
// typed into Wayland windows. The session is therefore checked before any connection is tried.
bool onWayland() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (session && std::string_view(session) == "wayland");
}

// The X key symbol of the shortcut's key: its key code on the Mac keyboard
// the identifiers use, else its name when that is one letter or digit.
std::optional<xcb_keysym_t> keySymbol(const OrvaneCore::HotKey& key) {
  // Letters become the lower-case symbol, so A gives 0x61; Shift travels in the modifier mask
  // instead. Any other key gives nothing, which registerKey reports as a problem.
  switch (key.keyCode) {
    case 49: return 0x20;    // space
    case 36: return 0xff0d;  // Return
    default: break;
  }
  if (key.keyName.size() == 1) {
    const char c = key.keyName[0];
    if (c >= 'A' && c <= 'Z') return static_cast<xcb_keysym_t>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<xcb_keysym_t>(c);
  }
  return std::nullopt;
}

// Control and Command are both the Ctrl key here, as in every shortcut text.
std::uint16_t modifierMask(const OrvaneCore::HotKey::Modifiers& modifiers) {
  using M = OrvaneCore::HotKey::Modifiers;
  // Option with Shift gives 0x8 | 0x1 = 0x9. Control and Command together still give the single
  // Ctrl bit.
  std::uint16_t mask = 0;
  if (modifiers.contains(M::control) || modifiers.contains(M::command)) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers.contains(M::option)) mask |= XCB_MOD_MASK_1;
  if (modifiers.contains(M::shift)) mask |= XCB_MOD_MASK_SHIFT;
  return mask;
}

// The masks NumLock (Mod2) and CapsLock add to a press.
constexpr std::uint16_t lockVariants[] = {0, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};

std::string notAccepted(int code) {
  return "The desktop didn't accept the shortcut (error " + std::to_string(code) + ").";
}

}  // namespace

struct GlobalHotKey::Connection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_key_symbols_t* symbols = nullptr;
  int error = 0;

  Connection() {
    int screenNumber = 0;
    connection = xcb_connect(nullptr, &screenNumber);
    error = xcb_connection_has_error(connection);
    if (error) return;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The iterator starts at screen 0, so it is moved on to the screen that xcb_connect chose.
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    root = screens.data->root;
    symbols = xcb_key_symbols_alloc(connection);
  }
  ~Connection() {
    if (symbols) xcb_key_symbols_free(symbols);
    xcb_disconnect(connection);
  }
};

GlobalHotKey::GlobalHotKey() = default;

GlobalHotKey::~GlobalHotKey() { unregisterKey(); }

std::string GlobalHotKey::displayText(const OrvaneCore::HotKey& key) {
  return OrvaneViews::shortcutText(key.displayText());
}

std::optional<std::string> GlobalHotKey::registerKey(const OrvaneCore::HotKey& key) {
  // Must come first: the old grabs are released with the old keyCode_ and modifiers_, which are
  // overwritten below. A failed registration therefore leaves no shortcut at all.
  unregisterKey();
  if (onWayland()) return std::string(waylandProblem);
  // The connection is made on the first registration and kept; a failed one
  // is tried again at the next.
  if (!connection_ || connection_->error) {
    // The notifier watches the old connection's descriptor, so it goes before that connection is
    // closed.
    notifier_.reset();
    connection_ = std::make_unique<Connection>();
    if (connection_->error) return notAccepted(connection_->error);
    notifier_ =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_->connection), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
  }
  const auto symbol = keySymbol(key);
  xcb_keycode_t* codes = symbol ? xcb_key_symbols_get_keycode(connection_->symbols, *symbol) : nullptr;
  if (!codes || codes[0] == XCB_NO_SYMBOL) {
    std::free(codes);
    return displayText(key) + " is already used by another app. Pick a different shortcut.";
  }
  keyCode_ = codes[0];
  std::free(codes);
  modifiers_ = modifierMask(key.modifiers);
  auto* c = connection_->connection;
  std::vector<xcb_void_cookie_t> cookies;
  // A grab matches the exact modifier state, so with NumLock on a single grab would miss the
  // press. For Alt, 0x8, the four masks are 0x8, 0x18, 0xa and 0x1a.
  for (const auto lock : lockVariants) {
    cookies.push_back(xcb_grab_key_checked(c, 1, connection_->root, modifiers_ | lock, keyCode_, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC));
  }
  std::optional<int> refused;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    if (xcb_generic_error_t* error = xcb_request_check(c, cookies[i])) {
      // The first error is kept unless a later one says the key is taken, since that has the more
      // useful message.
      if (!refused || error->error_code == accessError) refused = error->error_code;
      std::free(error);
    } else {
      grabbed_.push_back(lockVariants[i]);
    }
  }
  // One refused variant undoes the others, so the shortcut never works only in some lock states.
  if (refused) {
    unregisterKey();
    if (*refused == accessError)
      return displayText(key) + " is already used by another app. Pick a different shortcut.";
    return notAccepted(*refused);
  }
  xcb_flush(c);
  return std::nullopt;
}

void GlobalHotKey::unregisterKey() {
  if (!connection_ || connection_->error || grabbed_.empty()) {
    grabbed_.clear();
    return;
  }
  for (const auto lock : grabbed_)
    xcb_ungrab_key(connection_->connection, keyCode_, connection_->root, modifiers_ | lock);
  xcb_flush(connection_->connection);
  grabbed_.clear();
}

void GlobalHotKey::readEvents() {
  if (!connection_) return;
  auto* c = connection_->connection;
  // Drains the queue: one read of the socket can bring in several events, and the notifier would
  // not fire again for those already read.
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    // The top bit only marks events sent by another client, so it is masked off before the type is
    // compared.
    const auto type = event->response_type & 0x7f;
    bool pressed = false;
    if (type == XCB_KEY_PRESS && !grabbed_.empty()) {
      const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
      // The lock bits are dropped so that a press from any of the four grabs compares equal to
      // modifiers_.
      const std::uint16_t relevant = press->state & ~(XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK);
      pressed = press->detail == keyCode_ && relevant == modifiers_;
    }
    std::free(event);
    if (pressed && onPress) onPress();
  }
  // A closed socket stays readable and would wake the notifier endlessly, so it is switched off.
  // The stored error makes the next registerKey connect anew.
  if (xcb_connection_has_error(c)) {
    notifier_->setEnabled(false);
    connection_->error = xcb_connection_has_error(c);
    grabbed_.clear();
  }
}

}  // namespace OrvaneApp
