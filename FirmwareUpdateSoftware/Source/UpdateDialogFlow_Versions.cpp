// The install of a version chosen in the "Versions" window: asked and
// launched as every install is.

#include "UpdateDialogFlow.h"

void UpdateDialogFlow::offerVersion (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& version,
                                     bool fromKeptImage)
{
    using Messages = Halvorin::UserMessages;

    if (upgrader.isRunInProgress() || session.isCheckInProgress())
        return;

    // The consents of every install: a downgrade and a reinstall are named so,
    // and Return never takes a downgrade.
    const auto verdict = Messages::judge (device.firmwareVersion, version);

    session.showDialog (juce::MessageBoxIconType::QuestionIcon,
                        Messages::installVersionQuestion (verdict, device.deviceID.toStringPretty(), device.firmwareVersion, version, fromKeptImage),
                        { Messages::installFileAction (verdict), "Cancel" },
                        [weakThis = juce::WeakReference<UpdateDialogFlow> (this), device, version, fromKeptImage] (int position)
                        {
                            if (position != 0 || weakThis == nullptr || weakThis->upgrader.isRunInProgress())
                                return;

                            weakThis->session.whenBootloaderCanBeOpened (device, [weakThis, device, version, fromKeptImage]
                            {
                                if (weakThis == nullptr)
                                    return;

                                // A kept image is checked again against its digest; the
                                // server's is looked up by the run, which checks itself
                                // that the device is still the one asked.
                                if (fromKeptImage)
                                    weakThis->installKeptImage (device, version);
                                else
                                    weakThis->launchUpgrade (device, version);
                            });
                        },
                        verdict == Messages::Verdict::downgradeAvailable ? -1 : 0);
}
