/*
 * Stores audio clicks as mono 16-bit WAV files whose names carry the model, the socket and the
 * slot, and finds them again by those names. There is no index: the name is parsed back when the
 * folder is listed, and the file's modification time serves as the time of keeping. Looking up a
 * click goes through the same listing. Writing takes the folder's lock and replaces a file whole,
 * while listing and reading take none. Samples are scaled up for the writer and down again after
 * reading, and the two factors must stay equal.
 */
namespace Halvorin
{

namespace
{
    // Fills the socket's place in the name when the socket is not valid, so that a name has three
    // parts in either case.
    constexpr const char* unplacedSocket = "unplaced";
}

KeptClicks::KeptClicks (juce::File folderToUse) : folder (std::move (folderToUse)) {}

juce::File KeptClicks::getDefaultFolder()
{
    return UserFolders::getDataFolder().getChildFile ("clicks");
}

// Slot 2 without a valid socket gives MODEL_unplaced_slot2.wav. list() splits the name at the
// underscores and builds it again through this method, so a change of the pattern must be made in
// both.
juce::File KeptClicks::fileFor (DeviceID model, const UsbPortPath& socket, int slot) const
{
    return folder.getChildFile (model.toStringCompact() + "_" + (socket.isValid() ? socket.toString() : juce::String (unplacedSocket))
                                + "_slot" + juce::String (slot) + ".wav");
}

// The caller must pass at least AudioClickProcessor::clickLength samples, as that many are read
// without a check.
bool KeptClicks::keep (DeviceID model, const UsbPortPath& socket, int slot, const juce::int16* samples)
{
    if (! model.isValid() || slot < 1 || slot > 4)
    {
        problem = "no slot of a known model";
        return false;
    }

    UserFolders::Lock lock;
    problem = UserFolders::prepareFolder (folder);

    if (problem.isNotEmpty() || ! lock.acquire (folder, UserFolders::lockTimeoutMs, problem))
        return false;

    // What a keep cut short by a kill left behind.
    UserFolders::sweepPartials (folder);
    juce::MemoryBlock wavBytes;

    {
        juce::WavAudioFormat wav;
        // The stream writes into wavBytes, which must outlive it and has its final size only when
        // the stream is gone. Hence the inner scope, closed before the bytes are saved.
        auto stream = std::make_unique<juce::MemoryOutputStream> (wavBytes, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), AudioClickProcessor::processedFileRate, 1, 16, {}, 0));

        // A writer that could not be made has not taken the stream, which is then still freed by
        // its unique_ptr.
        if (writer == nullptr)
        {
            problem = "cannot write a WAV file";
            return false;
        }

        stream.release();   // the writer owns it, and ends the file when it goes

        // The writer takes integers at the full 32-bit scale: 16-bit samples
        // shifted up come back exactly.
        std::vector<int> scaled ((size_t) AudioClickProcessor::clickLength);

        // A sample of -2 becomes -131072, and the extremes -32768 and 32767 become -2147483648 and
        // 2147418112, which both still fit in 32 bits.
        for (size_t i = 0; i < scaled.size(); ++i)
            scaled[i] = (int) samples[i] * 65536;

        const int* channels[] = { scaled.data(), nullptr };
        const auto written = writer->write (channels, AudioClickProcessor::clickLength) && writer->flush();
        // Destroyed before the outcome is looked at, which also deletes the stream it owns.
        writer.reset();

        if (! written)
        {
            problem = "cannot write a WAV file";
            return false;
        }
    }

    // Written whole beside it first, then renamed over the one kept before.
    if (! UserFolders::replaceWhole (fileFor (model, socket, slot), wavBytes.getData(), wavBytes.getSize()))
        problem = "cannot write in " + folder.getFullPathName() + " (a full disk?)";

    return problem.isEmpty();
}

std::vector<KeptClicks::Kept> KeptClicks::list() const
{
    std::vector<Kept> all;

    if (UserFolders::prepareFolder (folder, false).isNotEmpty())
        return all;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*.wav", juce::File::findFiles))
    {
        const auto parts = juce::StringArray::fromTokens (entry.getFile().getFileNameWithoutExtension(), "_", {});

        if (parts.size() != 3 || ! parts[2].startsWith ("slot"))
            continue;

        Kept kept;
        // The number is read leniently, so "slot02" gives 2 here. The comparison with fileFor()
        // below then refuses the file, since the name for slot 2 is spelt "slot2".
        kept.slot = parts[2].fromFirstOccurrenceOf ("slot", false, false).getIntValue();
        kept.socket = UsbPortPath::fromText (parts[1]);
        kept.file = entry.getFile();
        kept.kept = entry.getModificationTime();

        for (const auto model : DeviceID::getAllPossibleDevices())
            if (DeviceID (model).toStringCompact() == parts[0])
                kept.model = model;

        // Only names this class gives: another file there is no kept click.
        if (kept.model.isValid() && kept.slot >= 1 && kept.slot <= 4 && (kept.socket.isValid() || parts[1] == unplacedSocket)
            && fileFor (kept.model, kept.socket, kept.slot) == kept.file)
            all.push_back (kept);
    }

    std::sort (all.begin(), all.end(), [] (const Kept& a, const Kept& b)
               {
                   return std::make_tuple (a.model.getHardwareId(), a.socket.toString(), a.slot)
                          < std::make_tuple (b.model.getHardwareId(), b.socket.toString(), b.slot);
               });
    return all;
}

std::optional<KeptClicks::Kept> KeptClicks::find (DeviceID model, const UsbPortPath& socket, int slot) const
{
    std::optional<Kept> found;

    for (const auto& kept : list())
    {
        if (kept.model != model || kept.slot != slot)
            continue;

        if (kept.socket == socket)
            return kept;

        // Another socket's click is only a candidate: the loop goes on, as the exact socket may
        // still follow. The most recent candidate wins, and of two with the same time the first in
        // the list's order.
        if (! found.has_value() || kept.kept > found->kept)
            found = kept;
    }

    return found;
}

// On failure the caller's samples are left unchanged, as they are resized only after the whole
// file was read.
bool KeptClicks::read (const juce::File& file, std::vector<juce::int16>& samples)
{
    juce::MemoryBlock bytes;

    // A kept click is a few kilobytes.
    if (OutsideFile::read (file, OutsideFile::Accept::regularFiles, 64 * 1024, bytes) != OutsideFile::Read::complete)
        return false;

    juce::WavAudioFormat wav;
    // The reader owns the memory stream, and the final true has the stream deleted if no reader
    // can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::MemoryInputStream (std::move (bytes)), true));

    // The length must match exactly before anything is read, because the buffer below has room for
    // just one click.
    if (reader == nullptr || reader->numChannels != 1 || reader->bitsPerSample != 16 || reader->usesFloatingPointData
        || reader->lengthInSamples != AudioClickProcessor::clickLength)
        return false;

    std::vector<int> scaled ((size_t) AudioClickProcessor::clickLength);
    int* channels[] = { scaled.data(), nullptr };

    if (! reader->read (channels, 1, 0, AudioClickProcessor::clickLength, false))
        return false;

    samples.resize (scaled.size());

    // Undoes the scaling in keep(): -131072 / 65536 is -2 again, with no rounding since the values
    // are multiples of 65536.
    for (size_t i = 0; i < scaled.size(); ++i)
        samples[i] = (juce::int16) (scaled[i] / 65536);

    return true;
}

} // namespace Halvorin
