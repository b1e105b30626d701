#include "FileOpener.h"

#include "ClickFlow.h"
#include "UpdateDialogFlow.h"

FileOpener::FileOpener (Halvorin::Upgrader& upgraderToUse, CheckSession& sessionToUse, UpdateDialogFlow& runsToUse,
                        ClickFlow& clicksToUse, juce::Component& windowToFront)
    : upgrader (upgraderToUse), session (sessionToUse), runs (runsToUse), clicks (clicksToUse), window (windowToFront)
{
    // Made here, on the message thread: the channel's thread takes references to it later.
    juce::WeakReference<FileOpener> { this };
}

bool FileOpener::isAudioFile (const juce::File& file)
{
    // The formats the click processor reads; a sound whose name says nothing
    // (a descriptor's, /proc/self/fd/N, or a name without extension) by what
    // it holds. Neither reads a named pipe or a device.
    Halvorin::AudioClickProcessor reader;
    Halvorin::AudioClickProcessor::SourceFacts facts;
    return file.hasFileExtension ("wav;wave;bwf;aif;aiff;aifc;flac;ogg;oga") || reader.describeFile (file, facts);
}

void FileOpener::openFiles (const juce::StringArray& paths)
{
    if (paths.isEmpty())
        return;

    for (int i = 1; i < paths.size(); ++i)
        Halvorin::HvnFileLogger::log (*this, "One file is opened at a time; not opened: " + paths[i]);

    if (auto* topLevel = window.getTopLevelComponent())
        topLevel->toFront (true);

    const juce::File first (paths[0]);

    if (paths.size() == 1)
    {
        openFile (first);
        return;
    }

    // Two firmware files installed one after the other would write the
    // device twice for one wish: the first is opened, once the user has been
    // told which one it is and that the others were not.
    juce::StringArray notOpened (paths);
    notOpened.remove (0);
    session.showDialog (juce::MessageBoxIconType::InfoIcon, Halvorin::UserMessages::filesNotOpened (paths[0], notOpened), { "Close" },
                        [weakThis = juce::WeakReference<FileOpener> (this), first] (int)
                        {
                            if (weakThis != nullptr)
                                weakThis->openFile (first);
                        });
}

void FileOpener::openFilesFrom (OpenFileChannel* channel, const juce::StringArray& commandLineFiles)
{
    if (channel != nullptr)
        channel->startReceiving ([weakThis = juce::WeakReference<FileOpener> (this)] (const juce::StringArray& paths)
        {
            if (weakThis != nullptr)
                weakThis->openFiles (paths);
        });

    openFiles (commandLineFiles);
}

void FileOpener::openFile (const juce::File& file)
{
    // Nothing is asked of the device during a run: the file waits for its end
    // (the last of several), and the progress window says so.
    if (upgrader.isRunInProgress())
    {
        keptDuringRun = file;

        if (onFileKeptDuringRun)
            onFileKeptDuringRun (file);

        return;
    }

    if (isAudioFile (file))
        clicks.openCustomClick (file);
    else
        installFirmwareFile (file);
}

void FileOpener::openFileKeptDuringRun()
{
    if (keptDuringRun != juce::File())
        openFile (std::exchange (keptDuringRun, juce::File()));
}

void FileOpener::installFirmwareFile (const juce::File& file)
{
    using Messages = Halvorin::UserMessages;

    struct Checked
    {
        CheckSession::Found found;
        bool prepared = false;
        Halvorin::FirmwareVersion inFile;
        juce::String refusal;
    };

    auto checked = std::make_shared<Checked>();

    session.startCheck (Messages::lookingForDevice, [this, checked, file]
    {
        if (! session.queryUsableDevice (checked->found))
            return;

        checked->prepared = upgrader.prepareInstallOfFirmwareFile (file, {}, checked->inFile);
        checked->refusal = upgrader.getLastErrorMsg();
    },
    [this, checked, file]
    {
        if (session.showProblem (checked->found))
            return;

        if (! checked->prepared)
        {
            session.showDialog (juce::MessageBoxIconType::WarningIcon, Messages::firmwareFileRefused (checked->refusal), { "Close" });
            return;
        }

        const auto& info = checked->found.info;
        const auto inFile = checked->inFile;
        const auto verdict = Messages::judge (info.firmwareVersion, inFile);
        const auto name = info.deviceID.toStringPretty();

        session.showDialog (juce::MessageBoxIconType::InfoIcon,
                            Messages::installFileQuestion (verdict, name, info.firmwareVersion, inFile, Halvorin::CommandLineArguments::fileNameAsGiven (file)),
                            { Messages::installFileAction (verdict), "Cancel" },
                            [weakThis = juce::WeakReference<FileOpener> (this), file, info, inFile] (int position)
                            {
                                if (position == 0 && weakThis != nullptr)
                                    weakThis->session.whenBootloaderCanBeOpened (info, [weakThis, file, info, inFile]
                                    {
                                        if (weakThis != nullptr)
                                            weakThis->installAskedFile (file, info, inFile);
                                    });
                            },
                            // Return never takes a downgrade.
                            verdict == Messages::Verdict::downgradeAvailable ? -1 : 0);
    });
}

void FileOpener::installAskedFile (const juce::File& file, const Halvorin::Upgrader::device_info& info,
                                   const Halvorin::FirmwareVersion& inFile)
{
    if (! runs.mayLaunchNow())
        return;

    // Checked again: another file or check may have come in meanwhile, and
    // the file may have changed on disk. Read here, in the answer of a job
    // on the worker, so that nothing else uses the module between the check
    // and the launch. The run itself checks that the device is still the one
    // the question named.
    Halvorin::FirmwareVersion again;

    if (! upgrader.prepareInstallOfFirmwareFile (file, {}, again) || ! (again == inFile))
    {
        const auto reason = again.isValid() && ! (again == inFile)
                                ? "The firmware file '" + Halvorin::OutsideText::shown (Halvorin::CommandLineArguments::nameAsGiven (file)) + "' changed after it was opened: please open it again"
                                : upgrader.getLastErrorMsg();
        session.showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::firmwareFileRefused (reason), { "Close" });
        return;
    }

    runs.launchPreparedImage (info, inFile);
}
