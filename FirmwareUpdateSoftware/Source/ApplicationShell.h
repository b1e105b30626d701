#pragma once

#include "MainComponent.h"

/** What the program and its demo share around their windows: main() looks
    for a graphical session and keeps one window per user and session (a
    later launch hands its files to it over the open-file channel and ends;
    on Windows the framework's own lock, named after the application, does
    it), and a stop signal (logout, kill, Ctrl-C, a closed terminal) quits
    like the close button, so that a running upgrade is stopped at its next
    stop check and the USB library is shut down.

    Each program names itself and its channel's socket: the demo and the
    program keep to their own and run side by side. */
class ApplicationShell : public juce::JUCEApplication,
                         private juce::Timer
{
public:
    /** The main() of a program whose application `create` makes: `name`
        begins the lines the launch writes on its standard error, and
        `socketName` names its open-file channel. Returns the exit status. */
    static int main (int argc, char* argv[], const char* name, const char* socketName,
                     juce::JUCEApplicationBase* (*create)());

    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) final;
    void shutdown() final;
    /** Where the framework passes a later launch's command line on (Windows;
        on Linux the open-file channel does it): its files are opened. */
    void anotherInstanceStarted (const juce::String& commandLine) override;
    /** Every quit request (the close buttons, the system's, a signal): a
        run going on is first stopped at its next safe point. */
    void systemRequestedQuit() override;

protected:
    /** Makes and shows the program's windows; returns the main window's
        content, which opens the files given to the program. */
    virtual MainComponent& createWindows() = 0;
    /** Deletes the windows, at the end. */
    virtual void deleteWindows() = 0;

private:
    void timerCallback() override;

    MainComponent* mainComponent = nullptr;
};
