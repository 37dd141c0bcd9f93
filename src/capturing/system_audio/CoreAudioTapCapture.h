#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capturing/system_audio/CoreAudioTapCaptureError.h"
#include "capturing/system_audio/SystemAudioCapture.h"
#include "logging/NuvraLogger.h"
#include "platform/hal/AudioHardware.h"

namespace audrel {

class WAVWriter;

// Captures what the computer plays: a process tap takes a mono mixdown of every process, a private
// aggregate device wraps it, and an IO procedure on that device receives the audio on the serial queue
// "CoreAudioTapCaptureQueue", converts it to 48000 Hz mono float and publishes 512-sample blocks there.
// Follows the default output device: a change while running stops and starts the source again on a new
// tap (the block stream stays the same); isRunning() stays true through that restart unless it fails,
// and a stop by the owner meanwhile cancels it. When its device stops on its own (the server went away,
// the output was removed) it goes down, sends one error event naming the cause, and the next output
// change (also the server's return) starts it again, unless its owner stopped it meanwhile. With the
// recording switch on, every start also records the
// converted audio to "coreaudio_recording.wav" in the Documents folder.
//
// startCapturing() and stopCapturing() block their caller and throw CoreAudioTapCaptureError; call them
// from a background task. One start or stop runs at a time. Subscribers of audioBufferStream() run on
// the capture queue: they must not block on the main queue or on anything a start or stop waits for.
class CoreAudioTapCapture : public SystemAudioCapture {
public:
    struct Constants {
        static constexpr double sampleRate = 48000.0;
        static constexpr std::uint32_t channelCount = 2;
        static constexpr std::int64_t bufferSize = 1024;
        static constexpr std::int64_t maxBufferCount = 3;
        // The processes the tap leaves out: none.
        static const std::vector<platform::hal::ObjectID> excludedProcessIDs;
    };

    // Starts nothing; installs the default-output listener (on the main queue).
    CoreAudioTapCapture();
    ~CoreAudioTapCapture() override;
    CoreAudioTapCapture(const CoreAudioTapCapture&) = delete;
    CoreAudioTapCapture& operator=(const CoreAudioTapCapture&) = delete;

    const platform::PassthroughSubject<SampleBlock>& audioBufferStream() const override;
    const platform::PassthroughSubject<NuvraAudioEvent>& eventStream() const override;
    NuvraLogger& logger() const;
    bool isRunning() const override;
    // Down after its device stopped on its own; comes back with the next output change.
    bool awaitsRestart() const override;

    void startCapturing() override;
    void stopCapturing() override;
    // `completionHandler` runs on the stopping thread at the end of the teardown, after isRunning()
    // turned false; it is not called when the stop fails.
    void stopCapturing(std::function<void()> completionHandler);

    // Restarts a running source on the current default output device (the listener's work).
    void changeAudioFormat();
    // "<name> (<uid>)" of the default output device, "<name>" without a readable uid; none when the
    // default output device cannot be read.
    std::optional<std::string> currentOutputName() const;

    virtual void registerListeners();
    virtual void unregisterListeners();
    const platform::hal::PropertyAddress& outputListAddress() const;
    // The registered default-output listener, while registered.
    platform::hal::PropertyListenerRef outputChangedToken() const;

    // The recording switch: on, every start records; off, an open recording is closed at once.
    bool isRecordingEnabled() const;
    void setIsRecordingEnabled(bool enabled);
    bool isRecording() const;
    std::optional<std::string> recordingPath() const;
    std::shared_ptr<WAVWriter> wavWriter() const;
    void startRecording(const std::filesystem::path& fileURL);
    void startRecording();
    void stopRecording();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace audrel
