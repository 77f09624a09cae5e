// Out of the task bar: the skip-task-bar state on X11, a tool window on Windows.
#include "app/task_bar.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#if defined(PURGEWELL_X11)
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#endif

namespace {

#if defined(PURGEWELL_X11)

template <typename Reply>
using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    const XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A window manager reads _NET_WM_STATE only when the window is mapped, so it is set on the
// unmapped window. Qt merges its own states into what is there when it maps the window.
void addSkipTaskBarState(xcb_connection_t* connection, xcb_window_t window)
{
    const xcb_atom_t netWmState = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t skipTaskBar = internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    if (netWmState == XCB_ATOM_NONE || skipTaskBar == XCB_ATOM_NONE)
        return;
    std::vector<xcb_atom_t> states;
    const XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, window, netWmState, XCB_ATOM_ATOM, 0, 1024), nullptr),
        &std::free);
    if (reply && reply->type == XCB_ATOM_ATOM && reply->format == 32) {
        const auto* first = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        states.assign(first, first + xcb_get_property_value_length(reply.get()) / sizeof(xcb_atom_t));
    }
    if (std::find(states.begin(), states.end(), skipTaskBar) != states.end())
        return;
    states.push_back(skipTaskBar);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, netWmState, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(states.size()), states.data());
    xcb_flush(connection);
}

// Only the xcb platform's windows are X11 windows: the offscreen platform also answers as an X11
// application when a display is at hand, but with no connection and window ids of its own.
xcb_connection_t* qtConnection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// A window manager forgets the state when the window is withdrawn, so it is set again before
// every show; Qt sends the show event before it maps the window.
class SkipTaskBarOnShow final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* window = static_cast<QWidget*>(watched);
            if (xcb_connection_t* connection = qtConnection())
                addSkipTaskBarState(connection, static_cast<xcb_window_t>(window->winId()));
        }
        return QObject::eventFilter(watched, event);
    }
};

#endif

} // namespace

void keepOutOfTaskBar(QWidget& window)
{
#if defined(PURGEWELL_X11)
    // On another platform (offscreen, Wayland) the filter does nothing.
    window.installEventFilter(new SkipTaskBarOnShow(&window));
#elif defined(_WIN32)
    // A tool window gets no task bar button; it keeps its caption and close box.
    window.setWindowFlags(Qt::Tool | (window.windowFlags() & ~Qt::WindowFlags(Qt::WindowType_Mask)));
#else
    (void)window;
#endif
}
