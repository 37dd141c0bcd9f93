#include "capturing/system_audio/SCKAudioCapture.h"

#include <atomic>
#include <stdexcept>

namespace audrel {

std::string_view description(SCStreamOutputType type) {
    switch (type) {
        case SCStreamOutputType::screen: return "screen";
        case SCStreamOutputType::audio: return "audio";
    }
    return "custom";
}

struct SCKAudioCapture::Impl {
    platform::PassthroughSubject<SampleBlock> audioBufferStream;
    platform::PassthroughSubject<NuvraAudioEvent> eventStream;
    std::atomic<bool> isRunning{false};
};

SCKAudioCapture::SCKAudioCapture() : impl_(std::make_shared<Impl>()) {}
SCKAudioCapture::~SCKAudioCapture() = default;

const platform::PassthroughSubject<SampleBlock>& SCKAudioCapture::audioBufferStream() const {
    return impl_->audioBufferStream;
}
const platform::PassthroughSubject<NuvraAudioEvent>& SCKAudioCapture::eventStream() const { return impl_->eventStream; }
bool SCKAudioCapture::isRunning() const { return impl_->isRunning.load(); }

void SCKAudioCapture::startCapturing() {
    throw std::logic_error("screen-capture system audio is not available yet");
}

void SCKAudioCapture::stopCapturing() {
    throw SystemAudioCaptureError(SystemAudioCaptureError::Case::notRunning);
}

}  // namespace audrel
