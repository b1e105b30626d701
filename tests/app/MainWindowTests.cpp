// Drives the real program's window on the X server given by DISPLAY (the
// test command runs everything under Xvfb).

#include "../support/TestSupport.h"

#include <SimulatedFirmwareServer.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

    /** A click as a person gives it: the pointer moves there first (and has
        arrived), then the button. JUCE takes the component under the mouse
        from the motion events it has seen, so a click whose motion it has
        not yet handled can reach the window the pointer was over before. */
    void clickInWindow (juce::int64 window, int x, int y)
    {
        run ({ "xdotool", "mousemove", "--sync", "--window", juce::String (window), juce::String (x), juce::String (y) });
        juce::Thread::sleep (100);
        run ({ "xdotool", "click", "1" });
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

    /** The program's command line, in a mount namespace of its own with a
        private /var/tmp where that can be had: JUCE keeps its single-instance
        lock there, and a copy of the program open elsewhere on this machine
        must not turn our launch into a "second instance". */
    juce::StringArray appCommand (const juce::String& program = HALVORIN_APP_PATH)
    {
        static const juce::StringArray isolation = []
        {
            const auto privateTmp = juce::File ("~/var-tmp");
            privateTmp.createDirectory();
            juce::StringArray command { "unshare", "--mount" };

            if (geteuid() != 0)
                command.addArray ({ "--user", "--map-root-user" });

            command.addArray ({ "sh", "-c", "mount --bind \"$0\" /var/tmp && exec \"$@\"", privateTmp.getFullPathName() });

            juce::StringArray probe (command);
            probe.add ("true");
            juce::ChildProcess trial;
            const bool works = trial.start (probe) && trial.waitForProcessToFinish (5000) && trial.getExitCode() == 0;
            return works ? command : juce::StringArray();
        }();

        auto command = isolation;
        command.add (program);
        return command;
    }

    class RunningApp
    {
    public:
        RunningApp()
        {
            // The window of an earlier test's program may still be closing.
            HalvorinTest::runMessageLoopUntil ([] { return findWindows().isEmpty(); }, 5000);
            started = process.start (appCommand(), juce::ChildProcess::wantStdErr);
        }

        ~RunningApp()
        {
            if (process.isRunning())
                process.kill();
        }

        bool waitForWindow()
        {
            return HalvorinTest::runMessageLoopUntil ([this] { return findViewableWindow(); }, 10000);
        }

        /** Until the Close button has been drawn: the window then takes input.
            JUCE may replace the native window while the program sets it up, so
            the window is looked for again each time. */
        bool waitUntilPainted()
        {
            return HalvorinTest::runMessageLoopUntil ([this]
            {
                if (! findViewableWindow())
                    return false;

                const auto button = pixelAt (165, 115), background = pixelAt (5, 5);
                return background == 0x555555 && button != 0x555555 && button != 0;
            }, 10000);
        }

        bool findViewableWindow()
        {
            for (const auto& id : findWindows())
            {
                window = (Window) id.getLargeIntValue();

                if (isViewable())
                    return true;
            }

            window = 0;
            return false;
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

        /** The window's top-left corner on the screen. */
        juce::Point<int> getScreenPosition() const
        {
            int rootX = 0, rootY = 0;
            Window child = 0;
            XTranslateCoordinates (x.display, window, DefaultRootWindow (x.display), 0, 0, &rootX, &rootY, &child);
            return { rootX, rootY };
        }

        juce::Image capture (juce::Rectangle<int> area) const
        {
            juce::Image result (juce::Image::RGB, area.getWidth(), area.getHeight(), true);
            XImage* image = XGetImage (x.display, window, area.getX(), area.getY(), (unsigned) area.getWidth(),
                                       (unsigned) area.getHeight(), AllPlanes, ZPixmap);

            if (image == nullptr)
                return result;

            for (int py = 0; py < area.getHeight(); ++py)
                for (int px = 0; px < area.getWidth(); ++px)
                    result.setPixelAt (px, py, juce::Colour ((juce::uint32) XGetPixel (image, px, py) | 0xFF000000u));

            XDestroyImage (image);
            return result;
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
            clickInWindow ((juce::int64) window, px, py);
        }

        X11Display x;
        juce::ChildProcess process;
        bool started = false;
        Window window = 0;
    };

    /** The newest mapped window of that name (0: none). JUCE may replace
        the native window it first creates while the program sets itself up. */
    /** The box a check without a device ends in: on a machine without the
        MIDI service (no ALSA sequencer), the one that says so. */
    const char* const noDeviceBox = "(No device connected|MIDI service not available)";

    juce::int64 visibleWindowNamed (const juce::String& name)
    {
        const auto ids = juce::StringArray::fromLines (run ({ "xdotool", "search", "--onlyvisible", "--name", "^" + name + "$" }).trim());
        return ids[ids.size() - 1].getLargeIntValue();
    }

    /** A short sound the click processor reads. */
    juce::File writeSound (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> buffer (1, 2000);

        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (0, i, 0.5f * std::sin ((float) i * 0.1f));

        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        return file;
    }

    /** A file manager's side of a drag and drop (XDND): it offers a file
        list to a window, and hands it over when the window takes the drop. */
    class XdndDragSource
    {
    public:
        XdndDragSource()
        {
            if (x.display != nullptr)
                source = XCreateSimpleWindow (x.display, DefaultRootWindow (x.display), 0, 0, 1, 1, 0, 0, 0);
        }

        ~XdndDragSource()
        {
            if (source != 0)
                XDestroyWindow (x.display, source);
        }

        /** Enter, position and drop at the target's point (x, y); true once the
            target has said it finished with the data. */
        bool drop (Window target, int px, int py, const juce::String& uriList, int timeoutMs = 10000)
        {
            if (source == 0)
                return false;

            auto* display = x.display;
            const auto atom = [display] (const char* name) { return XInternAtom (display, name, False); };
            const auto selection = atom ("XdndSelection"), uriListType = atom ("text/uri-list");
            const auto status = atom ("XdndStatus"), finished = atom ("XdndFinished");

            int rootX = 0, rootY = 0;
            Window child = 0;
            XTranslateCoordinates (display, target, DefaultRootWindow (display), px, py, &rootX, &rootY, &child);
            XSetSelectionOwner (display, selection, source, CurrentTime);

            const auto send = [&] (const char* type, long l1, long l2, long l3, long l4)
            {
                XEvent event {};
                event.xclient.type = ClientMessage;
                event.xclient.window = target;
                event.xclient.message_type = atom (type);
                event.xclient.format = 32;
                event.xclient.data.l[0] = (long) source;
                event.xclient.data.l[1] = l1;
                event.xclient.data.l[2] = l2;
                event.xclient.data.l[3] = l3;
                event.xclient.data.l[4] = l4;
                XSendEvent (display, target, False, NoEventMask, &event);
                XFlush (display);
            };

            // Version 3, the newest JUCE's windows speak.
            send ("XdndEnter", 3L << 24, (long) uriListType, 0, 0);
            send ("XdndPosition", 0, ((long) rootX << 16) | rootY, CurrentTime, (long) atom ("XdndActionCopy"));

            bool dropped = false;
            const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            while (juce::Time::getMillisecondCounter() < end)
            {
                if (XPending (display) == 0)
                {
                    juce::Thread::sleep (10);
                    continue;
                }

                XEvent event {};
                XNextEvent (display, &event);

                if (event.type == SelectionRequest)
                {
                    const auto& request = event.xselectionrequest;
                    XEvent reply {};
                    reply.xselection.type = SelectionNotify;
                    reply.xselection.requestor = request.requestor;
                    reply.xselection.selection = request.selection;
                    reply.xselection.target = request.target;
                    reply.xselection.property = None;
                    reply.xselection.time = request.time;

                    if (request.target == uriListType)
                    {
                        XChangeProperty (display, request.requestor, request.property, uriListType, 8, PropModeReplace,
                                         (const unsigned char*) uriList.toRawUTF8(), (int) uriList.getNumBytesAsUTF8());
                        reply.xselection.property = request.property;
                    }

                    XSendEvent (display, request.requestor, True, NoEventMask, &reply);
                    XFlush (display);
                }
                else if (event.type == ClientMessage && event.xclient.message_type == status && ! dropped)
                {
                    if ((event.xclient.data.l[1] & 1) == 0)
                        return false; // refused

                    send ("XdndDrop", 0, CurrentTime, 0, 0);
                    dropped = true;
                }
                else if (event.type == ClientMessage && event.xclient.message_type == finished)
                {
                    return dropped;
                }
            }

            return false;
        }

    private:
        X11Display x;
        Window source = 0;
    };

    /** The folder, as private as a session's runtime folder is (the file
        channel uses no other), by its path. */
    juce::String privateFolder (const juce::File& folder)
    {
        ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
        return folder.getFullPathName();
    }

    /** The program's command line with one argument made of bytes (printf's
        \0NNN escapes): a file manager passes a name that is not UTF-8 as it is. */
    juce::StringArray appCommandWithBytes (const juce::String& program, const juce::String& escapedArgument)
    {
        auto command = appCommand ("sh");
        command.addArray ({ "-c", "exec \"$0\" \"$(printf '%b' \"$1\")\"", program, escapedArgument });
        return command;
    }

    /** Moves the file to a name of bytes (`bytes`, raw) in its folder. */
    void renameToBytes (const juce::File& file, const std::string& bytes)
    {
        const auto target = file.getParentDirectory().getFullPathName().toStdString() + "/" + bytes;
        ASSERT_EQ (::rename (file.getFullPathName().toRawUTF8(), target.c_str()), 0);
    }

    /** A later launch of `command`, which hands its file over and ends. */
    void launchLater (const juce::StringArray& command)
    {
        juce::ChildProcess later;
        ASSERT_TRUE (later.start (command, 0));
        EXPECT_TRUE (later.waitForProcessToFinish (15000));
        EXPECT_EQ (later.getExitCode(), 0u);
    }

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

TEST (MainWindow, CentredOnTheScreen)
{
    RunningApp app;
    ASSERT_TRUE (app.waitForWindow());
    ASSERT_TRUE (app.waitUntilPainted());

    const auto* screen = DefaultScreenOfDisplay (app.x.display);
    const auto position = app.getScreenPosition();
    EXPECT_NEAR (position.x, (WidthOfScreen (screen) - 330) / 2, 1);
    EXPECT_NEAR (position.y, (HeightOfScreen (screen) - 170) / 2, 1);
}

TEST (MainWindow, ButtonTexts)
{
    // Each button's pixels against a button drawn here with the framework's
    // own look and the expected text; a wrong text differs in its glyphs.
    run ({ "xdotool", "mousemove", "0", "0" }); // no hover highlight
    RunningApp app;
    ASSERT_TRUE (app.waitForWindow());
    ASSERT_TRUE (app.waitUntilPainted());
    juce::Thread::sleep (200);

    const auto mismatchedPixels = [&app] (juce::Rectangle<int> bounds, const juce::String& text)
    {
        juce::TextButton button (text);
        button.setBounds (bounds.withZeroOrigin());
        const auto expected = button.createComponentSnapshot (button.getLocalBounds(), true, 1.0f);
        const auto actual = app.capture (bounds);
        int mismatches = 0;

        // The rounded corners show the background; compare the inside.
        for (int py = 4; py < bounds.getHeight() - 4; ++py)
            for (int px = 4; px < bounds.getWidth() - 4; ++px)
            {
                const auto e = expected.getPixelAt (px, py), a = actual.getPixelAt (px, py);
                if (std::abs (e.getRed() - a.getRed()) > 3 || std::abs (e.getGreen() - a.getGreen()) > 3
                    || std::abs (e.getBlue() - a.getBlue()) > 3)
                    ++mismatches;
            }

        return mismatches;
    };

    const juce::Rectangle<int> check (75, 35, 180, 40), close (75, 95, 180, 40);
    EXPECT_LE (mismatchedPixels (check, "Check for updates..."), 10);
    EXPECT_LE (mismatchedPixels (close, "Close"), 10);
    EXPECT_GT (mismatchedPixels (check, "Check for updates"), 20); // the comparison sees text
    EXPECT_GT (mismatchedPixels (close, "Cancel"), 20);
}

TEST (MainWindow, SecondLaunchOpensNoSecondWindow)
{
    RunningApp first;
    ASSERT_TRUE (first.waitForWindow());

    juce::ChildProcess second;
    ASSERT_TRUE (second.start (appCommand()));
    EXPECT_TRUE (second.waitForProcessToFinish (10000));
    juce::Thread::sleep (300);

    EXPECT_EQ (findWindows().size(), 1);
    EXPECT_TRUE (first.process.isRunning());
}

// A window of another session (another user's, or the same user's elsewhere)
// is no reason to stop: the launch opens its own window.
TEST (MainWindow, AWindowOfAnotherSessionDoesNotStopALaunch)
{
    HalvorinTest::ScratchFolder sessions;
    const auto otherSession = sessions.getFile ("other-session");
    ASSERT_TRUE (otherSession.createDirectory());
    RunningApp first;
    ASSERT_TRUE (first.waitForWindow());

    auto command = appCommand();
    command.insert (0, "XDG_RUNTIME_DIR=" + privateFolder (otherSession));
    command.insert (0, "env");
    juce::ChildProcess second;
    ASSERT_TRUE (second.start (command, 0));
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([] { return findWindows().size() == 2; }, 10000)) << findWindows().size();
    EXPECT_TRUE (second.isRunning());
    second.kill();
}

// The program itself with a file: on its command line, and from a later
// launch, which ends at once. With no device here, the device check that
// comes first ends each in its box.
TEST (MainWindow, OpensAFileFromItsCommandLineAndFromALaterLaunch)
{
    HalvorinTest::ScratchFolder files;
    const auto firmware = files.getFile ("zinda2-2.1.fw");
    firmware.replaceWithText ("HvN FW");
    const HalvorinTest::ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR", privateFolder (files.folder).toRawUTF8());

    const auto boxes = [] { return juce::StringArray::fromLines (run ({ "xdotool", "search", "--onlyvisible", "--name",
                                                                        juce::String ("^") + noDeviceBox + "$" }).trim()).size(); };
    auto command = appCommand();
    command.add (firmware.getFullPathName());
    juce::ChildProcess app;
    ASSERT_TRUE (app.start (command, 0));
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return boxes() == 1; }, 20000));

    juce::ChildProcess later;
    ASSERT_TRUE (later.start (command, 0));
    EXPECT_TRUE (later.waitForProcessToFinish (10000));
    EXPECT_EQ (later.getExitCode(), 0u);
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return boxes() == 2; }, 20000));
    EXPECT_EQ (findWindows().size(), 1);

    app.kill();
}

// Files from later launches are the files given, however named, and none
// holds the window: a named pipe is refused at once, and a sound whose name
// is not UTF-8 (which the launch knows only as an open file) is shown.
TEST (MainWindow, TakesALaterLaunchsPipesAndNamesThatAreNotText)
{
    HalvorinTest::ScratchFolder files;
    const HalvorinTest::ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR", privateFolder (files.folder).toRawUTF8());
    RunningApp app;
    ASSERT_TRUE (app.waitForWindow());

    // Nobody writes to it: a window that opened it to read would wait for ever.
    const auto pipe = files.getFile ("stuck.wav");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    auto withPipe = appCommand();
    withPipe.add (pipe.getFullPathName());
    launchLater (withPipe);
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([] { return visibleWindowNamed ("Audio file refused") != 0; }, 10000));

    renameToBytes (writeSound (files.getFile ("click.wav")), "cl\xef" "ck.wav");
    launchLater (appCommandWithBytes (HALVORIN_APP_PATH, files.folder.getFullPathName() + "/cl\\0357ck.wav"));
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([] { return visibleWindowNamed ("Custom click") != 0; }, 10000));
    EXPECT_EQ (findWindows().size(), 1);

    // A launch without standard input, as some launchers start a program.
    const auto firmware = files.getFile ("zinda2-2.1.fw");
    firmware.replaceWithText ("HvN FW");
    auto withoutInput = appCommand ("sh");
    withoutInput.addArray ({ "-c", "exec \"$0\" \"$1\" <&-", HALVORIN_APP_PATH, firmware.getFullPathName() });
    launchLater (withoutInput);
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([] { return visibleWindowNamed (noDeviceBox) != 0; }, 10000));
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

TEST (MainWindow, TheTitleBarsCloseButtonEndsTheProgram)
{
    // What a window manager sends for the title bar's close button. JUCE
    // looks these atoms up without creating them, so on a bare X server they
    // must exist before the program starts, as under any window manager.
    X11Display x;
    const auto protocols = XInternAtom (x.display, "WM_PROTOCOLS", False);
    const auto deleteWindow = XInternAtom (x.display, "WM_DELETE_WINDOW", False);
    XSync (x.display, False);

    RunningApp app;
    ASSERT_TRUE (app.waitForWindow());
    ASSERT_TRUE (app.waitUntilPainted());

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = app.window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) deleteWindow;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent (x.display, app.window, False, NoEventMask, &event);
    XFlush (x.display);

    ASSERT_TRUE (app.process.waitForProcessToFinish (10000));
    EXPECT_EQ (app.process.getExitCode(), 0u);
}

TEST (MainWindow, ATerminationRequestQuitsInOrder)
{
    // SIGTERM (logout, kill), Ctrl-C, a closed terminal and Ctrl-\ quit like
    // the close button: the program's objects are destroyed, which the module
    // log's closing line shows.
    for (const auto number : { SIGTERM, SIGINT, SIGHUP, SIGQUIT })
    {
        RunningApp app;
        ASSERT_TRUE (app.waitForWindow()) << number;
        ASSERT_TRUE (app.waitUntilPainted()) << number;

        const auto pid = run ({ "xdotool", "getwindowpid", juce::String ((juce::int64) app.window) }).trim().getIntValue();
        ASSERT_GT (pid, 0);
        ASSERT_EQ (::kill (pid, number), 0);

        const auto output = app.process.readAllProcessOutput();
        ASSERT_TRUE (app.process.waitForProcessToFinish (10000)) << number;
        EXPECT_TRUE (output.contains ("--------- END OF LOG ---------")) << number << ": " << output;
    }
}

// The demo on its simulated Zinda II: the first check offers an upgrade,
// Return takes it, and the result box says it worked.
TEST (Demo, CheckOfferUpgradeResult)
{
    // Only a mapped window (a slow start, under a sanitizer, shows the first
    // one for a while), and a click given to a replaced one reaches nothing.
    juce::ChildProcess demo;
    ASSERT_TRUE (demo.start (appCommand (HALVORIN_DEMO_PATH), 0));
    juce::int64 main = 0;
    ASSERT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return (main = visibleWindowNamed ("Halvorin Firmware Update Demo")) != 0; }, 10000));
    // A window that is mapped may not take input yet (a sanitizer build on a
    // loaded machine is slow to get there): a click that found no taker is
    // given again.
    juce::int64 offer = 0;

    for (int attempt = 0; attempt < 3 && offer == 0; ++attempt)
    {
        juce::Thread::sleep (500);
        main = visibleWindowNamed ("Halvorin Firmware Update Demo");
        clickInWindow (main, 165, 55);
        HalvorinTest::runMessageLoopUntil ([&] { return (offer = visibleWindowNamed ("New firmware available")) != 0; }, 10000);
    }

    const auto windowNames = []
    {
        juce::StringArray names;

        for (const auto& id : juce::StringArray::fromLines (run ({ "xdotool", "search", "--name", "." }).trim()))
            names.add (run ({ "xdotool", "getwindowname", id }).trim());

        return names.joinIntoString (", ");
    };

    if (offer == 0)
    {
        const auto names = windowNames();
        demo.kill();
        FAIL() << "no offer; windows: " << names << "\nlog:\n"
               << HalvorinTest::readModuleLogLines().joinIntoString ("\n").getLastCharacters (3000);
    }

    run ({ "xdotool", "windowfocus", juce::String (offer) });
    juce::Thread::sleep (200);
    run ({ "xdotool", "key", "Return" });
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return visibleWindowNamed ("Firmware update successful") != 0; }, 30000));

    demo.kill();
}

// The demo has the program's shell, with a name and a socket of its own: it
// runs beside the program, a later launch of it ends at once and leaves its
// one window, and a stop signal quits it in order.
TEST (Demo, HasTheProgramsShellBesideTheProgram)
{
    RunningApp app;
    ASSERT_TRUE (app.waitForWindow());

    juce::ChildProcess demo;
    ASSERT_TRUE (demo.start (appCommand (HALVORIN_DEMO_PATH), juce::ChildProcess::wantStdErr));
    juce::int64 main = 0;
    ASSERT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return (main = visibleWindowNamed ("Halvorin Firmware Update Demo")) != 0; }, 10000));

    juce::ChildProcess later;
    ASSERT_TRUE (later.start (appCommand (HALVORIN_DEMO_PATH), juce::ChildProcess::wantStdErr));
    const auto said = later.readAllProcessOutput();
    ASSERT_TRUE (later.waitForProcessToFinish (10000));
    EXPECT_EQ (later.getExitCode(), 0u);
    EXPECT_TRUE (said.contains ("Halvorin Firmware Update Demo: the program is open already in this session")) << said;
    EXPECT_EQ (juce::StringArray::fromLines (run ({ "xdotool", "search", "--onlyvisible", "--name",
                                                    "^Halvorin Firmware Update Demo$" }).trim()).size(), 1);

    const auto pid = run ({ "xdotool", "getwindowpid", juce::String (main) }).trim().getIntValue();
    ASSERT_GT (pid, 0);
    ASSERT_EQ (::kill (pid, SIGTERM), 0);
    const auto output = demo.readAllProcessOutput();
    ASSERT_TRUE (demo.waitForProcessToFinish (10000));
    EXPECT_EQ (demo.getExitCode(), 0u);
    EXPECT_TRUE (output.contains ("--------- END OF LOG ---------")) << output;
    EXPECT_TRUE (app.process.isRunning());
    EXPECT_EQ (findWindows().size(), 1);
}

// The demo takes files as the program does: a firmware file on its command
// line through to the result box, then a sound from a later launch, which
// ends at once and leaves one main window.
TEST (Demo, OpensFilesFromItsCommandLineAndFromALaterLaunch)
{

    const auto pressReturnIn = [] (juce::int64 window)
    {
        run ({ "xdotool", "windowfocus", juce::String (window) });
        juce::Thread::sleep (200);
        run ({ "xdotool", "key", "Return" });
    };

    HalvorinTest::ScratchFolder files;
    const auto image = Halvorin::Simulation::SimulatedFirmwareServer::makeImage (16, Halvorin::Simulation::SimulatedFirmwareServer::blobOf ("2.1"));
    const auto firmware = files.getFile ("zinda2-2.1.fw");
    firmware.replaceWithData (image.getData(), image.getSize());

    const auto sound = writeSound (files.getFile ("click.wav"));

    // The socket of this test only.
    const HalvorinTest::ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR", privateFolder (files.folder).toRawUTF8());

    auto command = appCommand (HALVORIN_DEMO_PATH);
    command.add (firmware.getFullPathName());
    juce::ChildProcess demo;
    ASSERT_TRUE (demo.start (command, 0));

    juce::int64 question = 0;
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return (question = visibleWindowNamed ("Install firmware file")) != 0; }, 20000));

    if (question != 0)
    {
        pressReturnIn (question);
        EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return visibleWindowNamed ("Firmware update successful") != 0; }, 30000));
        pressReturnIn (visibleWindowNamed ("Firmware update successful"));

        auto second = appCommand (HALVORIN_DEMO_PATH);
        second.add (sound.getFullPathName());
        juce::ChildProcess later;
        ASSERT_TRUE (later.start (second, 0));
        EXPECT_TRUE (later.waitForProcessToFinish (10000));
        EXPECT_EQ (later.getExitCode(), 0u);
        EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return visibleWindowNamed ("Custom click") != 0; }, 10000));
        EXPECT_EQ (juce::StringArray::fromLines (run ({ "xdotool", "search", "--onlyvisible", "--name",
                                                        "^Halvorin Firmware Update Demo$" }).trim()).size(), 1);
    }

    demo.kill();
}

// A firmware file whose name is not UTF-8 is known to its launch only as an
// open file (/proc/self/fd/N): a later launch's is the file read, never the
// window's own descriptor of that number (here the first such file's).
TEST (Demo, ReadsTheFileALaterLaunchWasGivenWhateverItsName)
{
    using Server = Halvorin::Simulation::SimulatedFirmwareServer;
    HalvorinTest::ScratchFolder files;
    const HalvorinTest::ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR", privateFolder (files.folder).toRawUTF8());

    for (const auto& [version, name] : { std::pair<const char*, const char*> { "2.1", "first\xff.fw" }, { "2.3", "second\xfe.fw" } })
    {
        const auto image = Server::makeImage (16, Server::blobOf (version));
        const auto file = files.getFile ("image.fw");
        file.replaceWithData (image.getData(), image.getSize());
        renameToBytes (file, name);
    }

    const auto linesSaying = [] (const juce::String& text)
    {
        int count = 0;

        for (const auto& line : HalvorinTest::readModuleLogLines())
            count += line.contains (text) ? 1 : 0;

        return count;
    };
    const auto firstRead = linesSaying ("holds firmware 2.1 for the Zinda II");
    const auto secondRead = linesSaying ("holds firmware 2.3 for the Zinda II");

    juce::ChildProcess demo;
    ASSERT_TRUE (demo.start (appCommandWithBytes (HALVORIN_DEMO_PATH, files.folder.getFullPathName() + "/first\\0377.fw"), 0));
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return visibleWindowNamed ("Install firmware file") != 0; }, 20000));
    EXPECT_EQ (linesSaying ("holds firmware 2.1 for the Zinda II"), firstRead + 1);

    launchLater (appCommandWithBytes (HALVORIN_DEMO_PATH, files.folder.getFullPathName() + "/second\\0376.fw"));
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return linesSaying ("holds firmware 2.3 for the Zinda II") == secondRead + 1; }, 20000));
    EXPECT_EQ (linesSaying ("holds firmware 2.1 for the Zinda II"), firstRead + 1);

    demo.kill();
}

// A sound dragged from a file manager and dropped onto the demo's window
// opens the "Custom click" window.
TEST (Demo, TakesASoundDroppedOntoItsWindow)
{
    HalvorinTest::ScratchFolder files;
    const auto sound = writeSound (files.getFile ("my click.wav"));
    const HalvorinTest::ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR", privateFolder (files.folder).toRawUTF8());

    juce::ChildProcess demo;
    ASSERT_TRUE (demo.start (appCommand (HALVORIN_DEMO_PATH), 0));
    juce::int64 main = 0;
    ASSERT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return (main = visibleWindowNamed ("Halvorin Firmware Update Demo")) != 0; }, 10000));
    juce::Thread::sleep (300);

    XdndDragSource dragSource;
    EXPECT_TRUE (dragSource.drop ((Window) main, 40, 150, juce::URL (sound).toString (false) + "\r\n"));
    EXPECT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return visibleWindowNamed ("Custom click") != 0; }, 10000));

    demo.kill();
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
    EXPECT_TRUE (output.contains ("no graphical session was found (DISPLAY is not set)")) << output;
}
