#pragma once
// A stand-in for a desktop's system tray, speaking the freedesktop system tray protocol over
// its own X connection: it owns the selection "_NET_SYSTEM_TRAY_S<screen>", announces itself
// with a "MANAGER" message on the root window, and records the windows whose owners ask to
// dock. It also watches the root window for top-level windows being created, configured,
// mapped and unmapped, so a test can see a menu pop up and stay.
//
//   FakeSystemTray tray;             // connects to $DISPLAY
//   tray.start();                    // a tray now runs on this display
//   tray.pump();                     // handles what arrived
//   tray.dockRequests();             // icon windows that asked to dock

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillo::testing {

class FakeSystemTray {
 public:
  FakeSystemTray() {
    int screenNumber = 0;
    connection_ = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    selection_ = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
    opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
    manager_ = atom("MANAGER");

    // Map notifications of every top-level window, menus included.
    const std::uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &rootMask);
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(connection_);
    valid_ = true;
  }

  // Gives the tray up before returning (a round trip makes sure the server has handled it),
  // so the next test starts on a display without a tray.
  ~FakeSystemTray() {
    if (valid_) {
      xcb_destroy_window(connection_, window_);
      std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  FakeSystemTray(const FakeSystemTray&) = delete;
  FakeSystemTray& operator=(const FakeSystemTray&) = delete;

  bool valid() const { return valid_; }

  // Takes the tray selection and tells the display's clients that a tray now runs.
  void start() {
    xcb_set_selection_owner(connection_, window_, selection_, XCB_CURRENT_TIME);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = root_;
    message.type = manager_;
    message.data.data32[0] = XCB_CURRENT_TIME;
    message.data.data32[1] = selection_;
    message.data.data32[2] = window_;
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection_);
  }

  // Handles every event that has arrived.
  void pump() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      handle(*event);
      std::free(event);
    }
  }

  const std::vector<xcb_window_t>& dockRequests() const { return docked_; }
  const std::vector<xcb_window_t>& mappedWindows() const { return mapped_; }
  const std::vector<xcb_window_t>& unmappedWindows() const { return unmapped_; }
  bool wasUnmapped(xcb_window_t window) const {
    for (const xcb_window_t w : unmapped_) {
      if (w == window) return true;
    }
    return false;
  }

  // Height and width in pixels of a top-level window when it was last created or configured
  // (0 when unknown). Kept from the events, so a window that is gone by now still has them.
  int heightOf(xcb_window_t window) const {
    const auto it = sizes_.find(window);
    return it == sizes_.end() ? 0 : it->second.height;
  }
  int widthOf(xcb_window_t window) const {
    const auto it = sizes_.find(window);
    return it == sizes_.end() ? 0 : it->second.width;
  }

  // Shows a docked icon window, as a tray does once it has embedded it.
  void show(xcb_window_t window) {
    xcb_map_window(connection_, window);
    xcb_flush(connection_);
  }

 private:
  // Opcode of a dock request in the tray protocol.
  static constexpr std::uint32_t kRequestDock = 0;

  xcb_atom_t atom(const std::string& name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  void handle(const xcb_generic_event_t& event) {
    switch (event.response_type & ~0x80) {
      case XCB_CLIENT_MESSAGE: {
        const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
        if (message.type == opcode_ && message.window == window_ &&
            message.data.data32[1] == kRequestDock) {
          docked_.push_back(message.data.data32[2]);
        }
        break;
      }
      case XCB_CREATE_NOTIFY: {
        const auto& created = reinterpret_cast<const xcb_create_notify_event_t&>(event);
        sizes_[created.window] = {created.width, created.height};
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto& configured = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        sizes_[configured.window] = {configured.width, configured.height};
        break;
      }
      case XCB_UNMAP_NOTIFY:
        unmapped_.push_back(reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window);
        break;
      case XCB_MAP_NOTIFY:
        mapped_.push_back(reinterpret_cast<const xcb_map_notify_event_t&>(event).window);
        break;
      default:
        break;
    }
  }

  xcb_connection_t* connection_ = nullptr;
  bool valid_ = false;
  xcb_window_t root_ = XCB_NONE;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t opcode_ = XCB_ATOM_NONE;
  xcb_atom_t manager_ = XCB_ATOM_NONE;
  std::vector<xcb_window_t> docked_;
  std::vector<xcb_window_t> mapped_;
  std::vector<xcb_window_t> unmapped_;
  struct Size {
    int width = 0;
    int height = 0;
  };
  std::map<xcb_window_t, Size> sizes_;
};

}  // namespace quillo::testing
