#pragma once

#include <memory>
#include <string_view>

#include "capturing/system_audio/SystemAudioCapture.h"
#include "capturing/system_audio/SystemAudioCaptureError.h"
#include "platform/screen/ScreenCapture.h"

namespace audrel {

// Kinds of output a screen-capture stream delivers samples for.
using SCStreamOutputType = platform::screen::StreamOutputType;

// "screen", "audio", or "custom" for any other value.
std::string_view description(SCStreamOutputType type);

// System audio through a screen-capture stream over the first display: audio at 48000 Hz mono, a
// 2 x 2 picture at most once a second whose samples are dropped unread. Audio is cut into 512-sample
// blocks and published on the stream's sample-handler queue (the global queue of default priority).
//
// Start and stop run on the shared background executor and block their caller until done, one at a
// time; they throw SystemAudioCaptureError, or the platform's PlatformError unchanged. Samples that
// arrive before the stream's start has completed are logged and dropped. Problems with sample buffers
// go to the crash-and-error reporting client. When the stream stops on its own (the server went away,
// the output was removed) the source goes down and sends one error event naming the cause, its only
// event; the next change of the default output device (also the server's return) starts it again,
// unless its owner stopped it meanwhile.
class SCKAudioCapture final : public SystemAudioCapture {
public:
    using SystemAudioCaptureError = audrel::SystemAudioCaptureError;

    SCKAudioCapture();
    ~SCKAudioCapture() override;
    SCKAudioCapture(const SCKAudioCapture&) = delete;
    SCKAudioCapture& operator=(const SCKAudioCapture&) = delete;

    const platform::PassthroughSubject<SampleBlock>& audioBufferStream() const override;
    const platform::PassthroughSubject<NuvraAudioEvent>& eventStream() const override;
    bool isRunning() const override;
    bool awaitsRestart() const override;
    void startCapturing() override;
    void stopCapturing() override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace audrel
