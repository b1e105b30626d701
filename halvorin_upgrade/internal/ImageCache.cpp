/*
 * Keeps firmware images on disk as pairs of files named by the image's SHA-256, one with the bytes
 * and one with JSON facts, and prunes them after each store. Storing and pruning run under the
 * folder's lock, while listing and taking work without it. Facts are read first and cheaply; an
 * image is offered only after its bytes were read and checked against them. A listing can
 * therefore delete files, as a pair that fails the check is removed on the spot. The order of
 * writing and deleting within a pair is chosen so that an interruption leaves at most an image
 * without facts, which a later store clears up.
 */
namespace Halvorin
{

namespace
{
    // Lower case only, as the digests computed here are written that way and are compared as text.
    // The test also keeps path characters out of the file names made from a digest.
    bool isDigest (const juce::String& text)
    {
        return text.length() == 64 && text.containsOnly ("0123456789abcdef");
    }
}

ImageCache::ImageCache (juce::File folderToUse) : folder (std::move (folderToUse)) {}

juce::File ImageCache::getDefaultFolder()
{
    return UserFolders::getCacheFolder().getChildFile ("images");
}

bool ImageCache::store (const juce::MemoryBlock& image, const Kept& facts,
                        const std::vector<std::pair<DeviceID, FirmwareVersion>>& versionsToKeep)
{
    // Only the digest's form is tested here, not that it belongs to these bytes. The caller must
    // pass the right one, or the next listing finds a mismatch and removes the pair.
    if (! isDigest (facts.sha256) || image.getSize() > FirmwareDownloader::maxImageBytes)
    {
        problem = "not an image that can be kept";
        return false;
    }

    // One program at a time: another's pruning never meets this one's pair half written.
    UserFolders::Lock lock;
    problem = UserFolders::prepareFolder (folder);

    if (problem.isNotEmpty() || ! lock.acquire (folder, UserFolders::lockTimeoutMs, problem))
        return false;

    // Done under the lock, so that no partial file of another program's store in progress is swept
    // away.
    UserFolders::sweepPartials (folder);

    auto* object = new juce::DynamicObject();
    object->setProperty ("format", formatVersion);
    object->setProperty ("hwid", (int) facts.model.getHardwareId());
    object->setProperty ("model", facts.model.toStringPretty());
    object->setProperty ("version", facts.version.toString());
    object->setProperty ("source", facts.source);
    // An empty catalogue is written as null, which readAllFacts() turns back into an empty string.
    object->setProperty ("catalogue", facts.catalogue.isNotEmpty() ? juce::var (facts.catalogue) : juce::var());
    object->setProperty ("stored", juce::Time::getCurrentTime().toISO8601 (true));
    const auto text = JsonText::write (juce::var (object)) + "\n";

    // The image first: facts without their image are never read as a kept one.
    const bool stored = UserFolders::replaceWhole (imageFile (facts.sha256), image.getData(), image.getSize())
                        && UserFolders::replaceWhole (factsFile (facts.sha256), text.toRawUTF8(), text.getNumBytesAsUTF8());

    // A failed write does not end the method: the pruning below still runs, and false is returned
    // at the end.
    if (! stored)
        problem = "cannot write in " + folder.getFullPathName() + " (a full disk?)";

    // Only what the bounds keep stays: the newest of each model, the
    // versions asked for, and within maxBytes the most recently stored.
    auto all = readAllFacts();
    // Most recently stored first. Both passes below rely on it: the first keeps the latest of
    // several images of one version, the second drops the oldest when space runs out.
    std::sort (all.begin(), all.end(), [] (const Kept& a, const Kept& b) { return a.stored > b.stored; });
    std::vector<Kept> keep;

    for (const auto& kept : all)
    {
        // Only a strictly higher version rules an image out, so two images of the same highest
        // version both pass here and sameVersionKept then settles which one stays. With 1.2 and
        // 1.1 kept for a model, 1.1 goes unless it is named or was stored just now.
        const auto newestOfModel = std::none_of (all.begin(), all.end(), [&kept] (const Kept& other)
                                                 { return other.model == kept.model && other.version > kept.version; });
        const auto named = std::any_of (versionsToKeep.begin(), versionsToKeep.end(), [&kept] (const auto& wanted)
                                        { return wanted.first == kept.model && wanted.second == kept.version; });
        const auto sameVersionKept = std::any_of (keep.begin(), keep.end(), [&kept] (const Kept& other)
                                                  { return other.model == kept.model && other.version == kept.version; });

        if ((newestOfModel || named || kept.sha256 == facts.sha256) && ! sameVersionKept)
            keep.push_back (kept);
        else
            remove (kept.sha256);
    }

    juce::int64 total = 0;

    for (const auto& kept : keep)
    {
        // The total also counts images removed in this pass, so once the bound is passed
        // everything older goes too, except the image just stored. Sizes of 5, 2, 2 and 1 MB give
        // 5, 7, 9 and 10: the last two are removed.
        total += imageFile (kept.sha256).getSize();

        if (total > maxBytes && kept.sha256 != facts.sha256)
            remove (kept.sha256);
    }

    // An image whose facts a kill kept from being written: only one that is
    // what its name says (the cache made it). Nothing else here is touched:
    // files the user put here stay.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*.fw", juce::File::findFiles))
    {
        const auto file = entry.getFile();
        const auto name = file.getFileNameWithoutExtension();
        juce::MemoryBlock bytes;

        // The tests by name come first, so that only an image without facts is read and hashed.
        if (isDigest (name) && file == imageFile (name) && ! factsFile (name).exists() && ! file.isSymbolicLink()
            && OutsideFile::read (file, OutsideFile::Accept::regularFiles, FirmwareDownloader::maxImageBytes, bytes) == OutsideFile::Read::complete
            && juce::SHA256 (bytes).toHexString() == name)
            file.deleteFile();
    }

    return stored;
}

std::vector<ImageCache::Kept> ImageCache::readAllFacts() const
{
    std::vector<Kept> all;

    if (UserFolders::prepareFolder (folder, false).isNotEmpty())
        return all;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*.json", juce::File::findFiles))
    {
        const auto sha256 = entry.getFile().getFileNameWithoutExtension();
        juce::MemoryBlock bytes;

        if (! isDigest (sha256)
            || OutsideFile::read (entry.getFile(), OutsideFile::Accept::regularFiles, 16 * 1024, bytes) != OutsideFile::Read::complete)
            continue;

        const auto text = OutsideText::fromBytes (bytes.getData(), bytes.getSize());
        juce::var object;

        // Facts of another format are skipped, not deleted. As their file still exists, store()
        // does not take their image for a leftover either.
        if (! text.has_value() || ! JsonText::parse (*text, object).wasOk() || ! object.isObject()
            || ! object["format"].isInt() || (int) object["format"] != formatVersion || ! object["hwid"].isInt())
            continue;

        Kept kept;
        kept.sha256 = sha256;
        kept.model = DeviceID ((int) object["hwid"]);
        kept.source = object["source"].toString();
        kept.catalogue = object["catalogue"].isString() ? object["catalogue"].toString() : juce::String();
        kept.stored = juce::Time::fromISO8601 (object["stored"].toString());

        if (kept.model.isValid() && object["version"].isString() && kept.version.initFromStr (object["version"].toString()))
            all.push_back (kept);
    }

    return all;
}

// The image holds bytes only when this returns true; it is emptied at the start and again before
// each refusal.
bool ImageCache::readChecked (const Kept& kept, juce::MemoryBlock& image)
{
    image.reset();
    const auto read = OutsideFile::read (imageFile (kept.sha256), OutsideFile::Accept::regularFiles, FirmwareDownloader::maxImageBytes, image);

    const auto digestMatches = read == OutsideFile::Read::complete && juce::SHA256 (image).toHexString() == kept.sha256;
    // The further checks run only on bytes whose digest matched, and the log line below uses the
    // same distinction to give the reason.
    const auto check = digestMatches ? FirmwareDownloader::checkImage (image, { kept.version, kept.sha256 }, kept.model, imageFile (kept.sha256).getFullPathName())
                                     : FirmwareDownloader::ImageCheck {};

    if (check.result == FirmwareDownloader::DOWNLOAD_OK)
        return true;

    image.reset();

    // An image of a newer format than this program reads may be another's to use: left alone.
    if (check.result == FirmwareDownloader::DOWNLOAD_NEWER_FORMAT)
        return false;

    HvnFileLogger::log (*this, "Kept image " + kept.sha256 + " (" + kept.model.toStringPretty() + " FW " + kept.version.toString() + ") "
                                   + (digestMatches ? "is not what its facts say: " + check.reason : juce::String ("does not match its SHA-256 any more"))
                                   + ": removed");
    remove (kept.sha256);
    ++removedAsDamaged;
    return false;
}

// Facts go first: if only this half is done, an image without facts remains, which is never listed
// and which the next store() removes.
void ImageCache::remove (const juce::String& sha256) const
{
    factsFile (sha256).deleteFile();
    imageFile (sha256).deleteFile();
}

std::vector<ImageCache::Kept> ImageCache::list (DeviceID model)
{
    std::vector<Kept> found;
    juce::MemoryBlock image;

    for (const auto& kept : readAllFacts())
        if (kept.model == model && readChecked (kept, image))
            found.push_back (kept);

    std::sort (found.begin(), found.end(), [] (const Kept& a, const Kept& b) { return a.version > b.version; });
    return found;
}

// list() reads the images into a buffer of its own, so the chosen one is read and checked once
// more to fill the caller's. If no listed version matches, the caller's buffer is left as it was.
std::optional<ImageCache::Kept> ImageCache::take (DeviceID model, const FirmwareVersion& version, juce::MemoryBlock& image)
{
    for (const auto& kept : list (model))
        if (kept.version == version && readChecked (kept, image))
            return kept;

    return std::nullopt;
}

} // namespace Halvorin
