namespace Halvorin
{

namespace
{
    /** A descriptor opened by OutsideFile::open(), read as a stream; one owner. */
    class DescriptorInputStream : public juce::InputStream
    {
    public:
        DescriptorInputStream (int fd, bool regular, bool pipe) : descriptor (fd), isRegular (regular), isPipe (pipe) {}
        ~DescriptorInputStream() override { ::close (descriptor); }

        juce::int64 getTotalLength() override
        {
            struct stat info {};
            return isRegular && ::fstat (descriptor, &info) == 0 ? (juce::int64) info.st_size : -1;
        }

        bool isExhausted() override
        {
            return isRegular ? position >= getTotalLength() : ended;
        }

        int read (void* destination, int maxBytes) override
        {
            if (maxBytes <= 0 || ended)
                return 0;

            // A pipe opened before its writer came has no writer yet, and a
            // read would take that for its end: wait for data or a writer gone.
            if (isPipe)
            {
                pollfd entry { descriptor, POLLIN, 0 };

                while (::poll (&entry, 1, -1) < 0 && errno == EINTR) {}
            }

            for (;;)
            {
                const auto numRead = ::read (descriptor, destination, (size_t) maxBytes);

                if (numRead < 0 && errno == EINTR)
                    continue;

                if (numRead < 0)
                    return -1;

                ended = numRead == 0;
                position += numRead;
                return (int) numRead;
            }
        }

        juce::int64 getPosition() override  { return position; }

        bool setPosition (juce::int64 newPosition) override
        {
            if (! isRegular)
                return newPosition == position;

            if (::lseek (descriptor, (off_t) newPosition, SEEK_SET) != (off_t) newPosition)
                return false;

            position = newPosition;
            ended = false;
            return true;
        }

    private:
        const int descriptor;
        const bool isRegular, isPipe;
        juce::int64 position = 0;
        bool ended = false;

        JUCE_DECLARE_NON_COPYABLE (DescriptorInputStream)
    };
}

std::unique_ptr<juce::InputStream> OutsideFile::open (const juce::File& file, Accept accept, Read& problem)
{
    problem = Read::unreadable;

    // Without blocking: a named pipe with no writer would wait for one here.
    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

    if (fd < 0)
        return {};

    struct stat info {};

    if (::fstat (fd, &info) != 0 || S_ISDIR (info.st_mode))
    {
        ::close (fd);
        return {};
    }

    const bool regular = S_ISREG (info.st_mode);

    if (! regular && accept != Accept::streamsToo)
    {
        ::close (fd);
        problem = Read::notAccepted;
        return {};
    }

    // A stream the user asked for is read as it comes, waiting for it.
    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<DescriptorInputStream> (fd, regular, S_ISFIFO (info.st_mode));
}

} // namespace Halvorin
