// JUCE uses these window-manager atoms only if they exist, and on a bare X
// server (Xvfb, no window manager) nobody has made them: a JUCE window then
// fails with BadAtom. Any window manager makes them; so do the tests and the
// benchmarks, and keep the connection open, since the server forgets its
// atoms when its last client leaves.
#pragma once

#include <X11/Xlib.h>

namespace HalvorinTest
{

/** The connection that keeps the atoms (null without a display); close it last. */
inline Display* internWindowManagerAtoms()
{
    auto* display = XOpenDisplay (nullptr);

    if (display != nullptr)
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                                  "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
            XInternAtom (display, name, False);

    return display;
}

} // namespace HalvorinTest
