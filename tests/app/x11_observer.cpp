// The observing connection: atoms, properties, and waits on property changes.
#include "tests/app/x11_observer.h"

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

namespace {

// Reads window properties and waits for them to change over an xcb connection of its own. Reads go
// through property(), which interns the name and fetches the value; items() and text() accept just
// their own item width, and atomNames() turns 32-bit items back into names. waitUntil() asks for
// property events first, then rechecks its condition after each event. Replies are malloc'd by
// xcb, so their owners free them with std::free.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

} // namespace

X11Observer::X11Observer() : connection_(xcb_connect(nullptr, nullptr), &xcb_disconnect)
{
    // xcb_connect returns a non-null connection even when it fails, so the error must be checked
    // before the setup is read.
    if (xcb_connection_has_error(connection_.get()))
        throw std::runtime_error("no X11 display to observe (DISPLAY not set?)");
    // Takes the first screen's root, even when DISPLAY names another screen.
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root;
}

xcb_atom_t X11Observer::atom(const std::string& name)
{
    // The 0 has the server create a name it does not know yet, so asking for a property nobody has
    // set is no error.
    const Owned<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection_.get(),
                              xcb_intern_atom(connection_.get(), 0, static_cast<uint16_t>(name.size()), name.data()),
                              nullptr),
        &std::free);
    if (!reply)
        throw std::runtime_error("no atom " + name);
    return reply->atom;
}

std::string X11Observer::atomName(xcb_atom_t atom)
{
    const Owned<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(connection_.get(), xcb_get_atom_name(connection_.get(), atom), nullptr), &std::free);
    // An id that names no atom yields no reply; the placeholder keeps atomNames() in step with the
    // items.
    if (!reply)
        return "?";
    return {xcb_get_atom_name_name(reply.get()), static_cast<size_t>(xcb_get_atom_name_name_length(reply.get()))};
}

std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> X11Observer::property(xcb_window_t window,
                                                                                   const std::string& name)
{
    // The length counts 32-bit units, so at most 4096 bytes come back and a longer value is cut
    // there.
    return {xcb_get_property_reply(connection_.get(),
                                   xcb_get_property(connection_.get(), 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY,
                                                    0, 1024),
                                   nullptr),
            &std::free};
}

std::vector<uint32_t> X11Observer::items(xcb_window_t window, const std::string& name)
{
    const auto reply = property(window, name);
    // An unset property still gets a reply, with format 0, so this test covers it along with 8-bit
    // and 16-bit values.
    if (!reply || reply->format != 32)
        return {};
    const auto* first = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes: 12 bytes give 3 items.
    return {first, first + xcb_get_property_value_length(reply.get()) / sizeof(uint32_t)};
}

std::vector<std::string> X11Observer::atomNames(xcb_window_t window, const std::string& name)
{
    std::vector<std::string> names;
    for (const uint32_t a : items(window, name))
        names.push_back(atomName(a));
    return names;
}

std::string X11Observer::text(xcb_window_t window, const std::string& name)
{
    const auto reply = property(window, name);
    if (!reply || reply->format != 8)
        return {};
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<size_t>(xcb_get_property_value_length(reply.get()))};
}

void X11Observer::waitUntil(xcb_window_t window, const std::function<bool()>& done)
{
    // Asked for before the first look, so no change between the look and the wait is missed.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_.get(), window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_.get());
    while (!done()) {
        // The event's content is not looked at; it only prompts another call of done(). Null means
        // the connection failed.
        const Owned<xcb_generic_event_t> event(xcb_wait_for_event(connection_.get()), &std::free);
        if (!event)
            throw std::runtime_error("the X11 connection broke while waiting");
    }
}

void X11Observer::waitForWindowManager()
{
    waitUntil(root_, [this] { return !items(root_, "_NET_SUPPORTING_WM_CHECK").empty(); });
}

} // namespace testing_support
