namespace Halvorin
{

namespace
{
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
    if (! isDigest (facts.sha256) || image.getSize() > FirmwareDownloader::maxImageBytes)
        return false;

    auto* object = new juce::DynamicObject();
    object->setProperty ("format", formatVersion);
    object->setProperty ("hwid", (int) facts.model.getHardwareId());
    object->setProperty ("model", facts.model.toStringPretty());
    object->setProperty ("version", facts.version.toString());
    object->setProperty ("source", facts.source);
    object->setProperty ("catalogue", facts.catalogue.isNotEmpty() ? juce::var (facts.catalogue) : juce::var());
    object->setProperty ("stored", juce::Time::getCurrentTime().toISO8601 (true));
    const auto text = JsonText::write (juce::var (object)) + "\n";

    // The image first: facts without their image are never read as a kept one.
    const bool stored = UserFolders::replaceWhole (imageFile (facts.sha256), image.getData(), image.getSize())
                        && UserFolders::replaceWhole (factsFile (facts.sha256), text.toRawUTF8(), text.getNumBytesAsUTF8());

    // Only what the bounds keep stays: the newest of each model, the
    // versions asked for, and within maxBytes the most recently stored.
    auto all = readAllFacts();
    std::sort (all.begin(), all.end(), [] (const Kept& a, const Kept& b) { return a.stored > b.stored; });
    std::vector<Kept> keep;

    for (const auto& kept : all)
    {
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
        total += imageFile (kept.sha256).getSize();

        if (total > maxBytes && kept.sha256 != facts.sha256)
            remove (kept.sha256);
    }

    // Whatever else is in the folder is no kept image (a sibling a kill left behind, a stray file).
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
    {
        const auto name = entry.getFile().getFileNameWithoutExtension();

        if (! isDigest (name) || ! (imageFile (name).existsAsFile() && factsFile (name).existsAsFile()))
            entry.getFile().deleteFile();
    }

    return stored;
}

std::vector<ImageCache::Kept> ImageCache::readAllFacts() const
{
    std::vector<Kept> all;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*.json", juce::File::findFiles))
    {
        const auto sha256 = entry.getFile().getFileNameWithoutExtension();
        juce::MemoryBlock bytes;

        if (! isDigest (sha256)
            || OutsideFile::read (entry.getFile(), OutsideFile::Accept::regularFiles, 16 * 1024, bytes) != OutsideFile::Read::complete)
            continue;

        const auto text = OutsideText::fromBytes (bytes.getData(), bytes.getSize());
        juce::var object;

        if (! text.has_value() || ! juce::JSON::parse (*text, object).wasOk() || ! object.isObject()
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

bool ImageCache::readChecked (const Kept& kept, juce::MemoryBlock& image)
{
    image.reset();
    const auto read = OutsideFile::read (imageFile (kept.sha256), OutsideFile::Accept::regularFiles, FirmwareDownloader::maxImageBytes, image);

    if (read == OutsideFile::Read::complete && juce::SHA256 (image).toHexString() == kept.sha256)
        return true;

    HvnFileLogger::log (*this, "Kept image " + kept.sha256 + " (" + kept.model.toStringPretty() + " FW " + kept.version.toString()
                                   + ") does not match its SHA-256 any more: removed");
    image.reset();
    remove (kept.sha256);
    ++removedAsDamaged;
    return false;
}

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

std::optional<ImageCache::Kept> ImageCache::take (DeviceID model, const FirmwareVersion& version, juce::MemoryBlock& image)
{
    for (const auto& kept : list (model))
        if (kept.version == version && readChecked (kept, image))
            return kept;

    return std::nullopt;
}

} // namespace Halvorin
