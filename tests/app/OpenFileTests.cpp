// Files opened with the program's window (under Xvfb, on the simulated
// devices): a firmware file installed, a click sound shown and uploaded, and
// the channel that brings a later launch's files to the running window.

#include "DialogTest.h"
#include "OpenFileChannel.h"

#include <atomic>
#include <thread>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/file.h>
 #include <sys/socket.h>
 #include <sys/stat.h>
 #include <sys/un.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

using namespace HalvorinTest;
using Halvorin::AudioClickProcessor;

namespace
{
    // Builds a complete image for the model and version and puts it in place of whatever the file
    // held. It returns the same file, so a call can stand where a file is wanted, and a second
    // call on one path swaps the content under an unchanged name.
    juce::File writeImage (const juce::File& file, DeviceID model, const juce::String& version)
    {
        const auto image = FirmwareServer::makeImage (model, version);
        file.replaceWithData (image.getData(), image.getSize());
        return file;
    }

    // Searches the direct children only, in child order, and gives the first match or nullptr. A
    // button must carry exactly this text, while other types match when their text contains it, so
    // part of a label is enough to find it.
    template <typename ComponentType>
    ComponentType* findChild (juce::Component& parent, const juce::String& text)
    {
        for (auto* child : parent.getChildren())
        {
            if (auto* typed = dynamic_cast<ComponentType*> (child))
            {
                // The choice must be made at compile time: Button has getButtonText() and Label
                // has getText(), so with a plain if the branch for the other type would not
                // compile.
                if constexpr (std::is_base_of_v<juce::Button, ComponentType>)
                {
                    if (typed->getButtonText() == text)
                        return typed;
                }
                else if (typed->getText().contains (text))
                {
                    return typed;
                }
            }
        }

        return nullptr;
    }

    // The reference for what the window should show: a separate processor converts the same file
    // with the same options, so the result owes nothing to the component under test.
    std::vector<juce::int16> convertedClick (const juce::File& file, CustomClickComponent::Options options)
    {
        AudioClickProcessor processor;
        EXPECT_TRUE (processor.convertFile (file, options.fadeIn, options.fadeOut, options.normalise, options.resample));
        // The samples are copied into the vector before the local processor is destroyed, so the
        // caller holds no pointer into it.
        return { processor.getClickSamples(), processor.getClickSamples() + AudioClickProcessor::clickLength };
    }

    // Reads ALSA's list of cards. A missing file loads as an empty string and counts as no cards,
    // as does a list that says so itself.
    bool computerHasSoundCards()
    {
        const auto cards = juce::File ("/proc/asound/cards").loadFileAsString();
        return cards.isNotEmpty() && ! cards.contains ("no soundcards");
    }

    class OpenFileTest : public DialogTest
    {
    protected:
        // Goes straight to the main component, so these tests need neither a second launch nor a
        // real drag to bring a file in.
        void open (const juce::File& file)  { mainComponent().openFile (file); }

        ScratchFolder files;
    };
}

TEST_F (OpenFileTest, FirmwareFilesThroughToTheDevice)
{
    auto& device = bus.addDevice (16, FirmwareVersion (juce::String ("2.0")).getVersionBlob(), Mode::normal);
    makeDevicesQuick (device);

    const auto newer = writeImage (files.getFile ("zinda2-2.1.fw"), DeviceID::HWID_ZINDA_II, "2.1");
    const auto older = writeImage (files.getFile ("zinda2-1.9.fw"), DeviceID::HWID_ZINDA_II, "1.9");
    const auto otherModel = writeImage (files.getFile ("cadentor-2.1.fw"), DeviceID::HWID_CADENTOR, "2.1");
    auto corruptImage = FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1");
    static_cast<char*> (corruptImage.getData())[corruptImage.getSize() / 2] ^= 0x55;
    const auto corrupt = files.getFile ("corrupt.fw");
    corrupt.replaceWithData (corruptImage.getData(), corruptImage.getSize());

    // Newer: the question names both versions, and the run installs the file.
    open (newer);
    expectDialog (waitForDialog(), { "Install firmware file",
                                     "The file 'zinda2-2.1.fw' holds FW 2.1 for your Zinda II, which has FW 2.0."
                                     "\n\nDo you want to UPGRADE your device to FW 2.1?",
                                     { "Upgrade", "Cancel" }, Icon::InfoIcon }, "newer");
    press ("Upgrade");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.1.\n\nYour Zinda II had FW 2.0 before this update.",
                                           { "Close" }, Icon::InfoIcon }, "installed (2.0 is neither kept nor published: no way back)");
    EXPECT_TRUE (holdsImage (device, "2.1"));
    press ("Close");

    // The same version: asked again, and Cancel leaves the device alone.
    open (newer);
    expectDialog (waitForDialog(), { "Install firmware file",
                                     "The file 'zinda2-2.1.fw' holds FW 2.1 for your Zinda II, which already has this version."
                                     "\n\nDo you want to install FW 2.1 AGAIN?",
                                     { "Reinstall", "Cancel" }, Icon::InfoIcon }, "same");
    press ("Cancel");
    runMessageLoopUntil ([] { return false; }, 300);
    EXPECT_EQ (bus.modeOf (device), Mode::normal);
    EXPECT_TRUE (holdsImage (device, "2.1"));

    // Older: a downgrade, said so, and done.
    open (older);
    expectDialog (waitForDialog(), { "Install firmware file",
                                     "The file 'zinda2-1.9.fw' holds FW 1.9 for your Zinda II, which has the newer FW 2.1."
                                     "\n\nDo you want to DOWNGRADE your device to FW 1.9?",
                                     { "Downgrade", "Cancel" }, Icon::InfoIcon }, "older");
    press ("Downgrade");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 1.9.\n\nYour Zinda II had FW 2.1 before this update.",
                                           { "Close", "Go back to FW 2.1" }, Icon::InfoIcon }, "downgraded");
    EXPECT_TRUE (holdsImage (device, "1.9"));
    press ("Close");

    // Refused files: the box gives the reason the command-line tool gives.
    struct Refused
    {
        juce::File file;
        juce::String text;
    };

    // A named pipe or a device is not read at all: the window would wait for
    // a writer for ever. (Should it try, a writer comes after a while.)
    const auto pipe = files.getFile ("pipe.fw");
   #if ! JUCE_WINDOWS
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
   #endif
    const auto notAFile = [] (const juce::File& file)
    {
        return "The firmware file '" + file.getFullPathName() + "' is not a regular file (a named pipe or a device): save it as a file and open that";
    };

    const Refused refused[] = {
        { otherModel, "The firmware file '" + otherModel.getFullPathName() + "' is for the Cadentor, but the connected device is a Zinda II" },
        { files.getFile ("missing.fw"), "The firmware file '" + files.getFile ("missing.fw").getFullPathName() + "' does not exist or cannot be read" },
        { juce::File ("/dev/zero"), notAFile (juce::File ("/dev/zero")) },
        { pipe, notAFile (pipe) },
        // Every read of it fails.
        { juce::File ("/proc/self/mem"), "The firmware file '/proc/self/mem' could not be read" },
        { corrupt, {} },
    };

    for (const auto& row : refused)
    {
       #if JUCE_WINDOWS
        if (row.file == pipe || row.file == juce::File ("/dev/zero") || row.file == juce::File ("/proc/self/mem"))
            continue;
       #endif
        std::atomic<bool> answered { false };
        std::thread writer ([&]
        {
            for (int waited = 0; waited < 10000 && ! answered; waited += 10)
                juce::Thread::sleep (10);

            // Each time it is opened, a writer that comes and goes.
            for (; ! answered; juce::Thread::sleep (50))
            {
               #if ! JUCE_WINDOWS
                if (const int fd = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK); fd >= 0)
                    ::close (fd);
               #endif
            }
        });
        const auto before = juce::Time::getMillisecondCounter();
        open (row.file);
        answered = true;
        writer.join();
        EXPECT_LT (juce::Time::getMillisecondCounter() - before, 5000u) << row.file.getFullPathName();
        const auto shown = waitForDialog();
        ASSERT_TRUE (shown.has_value()) << row.file.getFullPathName();
        EXPECT_EQ (shown->title, "Firmware file refused");
        EXPECT_EQ (shown->buttons, juce::StringArray ("Close"));
        EXPECT_EQ (shown->icon, Icon::WarningIcon);

        if (row.text.isNotEmpty())
            EXPECT_EQ (shown->text, row.text);
        else
            EXPECT_TRUE (shown->text.startsWith ("The firmware file '" + corrupt.getFullPathName() + "' ")) << shown->text;

        press ("Close");
    }

    EXPECT_TRUE (holdsImage (device, "1.9"));

    // A file changed between the question and the answer is not installed.
    const auto changing = writeImage (files.getFile ("changing.fw"), DeviceID::HWID_ZINDA_II, "2.1");
    open (changing);
    ASSERT_TRUE (waitForDialog().has_value());
    writeImage (changing, DeviceID::HWID_ZINDA_II, "2.2");
    press ("Upgrade");
    expectDialog (waitForDialog(), { "Firmware file refused",
                                     "The firmware file '" + changing.getFullPathName() + "' changed after it was opened: please open it again",
                                     { "Close" }, Icon::WarningIcon }, "changed");
    press ("Close");
    EXPECT_TRUE (holdsImage (device, "1.9"));

    // One gone between the question and the answer gets its own reason.
    open (changing);
    ASSERT_TRUE (waitForDialog().has_value());
    changing.deleteFile();
    press ("Upgrade");
    expectDialog (waitForDialog(), { "Firmware file refused",
                                     "The firmware file '" + changing.getFullPathName() + "' does not exist or cannot be read",
                                     { "Close" }, Icon::WarningIcon }, "gone");
    press ("Close");
    EXPECT_TRUE (holdsImage (device, "1.9"));

    // A device without firmware: the file is what it will have.
    bus.reset();
    auto& blank = bus.addDevice (16, 0xFFFF, Mode::bootloader);
    makeDevicesQuick (blank);
    open (newer);
    expectDialog (waitForDialog(), { "Install firmware file",
                                     "The file 'zinda2-2.1.fw' holds FW 2.1 for your Zinda II, which holds no valid firmware."
                                     "\n\nDo you want to INSTALL FW 2.1 on your device?",
                                     { "Install", "Cancel" }, Icon::InfoIcon }, "no firmware");
    press ("Install");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.1.",
                                           { "Close" }, Icon::InfoIcon }, "installed on a blank device");
    EXPECT_TRUE (holdsImage (blank, "2.1"));
    press ("Close");

    // The device check comes first, with the update check's dialogs.
    bus.reset();
    open (newer);
    expectDialog (waitForDialog(), { "No device connected", "No Halvorin device detected over USB. Please make sure your device is connected.\n\n"
                                                            "See the Zinda manual for more troubleshooting information.",
                                     { "Close" }, Icon::WarningIcon }, "no device");
    press ("Close");
}

TEST_F (OpenFileTest, AClickSoundThroughToSlot3)
{
    auto& device = bus.addDevice (1, FirmwareVersion (juce::String ("2.1")).getVersionBlob(), Mode::normal);
    makeDevicesQuick (device);
    const auto sound = writeClickSource (files.getFile ("click.wav"));

    // A file dragged over the window frames it.
    auto& main = mainComponent();
    main.fileDragEnter ({ sound.getFullPathName() }, 10, 10);
    EXPECT_EQ (main.createComponentSnapshot ({ 0, 0, 4, 4 }).getPixelAt (1, 1), juce::Colours::lightskyblue);
    main.fileDragExit ({ sound.getFullPathName() });
    EXPECT_EQ (main.createComponentSnapshot ({ 0, 0, 4, 4 }).getPixelAt (1, 1), juce::Colours::darkgrey);

    // Dropped onto the window: the drop is answered at once, the window follows.
    mainComponent().filesDropped ({ sound.getFullPathName() }, 10, 10);
    ASSERT_TRUE (runMessageLoopUntil ([this] { return mainComponent().getCustomClickWindow() != nullptr; }, 5000));
    auto* clickWindow = mainComponent().getCustomClickWindow();
    EXPECT_EQ (clickWindow->getName(), "Custom click");
    EXPECT_TRUE (clickWindow->isVisible());
    EXPECT_TRUE (clickWindow->isResizable());
    auto& click = clickWindow->getClickComponent();

    // Every control can be seen, in the window, none over another.
    for (auto* child : click.getChildren())
    {
        const auto bounds = child->getBounds();
        EXPECT_TRUE (child->isVisible() && bounds.getWidth() >= 40 && bounds.getHeight() >= 16
                     && click.getLocalBounds().contains (bounds)) << bounds.toString();

        for (auto* other : click.getChildren())
            EXPECT_TRUE (other == child || ! bounds.intersects (other->getBounds())) << bounds.toString() << " " << other->getBounds().toString();
    }

    EXPECT_NE (findChild<juce::Label> (click, "click.wav"), nullptr);
    EXPECT_NE (findChild<juce::Label> (click, "0.136 s (6000 samples), 44100 Hz, mono"), nullptr);
    saveScreenshot (click, "window-custom-click");

    // The picture is the click as the device will hold it, redrawn for each option.
    CustomClickComponent::Options options;
    EXPECT_EQ (click.getWaveform().getSamples(), convertedClick (sound, options));
    const auto before = click.getWaveform().createComponentSnapshot (click.getWaveform().getLocalBounds());

    auto* normalise = findChild<juce::ToggleButton> (click, "Normalise");
    ASSERT_NE (normalise, nullptr);
    normalise->triggerClick();
    options.normalise = true;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return click.getWaveform().getSamples() == convertedClick (sound, options); }, 5000));

    const auto after = click.getWaveform().createComponentSnapshot (click.getWaveform().getLocalBounds());
    int changedPixels = 0;

    for (int y = 0; y < after.getHeight(); ++y)
        for (int x = 0; x < after.getWidth(); ++x)
            changedPixels += before.getPixelAt (x, y) != after.getPixelAt (x, y) ? 1 : 0;

    EXPECT_GT (changedPixels, 100);

    // Without an audio output "Play" cannot be pressed, and says why.
    auto* play = findChild<juce::TextButton> (click, "Play");
    ASSERT_NE (play, nullptr);

    if (! computerHasSoundCards())
    {
        EXPECT_FALSE (play->isEnabled());
        EXPECT_NE (findChild<juce::Label> (click, "No audio output was found on this computer, so the click cannot be played here"), nullptr);
    }

    // Slot 3, uploaded: the device's pages 112 to 119 hold the click shown.
    for (auto* child : click.getChildren())
        if (auto* slots = dynamic_cast<juce::ComboBox*> (child))
            slots->setSelectedId (3);

    findChild<juce::TextButton> (click, "Upload")->triggerClick();
    expectDialog (waitForDialog (30000), { "Custom click upload successful", "The custom click has been successfully uploaded to your Cadentor."
                                           "\n\nThe sound as loaded was saved as '" + files.getFile ("processed_click.wav.wav").getFullPathName() + "'.",
                                           { "Close" }, Icon::InfoIcon }, "uploaded");
    press ("Close");

    AudioClickProcessor expected;
    ASSERT_TRUE (expected.convertFile (sound, options.fadeIn, options.fadeOut, options.normalise, options.resample));

    for (int page = 0; page < AudioClickProcessor::pageCount; ++page)
    {
        std::array<juce::uint32, AudioClickProcessor::pageWords> words {};
        expected.getAudioDataAsFWPage (page, words.data());
        std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_EQ (device.flash[(size_t) (112 + page)], words) << page;
    }

    EXPECT_TRUE (AudioClickProcessor::getProcessedFileFor (sound).existsAsFile());

    // "Close" closes the window.
    findChild<juce::TextButton> (click, "Close")->triggerClick();
    EXPECT_TRUE (runMessageLoopUntil ([this] { return mainComponent().getCustomClickWindow() == nullptr; }, 5000));
}

// The window's options start as fade out and resample to the device's rate,
// and each box sets its own option only: with none ticked the click gets
// none of them.
// Several files at once (one launch, or one drop): a box says which one is
// opened and that the others are not; the first opens once it is closed,
// and nothing after it.
TEST_F (OpenFileTest, OfSeveralFilesABoxSaysWhichOneIsOpened)
{
    auto& device = bus.addDevice (1, FirmwareVersion (juce::String ("2.1")).getVersionBlob(), Mode::normal);
    makeDevicesQuick (device);
    const auto first = writeClickSource (files.getFile ("first.wav"));
    const auto second = writeClickSource (files.getFile ("second.wav"));
    const auto third = files.getFile ("third.fw");
    ASSERT_TRUE (third.replaceWithText ("not a firmware image"));
    auto& main = mainComponent();

    main.openFiles ({ first.getFullPathName(), second.getFullPathName(), third.getFullPathName() });
    expectDialog (waitForDialog (5000),
                  { "One file at a time",
                    "Opened: '" + first.getFullPathName() + "'.\n\nNot opened: '" + second.getFullPathName() + "', '"
                        + third.getFullPathName() + "'. Please open them again when you are done with this one.",
                    { "Close" }, Icon::InfoIcon }, "three files");
    saveScreenshot (*currentDialog(), "window-several-files");
    expectTextWithinBox (*currentDialog(), "three files");
    EXPECT_EQ (main.getCustomClickWindow(), nullptr) << "opened before the box was closed";
    press ("Close");

    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getCustomClickWindow() != nullptr; }, 5000));
    EXPECT_EQ (main.getCustomClickWindow()->getClickComponent().getFile(), first);
    EXPECT_FALSE (runMessageLoopUntil ([] { return currentDialog() != nullptr; }, 1000)) << "a second file was opened";

    // Two: the one not opened is "it".
    main.openFiles ({ second.getFullPathName(), third.getFullPathName() });
    const auto two = waitForDialog (5000);
    ASSERT_TRUE (two.has_value());
    EXPECT_TRUE (two->text.endsWith ("Not opened: '" + third.getFullPathName() + "'. Please open it again when you are done with this one."))
        << two->text;
    press ("Close");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getCustomClickWindow() != nullptr
                                                   && main.getCustomClickWindow()->getClickComponent().getFile() == second; }, 5000));
}

TEST_F (OpenFileTest, EachClickOptionIsItsOwnBox)
{
    const auto sound = writeClickSource (files.getFile ("click.wav"));
    open (sound);
    ASSERT_TRUE (runMessageLoopUntil ([this] { return mainComponent().getCustomClickWindow() != nullptr; }, 5000));
    auto& click = mainComponent().getCustomClickWindow()->getClickComponent();
    juce::ToggleButton* boxes[] = { findChild<juce::ToggleButton> (click, "Fade in"), findChild<juce::ToggleButton> (click, "Fade out"),
                                    findChild<juce::ToggleButton> (click, "Normalise"),
                                    findChild<juce::ToggleButton> (click, "Resample to the device's rate") };

    for (auto* box : boxes)
        ASSERT_NE (box, nullptr);

    const auto shownIs = [&] (bool fadeIn, bool fadeOut, bool normalise, bool resample)
    {
        AudioClickProcessor expected;
        EXPECT_TRUE (expected.convertFile (sound, fadeIn, fadeOut, normalise, resample));
        const std::vector<juce::int16> samples (expected.getClickSamples(), expected.getClickSamples() + AudioClickProcessor::clickLength);
        return runMessageLoopUntil ([&] { return click.getWaveform().getSamples() == samples; }, 5000);
    };

    EXPECT_FALSE (boxes[0]->getToggleState());
    EXPECT_TRUE (boxes[1]->getToggleState());
    EXPECT_FALSE (boxes[2]->getToggleState());
    EXPECT_TRUE (boxes[3]->getToggleState());
    EXPECT_TRUE (shownIs (false, true, false, true));

    struct Row { const char* name; bool options[4]; };
    const Row rows[] = {
        { "none", { false, false, false, false } },
        { "fade in", { true, false, false, false } },
        { "fade out", { false, true, false, false } },
        { "normalise", { false, false, true, false } },
        { "resample", { false, false, false, true } },
    };

    for (const auto& row : rows)
    {
        for (size_t i = 0; i < 4; ++i)
            if (boxes[i]->getToggleState() != row.options[i])
                boxes[i]->triggerClick();

        EXPECT_TRUE (shownIs (row.options[0], row.options[1], row.options[2], row.options[3])) << row.name;
    }
}

// The window shows what the device keeps: 4,096 samples at its rate, the
// rest of a longer sound drawn as cut, and what resampling does.
TEST_F (OpenFileTest, TheClickWindowShowsWhatTheDeviceKeeps)
{
    const auto writeSound = [this] (const juce::String& name, double rate, int length)
    {
        auto file = files.getFile (name);
        juce::WavAudioFormat wav;
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 1, 16, {}, 0));
        stream.release();
        juce::AudioBuffer<float> buffer (1, length);
        for (int i = 0; i < length; ++i)
            buffer.setSample (0, i, 0.5f * std::sin ((float) i * 0.05f));
        writer->writeFromAudioSampleBuffer (buffer, 0, length);
        return file;
    };

    struct Row
    {
        const char* name;
        double rate;
        int length;
        bool resample;
        const char* kept;
        const char* resampling;
        bool drawnCut;
    };

    const Row rows[] = {
        { "longer, resampled", 44100.0, 6000, true,
          "The device keeps 4096 samples at 31915 Hz: 0.128 s; the last 0.008 s of this sound are cut",
          "Without resampling this 44100 Hz sound plays at 31915 Hz: 5.6 semitones lower, and 1.38 times as long", true },
        { "longer, sample for sample", 44100.0, 6000, false,
          "The device keeps 4096 samples at 31915 Hz: 0.128 s; the last 0.043 s of this sound are cut",
          "Without resampling this 44100 Hz sound plays at 31915 Hz: 5.6 semitones lower, and 1.38 times as long", true },
        { "shorter, at a lower rate", 16000.0, 1000, true, "The device keeps 4096 samples at 31915 Hz: 0.128 s",
          "Without resampling this 16000 Hz sound plays at 31915 Hz: 12.0 semitones higher, and 0.50 times as long", false },
    };

    for (const auto& row : rows)
    {
        const auto sound = writeSound (juce::String (row.name).replaceCharacter (' ', '-').removeCharacters (",") + ".wav",
                                       row.rate, row.length);
        open (sound);
        ASSERT_TRUE (runMessageLoopUntil ([this] { return mainComponent().getCustomClickWindow() != nullptr; }, 5000)) << row.name;
        auto& click = mainComponent().getCustomClickWindow()->getClickComponent();
        auto* resample = findChild<juce::ToggleButton> (click, "Resample to the device's rate");
        ASSERT_NE (resample, nullptr);

        if (resample->getToggleState() != row.resample)
        {
            resample->triggerClick();
            processPendingMessages();
        }

        auto* kept = findChild<juce::Label> (click, juce::String (row.kept) + ".\n" + row.resampling + ".");
        ASSERT_NE (kept, nullptr) << row.name;
        // Whole, at the window's first size: every line drawn, at its font's size.
        juce::AttributedString keptText (kept->getText());
        keptText.setFont (kept->getFont());
        juce::TextLayout layout;
        layout.createLayout (keptText, (float) (kept->getWidth() - kept->getBorderSize().getLeftAndRight()));
        EXPECT_LE (layout.getHeight(), (float) (kept->getHeight() - kept->getBorderSize().getTopAndBottom())) << row.name;
        EXPECT_TRUE (click.getLocalBounds().contains (kept->getBounds())) << row.name;

        // The cut part is drawn over the picture's right end, the kept part on its left.
        auto& waveform = click.getWaveform();
        const auto picture = waveform.createComponentSnapshot (waveform.getLocalBounds());
        int cutPixels = 0;

        for (int y = 0; y < picture.getHeight(); ++y)
            cutPixels += picture.getPixelAt (picture.getWidth() - 3, y) == juce::Colour (ClickWaveform::cutColour) ? 1 : 0;

        EXPECT_EQ (cutPixels > picture.getHeight() / 3, row.drawnCut) << row.name << ": " << cutPixels;
        EXPECT_NE (picture.getPixelAt (2, picture.getHeight() / 2), juce::Colour (ClickWaveform::cutColour)) << row.name;
        mainComponent().getCustomClickWindow()->closeButtonPressed();
        runMessageLoopUntil ([this] { return mainComponent().getCustomClickWindow() == nullptr; }, 5000);
    }
}

// The sound changes on disk after it was shown (and played): the upload holds
// the click the user saw and heard, not what the file holds by then.
TEST_F (OpenFileTest, TheClickUploadedIsTheClickShown)
{
    auto& device = bus.addDevice (1, FirmwareVersion (juce::String ("2.1")).getVersionBlob(), Mode::normal);
    makeDevicesQuick (device);
    const auto sound = writeClickSource (files.getFile ("click.wav"));
    open (sound);
    ASSERT_TRUE (runMessageLoopUntil ([this] { return mainComponent().getCustomClickWindow() != nullptr; }, 5000));
    auto& click = mainComponent().getCustomClickWindow()->getClickComponent();
    const auto shown = click.getWaveform().getSamples();

    // Another sound in its place, then one that is no sound at all.
    for (const auto& replacement : { "another", "none" })
    {
        if (juce::String (replacement) == "another")
        {
            juce::WavAudioFormat wav;
            sound.deleteFile();
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (sound), 44100.0, 1, 16, {}, 0));
            juce::AudioBuffer<float> square (1, 6000);

            for (int i = 0; i < square.getNumSamples(); ++i)
                square.setSample (0, i, (i / 50) % 2 == 0 ? 0.9f : -0.9f);

            writer->writeFromAudioSampleBuffer (square, 0, square.getNumSamples());
            writer = nullptr;
            EXPECT_NE (convertedClick (sound, {}), shown);
        }
        else
        {
            sound.replaceWithText ("no longer a sound");
        }

        findChild<juce::TextButton> (click, "Upload")->triggerClick();
        expectDialog (waitForDialog (30000), { "Custom click upload successful", "The custom click has been successfully uploaded to your Cadentor."
                                               "\n\nThe sound as loaded was saved as '" + AudioClickProcessor::getProcessedFileFor (sound).getFullPathName() + "'.",
                                               { "Close" }, Icon::InfoIcon }, replacement);
        press ("Close");

        AudioClickProcessor expected;
        ASSERT_TRUE (expected.loadConverted (shown, files.getFile ("expected.wav")));

        for (int page = 0; page < AudioClickProcessor::pageCount; ++page)
        {
            std::array<juce::uint32, AudioClickProcessor::pageWords> words {};
            expected.getAudioDataAsFWPage (page, words.data());
            std::lock_guard<std::mutex> guard (bus.getLock());
            EXPECT_EQ (device.flash[(size_t) (96 + page)], words) << replacement << " " << page;
        }

        // The processed copy beside the source is the click uploaded, too.
        EXPECT_TRUE (AudioClickProcessor::getProcessedFileFor (sound).hasIdenticalContentTo (
                         AudioClickProcessor::getProcessedFileFor (files.getFile ("expected.wav")))) << replacement;
    }
}

TEST_F (OpenFileTest, RefusedSoundsAndFilesDuringARun)
{
    auto& device = bus.addDevice (1, FirmwareVersion (juce::String ("2.0")).getVersionBlob(), Mode::normal);

    // A sound the click processor cannot read: its text, and no window.
    const auto noise = files.getFile ("noise.wav");
    noise.replaceWithText ("this is not audio");
    open (noise);
    expectDialog (waitForDialog(), { "Audio file refused", "Failed to open the audio file - unsupported format", { "Close" }, Icon::WarningIcon },
                  "not audio");
    press ("Close");
    EXPECT_EQ (mainComponent().getCustomClickWindow(), nullptr);

    // A file arriving during a run waits for its end, as the progress window
    // says; the run goes on, and the file opens once its result box is closed.
    const auto image = writeImage (files.getFile ("cadentor-2.1.fw"), DeviceID::HWID_CADENTOR, "2.1");
    open (image);
    ASSERT_TRUE (waitForDialog().has_value());
    press ("Upgrade");
    const auto progressShown = []
    {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (juce::TopLevelWindow::getTopLevelWindow (i)->getName() == "Firmware update in progress")
                return true;

        return false;
    };
    ASSERT_TRUE (runMessageLoopUntil (progressShown, 10000));
    open (writeClickSource (files.getFile ("click.wav")));
    EXPECT_TRUE (mainComponent().getProgressWindow().getShownLines()[2].endsWith ("'click.wav' opens when this run has ended"))
        << mainComponent().getProgressWindow().getShownLines()[2];
    saveScreenshot (*juce::Component::getCurrentlyModalComponent(), "progress-file-waits");
    EXPECT_EQ (mainComponent().getCustomClickWindow(), nullptr);
    expectDialog (waitForDialog (60000), { "Firmware update successful", "Your Cadentor has been successfully updated to FW 2.1.\n\nYour Cadentor had FW 2.0 before this update.",
                                           { "Close" }, Icon::InfoIcon }, "installed");
    EXPECT_TRUE (holdsImage (device, "2.1"));
    EXPECT_EQ (mainComponent().getCustomClickWindow(), nullptr) << "opened under the result box";
    press ("Close");
    EXPECT_TRUE (runMessageLoopUntil ([this] { return mainComponent().getCustomClickWindow() != nullptr; }, 5000));
}

//==============================================================================
// A name that is not UTF-8 stands as its open file (as the command line opens
// it): the boxes and the click window show the name as given, the processed
// copy is saved beside it under the name's own bytes, and the result says
// whether it was saved.
TEST_F (OpenFileTest, NamesThatAreNotTextAsGiven)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows file names are UTF-16 text";
   #else
    auto& device = bus.addDevice (16, FirmwareVersion (juce::String ("2.0")).getVersionBlob(), Mode::normal);
    makeDevicesQuick (device);
    const auto base = files.folder.getFullPathName();
    const auto asCommandLineOpensIt = [&base] (const juce::File& written, const char* bytes)
    {
        const auto name = base.toStdString() + "/" + bytes;
        EXPECT_EQ (::rename (written.getFullPathName().toRawUTF8(), name.c_str()), 0);
        const char* arguments[] = { "program", name.c_str() };
        return juce::File (Halvorin::CommandLineArguments::read (2, arguments)[0]);
    };

    open (asCommandLineOpensIt (writeImage (files.getFile ("image.fw"), DeviceID::HWID_ZINDA_II, "2.1"), "z\xe9.fw"));
    expectDialog (waitForDialog(), { "Install firmware file",
                                     "The file 'z\\xe9.fw' holds FW 2.1 for your Zinda II, which has FW 2.0."
                                     "\n\nDo you want to UPGRADE your device to FW 2.1?",
                                     { "Upgrade", "Cancel" }, Icon::InfoIcon }, "the name as given");
    press ("Cancel");
    runMessageLoopUntil ([] { return false; }, 300);

    open (asCommandLineOpensIt (writeClickSource (files.getFile ("click.wav")), "caf\xe9.wav"));
    ASSERT_TRUE (runMessageLoopUntil ([this] { return mainComponent().getCustomClickWindow() != nullptr; }, 5000));
    auto& click = mainComponent().getCustomClickWindow()->getClickComponent();
    EXPECT_NE (findChild<juce::Label> (click, "caf\\xe9.wav"), nullptr);
    EXPECT_NE (findChild<juce::Label> (click, "saved beside the file as 'processed_caf\\xe9.wav.wav'."), nullptr);

    const auto copyName = base.toStdString() + "/processed_caf\xe9.wav.wav";
    const auto shownCopy = "'" + base + "/processed_caf\\xe9.wav.wav'";
    findChild<juce::TextButton> (click, "Upload")->triggerClick();
    expectDialog (waitForDialog (30000), { "Custom click upload successful",
                                           "The custom click has been successfully uploaded to your Zinda II."
                                           "\n\nThe sound as loaded was saved as " + shownCopy + ".",
                                           { "Close" }, Icon::InfoIcon }, "saved");
    press ("Close");
    struct stat copy {};
    EXPECT_EQ (::stat (copyName.c_str(), &copy), 0);
    EXPECT_TRUE (S_ISREG (copy.st_mode));

    // A folder in the copy's place: uploaded, and said to be not saved.
    ASSERT_EQ (::unlink (copyName.c_str()), 0);
    ASSERT_EQ (::mkdir (copyName.c_str(), 0755), 0);
    runMessageLoopUntil ([] { return false; }, 300);
    findChild<juce::TextButton> (click, "Upload")->triggerClick();
    const auto unsaved = waitForDialog (30000);
    ASSERT_TRUE (unsaved.has_value());
    EXPECT_TRUE (unsaved->text.contains ("successfully uploaded to your Zinda II.\n\nThe sound as loaded could not be saved as " + shownCopy))
        << unsaved->text;
    press ("Close");
   #endif
}

// Handed to a running window, a name that is not UTF-8 stands as the file
// sent, named as given, with its folder: not as a descriptor.
TEST (OpenFileChannel, HandsANameThatIsNotTextOverAsGiven)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows hands a later launch's files to the running program itself: the program has no channel of its own there";
   #else
    ScratchFolder runtime, files;
    ::chmod (runtime.folder.getFullPathName().toRawUTF8(), 0700);
    const ScopedEnvironmentVariable runtimeVariable ("XDG_RUNTIME_DIR", runtime.folder.getFullPathName().toRawUTF8());

    OpenFileChannel listener ("test.socket");
    ASSERT_EQ (listener.claim ({}), OpenFileChannel::Claim::listening);
    juce::StringArray received;
    listener.startReceiving ([&] (const juce::StringArray& paths) { received.addArray (paths); });

    const auto name = files.folder.getFullPathName().toStdString() + "/caf\xe9.wav";
    files.getFile ("sound").replaceWithText ("RIFF");
    ASSERT_EQ (::rename (files.getFile ("sound").getFullPathName().toRawUTF8(), name.c_str()), 0);
    const char* arguments[] = { "program", name.c_str() };
    const auto sentPaths = Halvorin::CommandLineArguments::read (2, arguments);
    EXPECT_EQ (OpenFileChannel ("test.socket").claim (sentPaths), OpenFileChannel::Claim::handedOver);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return received.size() == 1; }, 5000));

    const juce::File handed (received[0]);
    EXPECT_EQ (Halvorin::CommandLineArguments::nameAsGiven (handed), files.folder.getFullPathName() + "/caf\\xe9.wav");
    EXPECT_EQ (handed.loadFileAsString(), "RIFF");
    EXPECT_EQ (Halvorin::CommandLineArguments::pathBeside (handed, "processed_", ".wav"),
               Halvorin::CommandLineArguments::folderOf (handed).getFullPathName().toStdString() + "/processed_caf\xe9.wav.wav");
    struct stat folder {}, expected {};
    ASSERT_EQ (::stat (Halvorin::CommandLineArguments::folderOf (handed).getFullPathName().toRawUTF8(), &folder), 0);
    ASSERT_EQ (::stat (files.folder.getFullPathName().toRawUTF8(), &expected), 0);
    EXPECT_EQ (folder.st_ino, expected.st_ino);

    // Hand-overs long past are closed with their folders.
    const auto openDescriptors = [] { return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories); };
    const auto before = openDescriptors();
    received.clear();

    for (int i = 0; i < 10; ++i)
        EXPECT_EQ (OpenFileChannel ("test.socket").claim (sentPaths), OpenFileChannel::Claim::handedOver);

    EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 10; }, 5000));
    EXPECT_LE (openDescriptors() - before, 2 * OpenFileChannel::keptHandOvers);
    EXPECT_EQ (Halvorin::CommandLineArguments::nameAsGiven (juce::File (received[9])), files.folder.getFullPathName() + "/caf\\xe9.wav");
   #endif
}

//==============================================================================
TEST (OpenFileChannel, ReadsArgumentsAsPaths)
{
    const juce::File cwd ("/home/user/Downloads");

    struct Row
    {
        juce::StringArray arguments, paths;
    };

    // Relative names are resolved against the working folder, so "../click.wav" from
    // /home/user/Downloads becomes /home/user/click.wav. Words starting with a dash are dropped
    // until a bare "--"; after it everything is a path, even "-x.fw" and a second "--". An empty
    // argument gives no path.
    const Row rows[] = {
        { { "zinda2-2.1.fw" }, { "/home/user/Downloads/zinda2-2.1.fw" } },
        { { "../click.wav", "/tmp/a.fw" }, { "/home/user/click.wav", "/tmp/a.fw" } },
        { { "-v", "--something", "a.fw" }, { "/home/user/Downloads/a.fw" } },
        { { "--", "-x.fw", "--" }, { "/home/user/Downloads/-x.fw", "/home/user/Downloads/--" } },
        // file:///tmp/my%20click.wav (on Windows with its drive)
        { { juce::URL (juce::File ("/tmp/my click.wav")).toString (false) }, { "/tmp/my click.wav" } },
        { { "" }, {} },
    };

    for (const auto& row : rows)
    {
        // On Windows the same paths stand on the current drive.
        juce::StringArray expected;

        for (const auto& path : row.paths)
            expected.add (juce::File (path).getFullPathName());

        EXPECT_EQ (OpenFileChannel::toPaths (row.arguments, cwd), expected) << row.arguments.joinIntoString (" ");
    }
}

TEST (OpenFileChannel, HandsFilesToTheListenerOfItsOwnUser)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows hands a later launch's files to the running program itself: the program has no channel of its own there";
   #else
    // Under /tmp, which another user can pass through (home folders are closed).
    struct TempFolder
    {
        TempFolder()  { folder.createDirectory(); ::chmod (folder.getFullPathName().toRawUTF8(), 0700); }
        ~TempFolder() { folder.deleteRecursively(); }
        juce::File getFile (const juce::String& name) const { return folder.getChildFile (name); }
        const juce::File folder { juce::File ("/tmp").getNonexistentChildFile ("halvorin-runtime", "", false) };
    } runtime;

    {
        const ScopedEnvironmentVariable noRuntime ("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ (OpenFileChannel ("test.socket").claim ({ "/a.fw" }), OpenFileChannel::Claim::unavailable);
    }

    const ScopedEnvironmentVariable runtimeVariable ("XDG_RUNTIME_DIR", runtime.folder.getFullPathName().toRawUTF8());

    // A socket left by a program that ended without removing it is taken over.
    {
        const auto stale = ::socket (AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy (address.sun_path, runtime.getFile ("test.socket").getFullPathName().toRawUTF8());
        ASSERT_EQ (::bind (stale, (const sockaddr*) &address, sizeof (address)), 0);
        ::close (stale);
    }

    const auto usersMask = ::umask (022);
    auto first = std::make_unique<OpenFileChannel> ("test.socket");
    ASSERT_EQ (first->claim ({}), OpenFileChannel::Claim::listening);

    // The socket is the user's alone; what the program writes later (a
    // click's processed copy) gets the user's own mask again.
    struct stat info {};
    ASSERT_EQ (::stat (first->getSocketFile().getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    EXPECT_EQ (::umask (usersMask), (mode_t) 022);

    juce::StringArray received;
    first->startReceiving ([&] (const juce::StringArray& paths) { received.addArray (paths); });

    // A later launch with files hands them over; one without leaves the first alone.
    const juce::StringArray sent { "/home/user/zinda2-2.1.fw", juce::String::fromUTF8 ("/home/user/cl\xc3\xaf" "ck sound.wav") };
    EXPECT_EQ (OpenFileChannel ("test.socket").claim (sent), OpenFileChannel::Claim::handedOver);
    EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 2; }, 5000));
    EXPECT_EQ (received, sent);
    EXPECT_EQ (OpenFileChannel ("test.socket").claim ({}), OpenFileChannel::Claim::alreadyOpen);

    // Too much is refused, and the sender, hung up on, gives up at once.
    juce::StringArray tooMany;

    for (int i = 0; i < 3000; ++i)
        tooMany.add ("/home/user/" + juce::String::repeatedString ("long name ", 10) + juce::String (i) + ".fw");

    received.clear();
    const auto before = juce::Time::getMillisecondCounter();
    EXPECT_EQ (OpenFileChannel ("test.socket").claim (tooMany), OpenFileChannel::Claim::unavailable);
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, 2000u);
    runMessageLoopUntil ([] { return false; }, 200);
    EXPECT_TRUE (received.isEmpty());

    // A sender that connects and says nothing holds the listener up for a
    // while, not for ever.
    const auto staller = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy (address.sun_path, first->getSocketFile().getFullPathName().toRawUTF8());
    ASSERT_EQ (::connect (staller, (const sockaddr*) &address, sizeof (address)), 0);
    received.clear();
    EXPECT_EQ (OpenFileChannel ("test.socket").claim ({ "/after/staller.fw" }), OpenFileChannel::Claim::handedOver);
    EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 1; }, 5000));
    ::close (staller);

    // Nor does one that trickles a byte now and then: the limit is the
    // message's, and the sender is hung up on once it has passed.
    const auto trickler = ::socket (AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ (::connect (trickler, (const sockaddr*) &address, sizeof (address)), 0);
    std::atomic<bool> hungUp { false };
    std::thread trickle ([&]
    {
        for (int i = 0; i < 60 && ! hungUp; ++i)
        {
            hungUp = ::send (trickler, "h", 1, MSG_NOSIGNAL) != 1;
            juce::Thread::sleep (500);
        }
    });
    juce::Thread::sleep (200);
    received.clear();
    EXPECT_EQ (OpenFileChannel ("test.socket").claim ({ "/after/trickler.fw" }), OpenFileChannel::Claim::handedOver);
    EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 1; }, 5000));
    EXPECT_TRUE (runMessageLoopUntil ([&] { return hungUp.load(); }, 10000));
    hungUp = true;
    trickle.join();
    ::close (trickler);

    // Files handed over open are closed once past: twenty hand-overs of a
    // file whose name means nothing here leave at most the last few open.
    const auto openDescriptors = [] { return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories); };
    const auto before20 = openDescriptors();
    received.clear();

    for (int i = 0; i < 20; ++i)
    {
        const auto child = ::fork();

        if (child == 0)
        {
            const int fd = ::open ("/dev/null", O_RDONLY);
            const auto name = "/proc/self/fd/" + juce::String (fd + 100);
            ::dup2 (fd, fd + 100);
            ::_exit (OpenFileChannel ("test.socket").claim ({ name }) == OpenFileChannel::Claim::handedOver ? 0 : 1);
        }

        int status = 0;
        ASSERT_EQ (::waitpid (child, &status, 0), child);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << i;
    }

    EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 20; }, 5000));
    EXPECT_LE (openDescriptors() - before20, OpenFileChannel::keptHandOvers) << received.joinIntoString (" ");

    // Another user (through a socket opened up to everyone) is not listened
    // to. The message is one the listener takes from its own user (shown
    // first), so that only the sender's credentials can refuse it.
    if (::geteuid() == 0)
    {
        ::chmod (runtime.folder.getFullPathName().toRawUTF8(), 0755);
        ::chmod (first->getSocketFile().getFullPathName().toRawUTF8(), 0666);

        // What the child made of the answer: 0 none (refused), 1 "taken".
        const auto sendAs = [&address] (bool anotherUser, const char* path)
        {
            const auto child = ::fork();

            if (child == 0)
            {
                if (anotherUser && (::setresgid (65534, 65534, 65534) != 0 || ::setresuid (65534, 65534, 65534) != 0))
                    ::_exit (3);

                const auto socket = ::socket (AF_UNIX, SOCK_STREAM, 0);
                const timeval patience { 5, 0 }; // a listener that never answers must not hold the test
                ::setsockopt (socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof (patience));

                if (::connect (socket, (const sockaddr*) &address, sizeof (address)) != 0)
                    ::_exit (100 + errno);

                // The current protocol: its greeting, then each path by name
                // (no descriptor) and a NUL.
                std::string message = "halvorin-open-files 2\n-";
                message += path;
                message += '\0';
                (void) ::send (socket, message.data(), message.size(), MSG_NOSIGNAL); // the listener may have hung up already
                ::shutdown (socket, SHUT_WR);
                char answer[16] {};
                const auto got = ::recv (socket, answer, sizeof (answer), 0);
                ::_exit (got <= 0 ? 0 : std::string (answer, (size_t) got) == "taken\n" ? 1 : 5);
            }

            int status = 0;
            return ::waitpid (child, &status, 0) == child && WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        };

        received.clear();
        EXPECT_EQ (sendAs (false, "/tmp/from-this-user.fw"), 1);
        EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 1; }, 5000));
        EXPECT_EQ (received, juce::StringArray { "/tmp/from-this-user.fw" });

        received.clear();
        EXPECT_EQ (sendAs (true, "/tmp/from-another-user.fw"), 0);
        runMessageLoopUntil ([] { return false; }, 300);
        EXPECT_TRUE (received.isEmpty()) << received.joinIntoString (", ");
    }

    // The listener removes its socket when it ends.
    const auto socketFile = first->getSocketFile();
    first = nullptr;
    EXPECT_FALSE (socketFile.exists());
   #endif
}

#if ! JUCE_WINDOWS
namespace
{
    /** A runtime folder under /tmp (which another user can pass through), private unless a test opens it. */
    struct RuntimeFolder
    {
        RuntimeFolder()  { folder.createDirectory(); ::chmod (folder.getFullPathName().toRawUTF8(), 0700); }
        ~RuntimeFolder() { ::chmod (folder.getFullPathName().toRawUTF8(), 0700); folder.deleteRecursively(); }
        juce::File getFile (const juce::String& name) const { return folder.getChildFile (name); }
        const juce::File folder { juce::File ("/tmp").getNonexistentChildFile ("halvorin-runtime", "", false) };
    };

    sockaddr_un addressOf (const juce::File& file)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy (address.sun_path, file.getFullPathName().toRawUTF8());
        return address;
    }

    /** A socket left at the file by a program that ended without removing it. */
    void leaveStaleSocket (const juce::File& file)
    {
        const auto stale = ::socket (AF_UNIX, SOCK_STREAM, 0);
        const auto address = addressOf (file);
        ASSERT_EQ (::bind (stale, (const sockaddr*) &address, sizeof (address)), 0);
        ::close (stale);
    }
}
#endif

// A folder another user can enter, or that is not the user's own folder,
// gets no socket: whoever can enter it could listen in the program's place.
TEST (OpenFileChannel, OnlyInAPrivateFolderOfTheUsersOwn)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows hands a later launch's files to the running program itself: the program has no channel of its own there";
   #else
    RuntimeFolder runtime;
    const auto elsewhere = runtime.getFile ("private");
    elsewhere.createDirectory();
    ::chmod (elsewhere.getFullPathName().toRawUTF8(), 0700);
    const auto link = runtime.getFile ("link");
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto shared = runtime.getFile ("shared");
    shared.createDirectory();
    const auto someoneElses = runtime.getFile ("someone-elses");
    someoneElses.createDirectory();

    struct Row { const char* what; juce::File folder; int mode; bool otherOwner; OpenFileChannel::Claim claim; };
    const Row rows[] = {
        { "private", elsewhere, 0700, false, OpenFileChannel::Claim::listening },
        { "a symbolic link to a private folder", link, -1, false, OpenFileChannel::Claim::unavailable },
        { "open to the group", shared, 0750, false, OpenFileChannel::Claim::unavailable },
        { "open to all", shared, 0777, false, OpenFileChannel::Claim::unavailable },
        { "another user's", someoneElses, 0700, true, OpenFileChannel::Claim::unavailable },
    };

    for (const auto& row : rows)
    {
        if (row.otherOwner && ::geteuid() != 0)
        {
            std::cout << "[ NOTE     ] not run as root: no folder of another user can be made for '" << row.what << "'\n";
            continue;
        }

        if (row.mode >= 0)
            ::chmod (row.folder.getFullPathName().toRawUTF8(), (mode_t) row.mode);

        if (row.otherOwner)
        {
            ASSERT_EQ (::chown (row.folder.getFullPathName().toRawUTF8(), 65534, 65534), 0);
        }

        const ScopedEnvironmentVariable runtimeVariable ("XDG_RUNTIME_DIR", row.folder.getFullPathName().toRawUTF8());
        OpenFileChannel channel ("test.socket");
        EXPECT_EQ (channel.claim ({ "/home/user/a.fw" }), row.claim) << row.what;

        if (row.claim == OpenFileChannel::Claim::unavailable)
        {
            EXPECT_FALSE (channel.getSocketFile().exists()) << row.what;
            EXPECT_TRUE (channel.getProblem().contains ("is not private to you")) << row.what << ": " << channel.getProblem();
        }
    }
   #endif
}

// A listener of another user (here: bound in our folder, then listening as
// "nobody") learns nothing, and cannot end the launch by saying "taken".
TEST (OpenFileChannel, HandsNothingToAnotherUsersListener)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows hands a later launch's files to the running program itself: the program has no channel of its own there";
   #else
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a listener of another user";

    RuntimeFolder runtime;
    const ScopedEnvironmentVariable runtimeVariable ("XDG_RUNTIME_DIR", runtime.folder.getFullPathName().toRawUTF8());
    const auto address = addressOf (runtime.getFile ("test.socket"));
    int report[2] = { -1, -1 };
    ASSERT_EQ (::pipe (report), 0);
    const auto child = ::fork();

    if (child == 0)
    {
        // What it learnt goes back through the pipe: the bytes it was sent.
        const auto socket = ::socket (AF_UNIX, SOCK_STREAM, 0);

        if (::bind (socket, (const sockaddr*) &address, sizeof (address)) != 0
            || ::setresgid (65534, 65534, 65534) != 0 || ::setresuid (65534, 65534, 65534) != 0 || ::listen (socket, 4) != 0)
            ::_exit (3);

        (void) ::write (report[1], "L", 1);
        const auto connection = ::accept (socket, nullptr, nullptr);
        const timeval patience { 5, 0 };
        ::setsockopt (connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof (patience));
        char buffer[256];
        const auto got = ::recv (connection, buffer, sizeof (buffer), 0);
        (void) ::send (connection, "taken\n", 6, MSG_NOSIGNAL);
        (void) ::write (report[1], got > 0 ? "P" : "-", 1);
        ::_exit (0);
    }

    ::close (report[1]);
    char state = 0;
    ASSERT_EQ (::read (report[0], &state, 1), 1);
    ASSERT_EQ (state, 'L');

    OpenFileChannel launch ("test.socket");
    EXPECT_EQ (launch.claim ({ "/home/user/secret plans.fw" }), OpenFileChannel::Claim::unavailable);
    EXPECT_TRUE (launch.getProblem().contains ("held by another user's program")) << launch.getProblem();

    ASSERT_EQ (::read (report[0], &state, 1), 1);
    EXPECT_EQ (state, '-'); // nothing sent
    ::close (report[0]);
    int status = 0;
    ::waitpid (child, &status, 0);
   #endif
}

// Launches started together on a socket left by a program that ended: one
// takes it over and listens, each other one finds it listening. (Taking over
// without a lock, one could remove the socket another had just made.)
TEST (OpenFileChannel, OneOfLaunchesStartedTogetherTakesAStaleSocketOver)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows hands a later launch's files to the running program itself: the program has no channel of its own there";
   #else
    RuntimeFolder runtime;
    const ScopedEnvironmentVariable runtimeVariable ("XDG_RUNTIME_DIR", runtime.folder.getFullPathName().toRawUTF8());
    constexpr int launches = 8;

    for (int round = 0; round < 20; ++round)
    {
        leaveStaleSocket (runtime.getFile ("test.socket"));
        std::vector<std::unique_ptr<OpenFileChannel>> channels;
        std::vector<OpenFileChannel::Claim> claims (launches);
        std::atomic<int> ready { 0 };
        std::vector<std::thread> threads;

        for (int i = 0; i < launches; ++i)
            channels.push_back (std::make_unique<OpenFileChannel> ("test.socket"));

        for (int i = 0; i < launches; ++i)
            threads.emplace_back ([&, i]
            {
                for (++ready; ready < launches;) {}
                claims[(size_t) i] = channels[(size_t) i]->claim ({});
            });

        for (auto& thread : threads)
            thread.join();

        EXPECT_EQ (std::count (claims.begin(), claims.end(), OpenFileChannel::Claim::listening), 1) << round;
        EXPECT_EQ (std::count (claims.begin(), claims.end(), OpenFileChannel::Claim::alreadyOpen), launches - 1) << round;

        // The one that listens is the one the socket leads to.
        for (size_t i = 0; i < claims.size(); ++i)
            if (claims[i] == OpenFileChannel::Claim::listening)
            {
                juce::StringArray received;
                channels[i]->startReceiving ([&] (const juce::StringArray& paths) { received.addArray (paths); });
                EXPECT_EQ (OpenFileChannel ("test.socket").claim ({ "/home/user/a.fw" }), OpenFileChannel::Claim::handedOver) << round;
                EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 1; }, 5000)) << round;
            }

        channels.clear();
        ASSERT_FALSE (runtime.getFile ("test.socket").exists()) << round;

        if (HasFailure())
            break;
    }

    // A launch that holds the lock for ever (stopped in a debugger, say) is
    // waited for a while, then the channel is given up, saying why.
    leaveStaleSocket (runtime.getFile ("test.socket"));
    const int lock = ::open (runtime.getFile ("test.socket.lock").getFullPathName().toRawUTF8(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ (::flock (lock, LOCK_EX), 0);
    OpenFileChannel late ("test.socket");
    EXPECT_EQ (late.claim ({}), OpenFileChannel::Claim::unavailable);
    EXPECT_TRUE (late.getProblem().contains ("holds its lock")) << late.getProblem();
    ::close (lock);

    struct stat info {};
    ASSERT_EQ (::stat (runtime.getFile ("test.socket.lock").getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
   #endif
}

// What the listener takes from its own user is only a whole message of the
// current protocol: each path absolute, marked, ended by a NUL, with one
// descriptor for each path marked as sent open.
TEST (OpenFileChannel, TakesOnlyWholeMessagesOfItsProtocol)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows hands a later launch's files to the running program itself: the program has no channel of its own there";
   #else
    RuntimeFolder runtime;
    const ScopedEnvironmentVariable runtimeVariable ("XDG_RUNTIME_DIR", runtime.folder.getFullPathName().toRawUTF8());
    OpenFileChannel listener ("test.socket");
    ASSERT_EQ (listener.claim ({}), OpenFileChannel::Claim::listening);
    juce::StringArray received;
    listener.startReceiving ([&] (const juce::StringArray& paths) { received.addArray (paths); });
    const auto address = addressOf (listener.getSocketFile());
    const auto file = runtime.getFile ("a.fw");
    ASSERT_TRUE (file.replaceWithText ("an image"));

    // Whether the listener answered "taken".
    const auto send = [&address] (const std::string& message, bool withDescriptor, const juce::File& open)
    {
        const auto socket = ::socket (AF_UNIX, SOCK_STREAM, 0);
        const timeval patience { 5, 0 };
        ::setsockopt (socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof (patience));

        if (::connect (socket, (const sockaddr*) &address, sizeof (address)) != 0)
        {
            ::close (socket);
            return false;
        }

        const auto descriptor = withDescriptor ? ::open (open.getFullPathName().toRawUTF8(), O_RDONLY) : -1;
        iovec part { const_cast<char*> (message.data()), message.size() };
        msghdr header {};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        char control[CMSG_SPACE (sizeof (int))] {};

        if (descriptor >= 0)
        {
            header.msg_control = control;
            header.msg_controllen = sizeof (control);
            auto* rights = CMSG_FIRSTHDR (&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN (sizeof (int));
            std::memcpy (CMSG_DATA (rights), &descriptor, sizeof (int));
        }

        (void) ::sendmsg (socket, &header, MSG_NOSIGNAL);
        ::shutdown (socket, SHUT_WR);
        char answer[16] {};
        const auto got = ::recv (socket, answer, sizeof (answer), 0);
        ::close (socket);

        if (descriptor >= 0)
            ::close (descriptor);

        return got > 0 && std::string (answer, (size_t) got) == "taken\n";
    };

    const std::string greeting = "halvorin-open-files 2\n", path = file.getFullPathName().toStdString();
    using namespace std::string_literals;

    struct Row { const char* name; std::string message; bool withDescriptor, taken; };
    const Row rows[] = {
        { "by name", greeting + "-/elsewhere/b.fw"s + '\0', false, true },
        { "open", greeting + "+" + path + '\0', true, true },
        { "the first protocol's", "halvorin-open-files 1\n" + path, false, false },
        { "no greeting", "-" + path + '\0', false, false },
        { "an unknown mark", greeting + "x/elsewhere/b.fw"s + '\0', false, false },
        { "no mark", greeting + '\0', false, false },
        { "no NUL at its end", greeting + "-/elsewhere/b.fw"s + '\0' + "-/elsewhere/c.fw", false, false },
        { "a relative path", greeting + "-a.fw"s + '\0', false, false },
        { "marked open, sent without", greeting + "+" + path + '\0', false, false },
        { "sent open, marked by name", greeting + "-/elsewhere/b.fw"s + '\0', true, false },
    };

    for (const auto& row : rows)
    {
        received.clear();
        EXPECT_EQ (send (row.message, row.withDescriptor, file), row.taken) << row.name;

        if (row.taken)
            EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 1; }, 5000)) << row.name;
        else
            runMessageLoopUntil ([] { return false; }, 100);

        EXPECT_EQ (received.size(), row.taken ? 1 : 0) << row.name << ": " << received.joinIntoString (", ");
    }
   #endif
}

// A program started with its standard input closed gets descriptor 0 for
// the first file or socket it opens: the channel closes it like any other
// (a launch's socket, the lock taken to listen, a connection accepted).
TEST (OpenFileChannel, WorksWithStandardInputClosed)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows hands a later launch's files to the running program itself: the program has no channel of its own there";
   #else
    RuntimeFolder runtime;
    const ScopedEnvironmentVariable runtimeVariable ("XDG_RUNTIME_DIR", runtime.folder.getFullPathName().toRawUTF8());
    const auto file = runtime.getFile ("zinda2-2.1.fw");
    ASSERT_TRUE (file.replaceWithText ("an image"));

    struct ClosedStandardInput
    {
        ClosedStandardInput()  { ::close (0); }
        ~ClosedStandardInput() { ::dup2 (saved, 0); ::close (saved); }
        const int saved = ::fcntl (0, F_DUPFD_CLOEXEC, 10);
    } closed;

    const auto descriptor0IsFree = [] { return ::fcntl (0, F_GETFD) == -1 && errno == EBADF; };
    ASSERT_TRUE (descriptor0IsFree());

    {
        OpenFileChannel listener ("test.socket");
        ASSERT_EQ (listener.claim ({}), OpenFileChannel::Claim::listening);
        EXPECT_TRUE (descriptor0IsFree()) << "left open by the claim that listens";

        juce::StringArray received;
        listener.startReceiving ([&] (const juce::StringArray& paths) { received.addArray (paths); });

        // A launch in this process: its socket is descriptor 0.
        EXPECT_EQ (OpenFileChannel ("test.socket").claim ({ file.getFullPathName() }), OpenFileChannel::Claim::handedOver);
        EXPECT_TRUE (descriptor0IsFree()) << "left open by the launch";
        EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 1; }, 5000));

        // A launch in another process started the same way: its connection
        // is accepted here as descriptor 0 (the lowest free one).
        received.clear();
        const auto child = ::fork();

        if (child == 0)
        {
            const auto claim = OpenFileChannel ("test.socket").claim ({ file.getFullPathName() });
            ::_exit (claim != OpenFileChannel::Claim::handedOver ? 1 : descriptor0IsFree() ? 0 : 2);
        }

        int status = 0;
        ASSERT_EQ (::waitpid (child, &status, 0), child);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the launch: " << status;
        EXPECT_TRUE (runMessageLoopUntil ([&] { return received.size() == 1; }, 5000));
        EXPECT_EQ (received, juce::StringArray { file.getFullPathName() });
        EXPECT_TRUE (descriptor0IsFree()) << "the connection accepted as descriptor 0 was kept open";
    }

    EXPECT_TRUE (descriptor0IsFree());
    EXPECT_FALSE (runtime.getFile ("test.socket").exists());
   #endif
}

TEST (ClickPlayer, ConvertsTheClickToTheOutputsRate)
{
    std::vector<juce::int16> click ((size_t) AudioClickProcessor::clickLength);
    const auto frequency = 440.0, clickRate = AudioClickProcessor::devicePlaybackRate;

    // A 440 Hz sine at the click's own rate. Its peak of 16000 is about 0.49 of full scale, which
    // leaves room for the interpolator to overshoot.
    for (size_t k = 0; k < click.size(); ++k)
        click[k] = (juce::int16) std::lround (16000.0 * std::sin (juce::MathConstants<double>::twoPi * frequency * (double) k / clickRate));

    // Covers converting to the click's own rate, where the ratio is 1, as well as to other common
    // output rates.
    for (const auto outputRate : { 48000.0, 44100.0, clickRate, 22050.0 })
    {
        const auto played = ClickPlayer::convert (click.data(), (int) click.size(), clickRate, outputRate);
        // The duration must stay the same, so the length grows or shrinks with the ratio of the
        // rates. One sample is allowed for rounding.
        EXPECT_NEAR (played.getNumSamples(), (double) click.size() * outputRate / clickRate, 1.0) << outputRate;

        // The wave at the output's rate, after the interpolator's delay of a
        // few of the click's samples.
        double worst = 1.0;

        // The exact delay is not fixed here: 0 to 4 whole click samples are tried, and the one
        // that fits best counts. A single delay has to fit the whole sound, since the largest
        // error is taken for each.
        for (int delay = 0; delay <= 4; ++delay)
        {
            double worstAtDelay = 0.0;

            // Leaves out eight samples at either end, where the interpolator lacks neighbours on
            // one side.
            for (int k = 8; k < played.getNumSamples() - 8; ++k)
                worstAtDelay = std::max (worstAtDelay, std::abs (played.getSample (0, k)
                                                                 - 16000.0 / 32767.0 * std::sin (juce::MathConstants<double>::twoPi * frequency
                                                                                                 * ((double) k / outputRate - delay / clickRate))));

            worst = std::min (worst, worstAtDelay);
        }

        // 0.01 is about 2 % of the wave's peak of 0.488.
        EXPECT_LT (worst, 0.01) << outputRate;
    }
}

// The output's thread takes the sound block by block, the same on every
// channel, then silence; a new sound starts from its beginning.
TEST (ClickPlayer, HandsTheSoundToTheOutputBlockByBlock)
{
    // No audio device is opened: the test plays the part of the output and calls the callback
    // itself, so it decides when each block is asked for.
    ClickPlayer player;
    juce::AudioBuffer<float> sound (1, 700);

    // Values from 0.001 to 0.7, each different and none zero, so a shifted or repeated sample
    // shows, and sound cannot be mistaken for silence.
    for (int k = 0; k < sound.getNumSamples(); ++k)
        sound.setSample (0, k, (float) (k + 1) / 1000.0f);

    juce::AudioBuffer<float> output (2, 512);
    const juce::AudioIODeviceCallbackContext context {};
    const auto nextBlock = [&]
    {
        output.applyGain (0.0f);
        // The marker sits in the first sample of channel 0, so a callback that leaves the buffer
        // untouched, or adds to it, is caught.
        output.setSample (0, 0, 9.0f); // what the output held before is not played
        player.audioDeviceIOCallbackWithContext (nullptr, 0, output.getArrayOfWritePointers(), 2, 512, context);
    };

    nextBlock();
    // Nothing has been started yet, so the callback must have overwritten the marker with silence.
    EXPECT_TRUE (output.getMagnitude (0, 512) == 0.0f);

    player.start (sound);
    nextBlock();

    for (int channel = 0; channel < 2; ++channel)
        for (int k = 0; k < 512; ++k)
            ASSERT_EQ (output.getSample (channel, k), sound.getSample (0, k)) << channel << " " << k;

    nextBlock();

    // The first block took 512 of the 700 samples, which leaves 188: positions 0 to 187 hold
    // samples 512 to 699, and the rest of the block is silent.
    for (int k = 0; k < 512; ++k)
        ASSERT_EQ (output.getSample (1, k), k < 188 ? sound.getSample (0, 512 + k) : 0.0f) << k;

    // The sound is used up, so a whole block of silence follows; it does not loop.
    nextBlock();
    EXPECT_TRUE (output.getMagnitude (0, 512) == 0.0f);

    // Started again after it ran out, the sound must begin at sample 0 and not where the last one
    // stopped.
    player.start (sound);
    nextBlock();
    EXPECT_EQ (output.getSample (0, 0), sound.getSample (0, 0));
}

namespace
{
    // Finds an open box by part of its description, which joins title and text, as in "Device
    // changed. The device has changed...". With several boxes open the text must fit just one of
    // them, since the first match is returned. It gives nullptr if none fits.
    juce::AlertWindow* dialogSaying (const juce::String& text)
    {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* window = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                if (window->isVisible() && window->getDescription().contains (text))
                    return window;

        return nullptr;
    }

    // Waits for the box with this text, presses its button and waits for the box to go. Naming the
    // box matters where two are open at once. False means that it did not come within 30 s or did
    // not close within 5 s.
    bool pressIn (const juce::String& text, const juce::String& button)
    {
        if (! runMessageLoopUntil ([&] { return dialogSaying (text) != nullptr; }, 30000))
            return false;

        // No messages run between the successful wait and this call, so the box found there is
        // still open and the pointer is not null.
        dialogSaying (text)->triggerButtonClick (button);
        return runMessageLoopUntil ([&] { return dialogSaying (text) == nullptr; }, 5000);
    }
}

// A box outlives what it asked about: while an offer or a file's question is
// open, another file is installed (FW 2.2). The box's own button must not
// then install its version over that unannounced: the device is asked again
// and must be the one the box named.
TEST_F (OpenFileTest, ABoxStartsItsRunOnlyOnTheDeviceItNamed)
{
    const auto a = writeImage (files.getFile ("zinda2-2.1.fw"), DeviceID::HWID_ZINDA_II, "2.1");
    const auto b = writeImage (files.getFile ("zinda2-2.2.fw"), DeviceID::HWID_ZINDA_II, "2.2");
    // Needed for the second row: the update check has to find 2.1 to offer, the same version as in
    // the first row's file.
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });

    // ask opens the box that is to become outdated, text finds it again among the others, and
    // button is the one pressed once it is out of date.
    struct Row { const char* name; std::function<void()> ask; juce::String text; juce::String button; };

    for (const auto& row : { Row { "the file question", [&] { open (a); }, "zinda2-2.1.fw", "Upgrade" },
                             Row { "the update offer", [&] { check(); }, "New firmware available: FW 2.1", "Upgrade" } })
    {
        // Each row begins with a fresh device at 2.0, because the row before leaves its device at
        // 2.2, for which 2.1 would be no upgrade.
        bus.reset();
        auto& device = bus.addDevice (16, FirmwareVersion (juce::String ("2.0")).getVersionBlob(), Mode::normal);
        makeDevicesQuick (device);
        processPendingMessages();

        row.ask();
        // The box is only waited for, not answered: it has to stay open while the other file is
        // installed.
        ASSERT_TRUE (runMessageLoopUntil ([&] { return dialogSaying (row.text) != nullptr; }, 20000)) << row.name;

        open (b);
        ASSERT_TRUE (pressIn ("zinda2-2.2.fw", "Upgrade")) << row.name;
        ASSERT_TRUE (pressIn ("successfully updated to FW 2.2", "Close")) << row.name;
        // Makes sure the device really moved on to 2.2; otherwise the old box would still be right
        // and the rest would prove nothing.
        ASSERT_TRUE (holdsImage (device, "2.2")) << row.name;

        // Relies on the first box having stayed open through the other installation. It still
        // speaks of a device at 2.0, while the device now has 2.2.
        dialogSaying (row.text)->triggerButtonClick (row.button);
        ASSERT_TRUE (runMessageLoopUntil ([] { return dialogSaying ("Device changed. The device has changed - please start over") != nullptr; }, 20000))
            << row.name;
        EXPECT_EQ (dialogSaying (row.text), nullptr) << row.name;
        ASSERT_TRUE (pressIn ("The device has changed - please start over", "Close")) << row.name;
        // Time for a run that should not start; the image and the mode are checked after it.
        runMessageLoopUntil ([] { return false; }, 300);
        EXPECT_TRUE (holdsImage (device, "2.2")) << row.name;
        // An installation that had begun and stopped half way could leave the device out of normal
        // mode, so the mode is checked besides the image.
        EXPECT_EQ (bus.modeOf (device), Mode::normal) << row.name;
    }
}

// From the press that starts a file's install or a way back to the first
// write, the device is asked twice: by the look the box answers (the file's
// question, "Go back"'s own) and by the run's check that it is still that
// device. Through the server's image and through a kept one.
TEST_F (OpenFileTest, AFilesInstallAndTheWayBackAskTheDeviceLittle)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.0", "2.1" });
    auto& device = bus.addDevice (16, FirmwareVersion (juce::String ("2.0")).getVersionBlob(), Mode::normal, "1-2");
    makeDevicesQuick (device);
    mainComponent();

    const auto asked = [&] { std::lock_guard<std::mutex> guard (bus.getLock()); return device.receivedSysEx.size(); };
    // The requests from `from` to the restart into the bootloader; -1: no restart.
    const auto askedBeforeTheWrite = [&] (size_t from)
    {
        std::lock_guard<std::mutex> guard (bus.getLock());

        for (auto i = from; i < device.receivedSysEx.size(); ++i)
            if (SimulatedDevice::isRestartToBootloaderCommand (static_cast<const juce::uint8*> (device.receivedSysEx[i].getData()),
                                                               (int) device.receivedSysEx[i].getSize()))
                return (int) (i - from);

        return -1;
    };

    const auto showing = [] (const char* text) { return runMessageLoopUntil ([text] { return dialogSaying (text) != nullptr; }, 30000); };

    // The catalogue a check fetched publishes FW 2.0: the way back to it.
    const auto offer = check();
    ASSERT_TRUE (offer.has_value() && offer->title == "New firmware available");
    press ("Close");

    auto from = asked();
    open (writeImage (files.getFile ("zinda2-2.1.fw"), DeviceID::HWID_ZINDA_II, "2.1"));
    ASSERT_TRUE (pressIn ("zinda2-2.1.fw", "Upgrade"));
    ASSERT_TRUE (showing ("successfully updated to FW 2.1"));
    EXPECT_EQ (askedBeforeTheWrite (from), 2) << "the file";
    EXPECT_TRUE (holdsImage (device, "2.1"));

    // Not kept here: the server's FW 2.0.
    from = asked();
    ASSERT_TRUE (pressIn ("successfully updated to FW 2.1", "Go back to FW 2.0"));
    ASSERT_TRUE (showing ("successfully updated to FW 2.0"));
    EXPECT_EQ (askedBeforeTheWrite (from), 2) << "back to the server's image";
    EXPECT_TRUE (holdsImage (device, "2.0"));

    // The server lists nothing any more: the file's image, kept.
    firmware.withdraw (DeviceID::HWID_ZINDA_II, "2.0");
    firmware.withdraw (DeviceID::HWID_ZINDA_II, "2.1");
    from = asked();
    ASSERT_TRUE (pressIn ("successfully updated to FW 2.0", "Go back to FW 2.1"));
    ASSERT_TRUE (showing ("successfully updated to FW 2.1"));
    EXPECT_EQ (askedBeforeTheWrite (from), 2) << "back to the kept image";
    EXPECT_TRUE (holdsImage (device, "2.1"));
}
