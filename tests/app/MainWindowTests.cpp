// Drives the real program's window on the X server given by DISPLAY (the
// test command runs everything under Xvfb).

#include "../support/TestSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{
    const juce::String appTitle ("Halvorin Firmware Update");

    juce::String run (const juce::StringArray& command)
    {
        juce::ChildProcess process;

        if (! process.start (command))
            return {};

        return process.readAllProcessOutput();
    }

    juce::StringArray findWindows()
    {
        juce::StringArray ids;
        ids.addTokens (run ({ "xdotool", "search", "--name", "^" + appTitle + "$" }), "\n", "");
        ids.removeEmptyStrings();
        return ids;
    }

    // A window can vanish between finding and asking about it; Xlib's
    // default handler would end the test process for that.
    int ignoreXError (Display*, XErrorEvent*) { return 0; }

    struct X11Display
    {
        X11Display() : display (XOpenDisplay (nullptr)) { XSetErrorHandler (&ignoreXError); }
        ~X11Display() { if (display != nullptr) XCloseDisplay (display); }
        Display* display;
    };

    class RunningApp
    {
    public:
        RunningApp()
        {
            // The window of an earlier test's program may still be closing.
            HalvorinTest::runMessageLoopUntil ([] { return findWindows().isEmpty(); }, 5000);
            started = process.start (HALVORIN_APP_PATH, juce::ChildProcess::wantStdErr);
        }

        ~RunningApp()
        {
            if (process.isRunning())
                process.kill();
        }

        bool waitForWindow()
        {
            return HalvorinTest::runMessageLoopUntil ([this]
            {
                const auto ids = findWindows();
                window = ids.isEmpty() ? 0 : (Window) ids[0].getLargeIntValue();
                return window != 0 && isViewable();
            }, 10000);
        }

        /** Until the Close button has been drawn: the window then takes input. */
        bool waitUntilPainted() const
        {
            return HalvorinTest::runMessageLoopUntil ([this]
            {
                const auto button = pixelAt (165, 115), background = pixelAt (5, 5);
                return background == 0x555555 && button != 0x555555 && button != 0;
            }, 10000);
        }

        bool isViewable() const
        {
            XWindowAttributes attributes {};
            return XGetWindowAttributes (x.display, window, &attributes) != 0 && attributes.map_state == IsViewable;
        }

        juce::Rectangle<int> getSize() const
        {
            XWindowAttributes attributes {};
            XGetWindowAttributes (x.display, window, &attributes);
            return { 0, 0, attributes.width, attributes.height };
        }

        juce::uint32 pixelAt (int px, int py) const
        {
            XImage* image = XGetImage (x.display, window, px, py, 1, 1, AllPlanes, ZPixmap);

            if (image == nullptr)
                return 0;

            const auto value = (juce::uint32) XGetPixel (image, 0, 0) & 0xFFFFFF;
            XDestroyImage (image);
            return value;
        }

        void click (int px, int py) const
        {
            run ({ "xdotool", "mousemove", "--window", juce::String ((juce::int64) window),
                   juce::String (px), juce::String (py), "click", "1" });
        }

        X11Display x;
        juce::ChildProcess process;
        bool started = false;
        Window window = 0;
    };

    constexpr juce::uint32 darkGrey = 0x555555;

    // A button covers its rectangle, the background shows just outside it.
    void expectButtonAt (const RunningApp& app, juce::Rectangle<int> r)
    {
        const auto centre = r.getCentre();
        EXPECT_NE (app.pixelAt (centre.x, centre.y), darkGrey) << r.toString();
        EXPECT_NE (app.pixelAt (r.getX() + 4, centre.y), darkGrey) << r.toString();
        EXPECT_NE (app.pixelAt (r.getRight() - 5, centre.y), darkGrey) << r.toString();
        EXPECT_NE (app.pixelAt (centre.x, r.getY() + 3), darkGrey) << r.toString();
        EXPECT_NE (app.pixelAt (centre.x, r.getBottom() - 4), darkGrey) << r.toString();
        EXPECT_EQ (app.pixelAt (r.getX() - 3, centre.y), darkGrey) << r.toString();
        EXPECT_EQ (app.pixelAt (r.getRight() + 2, centre.y), darkGrey) << r.toString();
        EXPECT_EQ (app.pixelAt (centre.x, r.getY() - 3), darkGrey) << r.toString();
        EXPECT_EQ (app.pixelAt (centre.x, r.getBottom() + 2), darkGrey) << r.toString();
    }
}

TEST (MainWindow, TitleSizeLayoutAndBackground)
{
    RunningApp app;
    ASSERT_TRUE (app.started);
    ASSERT_TRUE (app.waitForWindow());
    ASSERT_TRUE (app.waitUntilPainted());

    EXPECT_EQ (app.getSize(), juce::Rectangle<int> (0, 0, 330, 170));
    EXPECT_EQ (app.pixelAt (5, 5), darkGrey);
    EXPECT_EQ (app.pixelAt (325, 165), darkGrey);
    expectButtonAt (app, { 75, 35, 180, 40 });
    expectButtonAt (app, { 75, 95, 180, 40 });

    // The buttons follow the content area when the window is resized.
    run ({ "xdotool", "windowsize", juce::String ((juce::int64) app.window), "500", "170" });
    ASSERT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return app.getSize().getWidth() == 500; }));
    juce::Thread::sleep (300);
    EXPECT_EQ (app.pixelAt (495, 165), darkGrey);
    expectButtonAt (app, { 75, 35, 350, 40 });
    expectButtonAt (app, { 75, 95, 350, 40 });
}

TEST (MainWindow, SecondLaunchOpensNoSecondWindow)
{
    RunningApp first;
    ASSERT_TRUE (first.waitForWindow());

    juce::ChildProcess second;
    ASSERT_TRUE (second.start (HALVORIN_APP_PATH));
    EXPECT_TRUE (second.waitForProcessToFinish (10000));
    juce::Thread::sleep (300);

    EXPECT_EQ (findWindows().size(), 1);
    EXPECT_TRUE (first.process.isRunning());
}

TEST (MainWindow, CloseButtonEndsTheProgramWithStatusZero)
{
    RunningApp app;
    ASSERT_TRUE (app.waitForWindow());
    ASSERT_TRUE (app.waitUntilPainted());

    app.click (165, 115);
    ASSERT_TRUE (app.process.waitForProcessToFinish (10000));
    EXPECT_EQ (app.process.getExitCode(), 0u);
}

TEST (MainWindow, WithoutDisplayExplainsAndFails)
{
    // ChildProcess inherits our environment, so take DISPLAY away for the launch.
    const juce::String display (getenv ("DISPLAY"));
    unsetenv ("DISPLAY");
    juce::ChildProcess app;
    const bool started = app.start (HALVORIN_APP_PATH, juce::ChildProcess::wantStdErr);
    setenv ("DISPLAY", display.toRawUTF8(), 1);

    ASSERT_TRUE (started);
    const auto output = app.readAllProcessOutput();
    ASSERT_TRUE (app.waitForProcessToFinish (10000));
    EXPECT_NE (app.getExitCode(), 0u);
    EXPECT_TRUE (output.contains ("no display")) << output;
}
