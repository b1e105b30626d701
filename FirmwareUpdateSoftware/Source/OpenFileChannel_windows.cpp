#include "OpenFileChannel.h"

// The framework hands a later launch's command line to the running instance
// there (anotherInstanceStarted), in the user's own session: no channel of our own.
OpenFileChannel::OpenFileChannel (const juce::String& name) : juce::Thread ("Open file channel"), socketName (name) {}
OpenFileChannel::~OpenFileChannel() = default;
juce::File OpenFileChannel::getSocketFile() const { return {}; }
OpenFileChannel::Claim OpenFileChannel::claim (const juce::StringArray&) { return Claim::unavailable; }
void OpenFileChannel::startReceiving (std::function<void (const juce::StringArray&)> newReceiver) { receiver = std::move (newReceiver); }
void OpenFileChannel::stopReceiving() {}
void OpenFileChannel::run() {}
