#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

#include "DeviceWorker.h"
#include "WebPageOpener.h"

/** The "Versions" window's content: every version published for the
    connected device (betas and alphas on request) and every image of its
    model kept on this computer, each of which can be installed; and the
    changelog, opened in the browser or, where none can be opened, its
    address to copy. The device and the server are asked on the window's
    worker; what an install asks and does is the main window's. */
class VersionsView : public juce::Component,
                     private juce::ListBoxModel,
                     private juce::Timer
{
public:
    static constexpr const char* title = "Versions";

    /** One version offered: published for the model, kept here, or both. */
    struct Row
    {
        Halvorin::FirmwareVersion version;
        bool published = false;
        bool kept = false;
    };

    /** Install `version` on `device` (as the view found it): from the kept
        image when `fromKeptImage`, else from the server. */
    using InstallAction = std::function<void (const Halvorin::Upgrader::device_info& device,
                                              const Halvorin::FirmwareVersion& version, bool fromKeptImage)>;

    VersionsView (Halvorin::Upgrader& upgrader, DeviceWorker& worker, juce::URL changelog,
                  InstallAction onInstall, std::function<void()> onClose);
    ~VersionsView() override;

    /** Asks the device and the server again (on the worker). */
    void reload();
    bool isLoading() const                              { return loadJob != 0; }

    const std::vector<Row>& getRows() const             { return rows; }
    /** The row's text: "FW 2.2-beta (beta): published, kept on this computer, on your device". */
    juce::String getRowText (int row) const;
    void selectRow (int row)                            { list.selectRow (row); }
    juce::String getInstallButtonText() const           { return installButton.getButtonText(); }
    /** What the view says of the device, the server and the browser. */
    juce::String getStatusText() const                  { return status.getText(); }
    /** The changelog's address where no browser could be opened, else empty. */
    juce::String getAddressShown() const                { return address.isVisible() ? address.getText() : juce::String(); }

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Said where no browser could be opened, above the address to copy. */
    static constexpr const char* noBrowserText = "No web browser could be opened here. The changelog is at this address (select it to copy):";

private:
    int getNumRows() override                           { return (int) rows.size(); }
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;
    void selectedRowsChanged (int lastRowSelected) override;
    void returnKeyPressed (int lastRowSelected) override;
    void listBoxItemDoubleClicked (int row, const juce::MouseEvent&) override;
    void timerCallback() override;

    void showLoaded (const Halvorin::Upgrader::device_info& info, Halvorin::UserMessages::Problem problem, const juce::String& error,
                     bool listed, const juce::StringArray& published, const juce::String& listError,
                     const std::vector<Halvorin::KeptImage>& kept);
    void updateInstallButton();
    void installSelected();
    void openChangelog();

    Halvorin::Upgrader& upgrader;
    DeviceWorker& worker;
    const juce::URL changelogPage;
    InstallAction installAction;

    juce::Label heading, status;
    juce::ListBox list { "Versions", this };
    juce::ToggleButton showPrereleases { "Show betas and alphas" };
    juce::TextButton installButton { "Install..." }, changelogButton { "See Changelog" }, closeButton { "Close" };
    juce::TextEditor address;

    std::vector<Row> rows;
    Halvorin::Upgrader::device_info device;   // as the last load found it
    bool deviceUsable = false;
    juce::String deviceStatus;
    int loadJob = 0;
    bool runWasGoing = false;
    WebPageOpener browser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VersionsView)
};
