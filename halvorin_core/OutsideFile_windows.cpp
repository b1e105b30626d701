namespace Halvorin
{

// Windows' file system holds no named pipes or devices under a file's name:
// what exists as a file is a file.
std::unique_ptr<juce::InputStream> OutsideFile::open (const juce::File& file, Accept, Read& problem)
{
    problem = Read::unreadable;

    if (! file.existsAsFile())
        return {};

    auto stream = std::make_unique<juce::FileInputStream> (file);

    if (stream->failedToOpen())
        return {};

    return stream;
}

} // namespace Halvorin
