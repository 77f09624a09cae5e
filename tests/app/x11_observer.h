// A second X11 connection that reads windows' properties as a task bar or a pager would.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class X11Observer {
public:
    // Connects to $DISPLAY; throws std::runtime_error when it cannot.
    X11Observer();

    xcb_window_t root() const noexcept { return root_; }
    xcb_atom_t atom(const std::string& name);
    std::string atomName(xcb_atom_t atom);

    // The property's 32-bit items (atoms, cardinals, windows); empty when it is not set.
    std::vector<uint32_t> items(xcb_window_t window, const std::string& name);
    // The names of an atom list property, such as _NET_WM_STATE.
    std::vector<std::string> atomNames(xcb_window_t window, const std::string& name);
    std::string text(xcb_window_t window, const std::string& name);

    // Waits for the window's properties to change until done() holds; the test's time limit
    // ends a wait that never does.
    void waitUntil(xcb_window_t window, const std::function<bool()>& done);
    // A window manager has started once it names its check window on the root (openbox manages
    // windows only a little later: with_x11.sh waits for that).
    void waitForWindowManager();

private:
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(xcb_window_t window,
                                                                          const std::string& name);

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    xcb_window_t root_ = 0;
};

} // namespace testing_support
