#pragma once

#include <cstdint>
#include <memory>

#include "microphone_capture/AudioCapture.h"
#include "microphone_capture/CoreAudioInputMonitor.h"
#include "microphone_capture/MicrophoneAudioCaptureError.h"
#include "platform/capture/AudioDataOutput.h"
#include "platform/capture/CaptureSystem.h"
#include "platform/media/SampleBuffer.h"

namespace audrel {

// Captures the system's default audio input device and publishes it as 512-sample blocks on
// "AudioSessionQueue". Restarts itself on a new default input device; reports progress, anomalies and
// failures on eventStream (also those of the shared PCM helpers). Construction asks for microphone
// access when none has been decided. Start and stop run on the shared background executor and block
// their caller until done.
class MicrophoneAudioCapture final : public AudioCapture {
public:
    MicrophoneAudioCapture();
    ~MicrophoneAudioCapture() override;
    MicrophoneAudioCapture(const MicrophoneAudioCapture&) = delete;
    MicrophoneAudioCapture& operator=(const MicrophoneAudioCapture&) = delete;

    const platform::PassthroughSubject<SampleBlock>& audioBufferStream() const override;
    const platform::PassthroughSubject<NuvraAudioEvent>& eventStream() const override;
    bool isRunning() const override;
    // The number of the capture session that runs or ran last (0 before the first): every start, the
    // owner's or a restart on a new input or the server's return, opens the next. Read on the delivery
    // thread while a block is sent, it names the session the block came from.
    std::uint64_t session() const;
    // Throw MicrophoneAudioCaptureError, or the platform's PlatformError when the device cannot be locked.
    void startCapturing() override;
    void stopCapturing() override;
    // Same as stopCapturing() for either flag.
    void stopCapturing(bool stopAudioSession);

    platform::capture::AuthorizationStatus authorizationStatus() const;
    // Makes `device` the session's only input; throws as startCapturing() does.
    void setCaptureDevice(const std::shared_ptr<platform::capture::CaptureDevice>& device);
    // Takes effect at the next start.
    void setAudioSettings(platform::capture::AudioSettings settings);
    platform::capture::AudioSettings audioSettings() const;

    // The sample-buffer callback, run on "AudioSessionQueue" for every delivered buffer; a call from
    // another thread waits for its turn there.
    void captureOutput(const platform::media::SampleBuffer& sampleBuffer);

    // True from the decision to restart on a new default input until its outcome has been reported.
    bool isRestarting() const;
    // Restarting, or down by itself (a runtime failure, a lost server) since a start that its owner has
    // not stopped: the next change of the default input starts it again.
    bool awaitsRestart() const override;

    // The default-input monitor this source owns.
    CoreAudioInputMonitor& inputMonitor();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace audrel
