#pragma once

#include "ToolOutcome.h"
#include "UpdateCommandLine.h"

namespace Halvorin
{

/** What halvorin-update writes on its standard streams: with --json one JSON
    document (schema 1) for the whole command line, otherwise reports on
    standard output and failures on standard error, each line after the
    program's name. */
class ToolReport
{
public:
    /** The JSON document's layout; raised only when a field changes meaning or goes. */
    static constexpr int jsonSchemaVersion = 1;

    explicit ToolReport (juce::String programName);

    const juce::String& getProgramName() const   { return programName; }

    /** The command line the document is about (the fields every document starts with). */
    void begin (const UpdateCommandLine& commandLine);

    /** A field of the JSON document: one of getFieldTable()'s. */
    void set (const juce::Identifier& field, const juce::var& value);

    /** A field the JSON document may have, and the fields of each object it
        holds (the object itself, or each one of its list); none listed for
        a field whose objects are described elsewhere (the record's entries). */
    struct Field
    {
        const char* name;
        std::vector<const char*> parts;
    };

    /** Every field a document of this tool may have: what the README and
        the manual page promise, held to them by tests. */
    static const std::vector<Field>& getFieldTable();

    /** "device": the device the command is about (null for none, and where
        several refused a choice), and "devices": every device found, as
        `present` lists them, with the one asked in its place and the one
        the command is about marked "chosen". The others were not asked. */
    void setDeviceAndOthers (const Upgrader::device_info& info, const std::vector<DeviceSeen>& present);
    /** "devices": every device found, each asked; none "chosen" unless it
        is the one device and the command is about it. */
    void setDevices (const std::vector<Upgrader::device_info>& devices, bool oneIsChosen = false);
    /** "device": the device the command is about (null for none). */
    void setDevice (const Upgrader::device_info& info);

    /** A report on standard output, left out of a JSON answer. */
    void say (const juce::String& text);
    /** What a command says on its way to its result (the device and its
        catalogue, the verdict or the plan before a question): as say(),
        and left out with --quiet. */
    void sayOnTheWay (const juce::String& text);

    /** Writes to standard output at once. A write that fails (a full disk, a
        reader gone) ends nothing: finish() then fails, with a line on standard error. */
    void writeOut (const juce::String& text);

    /** One device's part in a run over every device (--all). */
    struct DeviceResult
    {
        Upgrader::device_info before;
        FirmwareVersion target;
        FirmwareVersion after;
        bool afterKnown = false;
        ToolOutcome outcome;
        bool planned = false;   // to be updated
        bool afterInBootloader = false;   // read back in its bootloader
    };

    /** The table of an --all command, and its "results". */
    void writeResults (const std::vector<DeviceResult>& results, bool withTarget);

    /** Writes the outcome: the JSON document, or its texts. Returns the exit
        status: 1 when standard output lost a write (a stop keeps its own). */
    int finish (const ToolOutcome& outcome);

    /** "Zinda II, normal mode, firmware 2.0". */
    static juce::String describeDevice (const Upgrader::device_info& info);
    /** "1-2.3"; "?" where the system does not say. */
    static juce::String portPathText (const UsbPortPath& path);
    /** Why a device at "?" cannot be chosen, and what to do. */
    static juce::String getUnplacedText();
    /** What a device whose MIDI port another program holds is said to be. */
    static juce::String getPortInUseText() { return "MIDI port in use by another program"; }

    /** A version as the document gives it: null for none or not known. */
    static juce::var versionOrNull (const FirmwareVersion& version, bool known);

    /** The value as JSON text, every character written as JSON allows. */
    static juce::String toJson (const juce::var& value);

private:
    /** A device as the JSON document shows it; one not asked has no
        firmware and no bootloader fact. */
    static juce::var deviceToJson (const Upgrader::device_info& info, bool asked, bool chosen);

    /** The status, unless standard output or error lost a write of the
        result: then a failure, said on the stream that is still open. */
    int failIfOutputLost (int exitStatus) const;

    /** A failure's text, on standard error. */
    void writeError (const juce::String& text);

    const juce::String programName;
    const double startedMs;   // the command's start, for the result's "seconds"
    const UpdateCommandLine* commandLine = nullptr;
    int outputError = 0;   // errno of the first failed write to standard output
    int errorStreamError = 0;   // the same of standard error
    bool wroteOut = false; // something stands on standard output already
    juce::DynamicObject::Ptr document { new juce::DynamicObject() };
};

} // namespace Halvorin
