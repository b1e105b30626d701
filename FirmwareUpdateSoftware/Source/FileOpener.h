#pragma once

#include "CheckSession.h"
#include "OpenFileChannel.h"

class ClickFlow;
class UpdateDialogFlow;

/** A file opened with the program (dropped onto the window, given on its
    command line or handed over by a second launch): a firmware file is
    checked against the device and installed on the user's word, a sound is
    shown in the "Custom click" window. */
class FileOpener
{
public:
    /** `window`: brought to the front when files arrive. */
    FileOpener (Halvorin::Upgrader& upgrader, CheckSession& session, UpdateDialogFlow& runs, ClickFlow& clicks,
                juce::Component& window);

    /** A firmware file: the device check, the file's checks, a question, the
        run. A sound (by its extension, or by its content when its name says
        nothing): the "Custom click" window. */
    void openFile (const juce::File& file);

    /** The first of several (one file is installed or shown at a time), with
        the window brought to the front; of several, a box first says which
        one is opened and that the others are not. */
    void openFiles (const juce::StringArray& paths);

    /** For the application: the files of its command line, then those that
        later launches hand over through the channel (which may be null). */
    void openFilesFrom (OpenFileChannel* channel, const juce::StringArray& commandLineFiles);

    static bool isAudioFile (const juce::File& file);

    /** Opens the file that arrived during the run just ended, if one did. */
    void openFileKeptDuringRun();

    /** Told of a file that arrived during a run (kept to open after it). */
    std::function<void (const juce::File&)> onFileKeptDuringRun;

private:
    void installFirmwareFile (const juce::File& file);
    /** The file question's answer: the device and the file are checked
        again, then the file is installed. */
    void installAskedFile (const juce::File& file, const Halvorin::Upgrader::device_info& info,
                           const Halvorin::FirmwareVersion& inFile);

    Halvorin::Upgrader& upgrader;
    CheckSession& session;
    UpdateDialogFlow& runs;
    ClickFlow& clicks;
    juce::Component& window;
    /** The last file that arrived during a run; a file that does not exist: none. */
    juce::File keptDuringRun;

    JUCE_DECLARE_WEAK_REFERENCEABLE (FileOpener)
    JUCE_DECLARE_NON_COPYABLE (FileOpener)
};
