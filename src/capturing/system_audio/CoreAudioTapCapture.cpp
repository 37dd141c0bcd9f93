#include "capturing/system_audio/CoreAudioTapCapture.h"

#include <atomic>

namespace audrel {

namespace hal = platform::hal;

const std::vector<hal::ObjectID> CoreAudioTapCapture::Constants::excludedProcessIDs{};

struct CoreAudioTapCapture::Impl {
    platform::PassthroughSubject<SampleBlock> audioBufferStream;
    platform::PassthroughSubject<NuvraAudioEvent> eventStream;
    NuvraLogger& logger = NuvraLogger::shared();
    std::atomic<bool> isRunning{false};
    const hal::PropertyAddress outputListAddress{hal::selector::defaultOutputDevice, hal::scope::global,
                                                 hal::kElementMain};
};

CoreAudioTapCapture::CoreAudioTapCapture() : impl_(std::make_shared<Impl>()) {}
CoreAudioTapCapture::~CoreAudioTapCapture() = default;

const platform::PassthroughSubject<SampleBlock>& CoreAudioTapCapture::audioBufferStream() const {
    return impl_->audioBufferStream;
}
const platform::PassthroughSubject<NuvraAudioEvent>& CoreAudioTapCapture::eventStream() const {
    return impl_->eventStream;
}
NuvraLogger& CoreAudioTapCapture::logger() const { return impl_->logger; }
bool CoreAudioTapCapture::isRunning() const { return impl_->isRunning.load(); }

// Not built yet: every start fails, so nothing runs and every stop finds nothing to stop.
void CoreAudioTapCapture::startCapturing() {
    throw CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::unknownError);
}
void CoreAudioTapCapture::stopCapturing() { stopCapturing(nullptr); }
void CoreAudioTapCapture::stopCapturing(std::function<void()>) {
    throw CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::notRunning);
}
void CoreAudioTapCapture::changeAudioFormat() {}
std::optional<std::string> CoreAudioTapCapture::currentOutputName() const { return std::nullopt; }
void CoreAudioTapCapture::registerListeners() {}
void CoreAudioTapCapture::unregisterListeners() {}
const hal::PropertyAddress& CoreAudioTapCapture::outputListAddress() const { return impl_->outputListAddress; }
hal::PropertyListenerRef CoreAudioTapCapture::outputChangedToken() const { return nullptr; }
bool CoreAudioTapCapture::isRecordingEnabled() const { return false; }
void CoreAudioTapCapture::setIsRecordingEnabled(bool) {}
bool CoreAudioTapCapture::isRecording() const { return false; }
std::optional<std::string> CoreAudioTapCapture::recordingPath() const { return std::nullopt; }
std::shared_ptr<WAVWriter> CoreAudioTapCapture::wavWriter() const { return nullptr; }
void CoreAudioTapCapture::startRecording(const std::filesystem::path&) {
    throw CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::notRunning);
}
void CoreAudioTapCapture::startRecording() {
    throw CoreAudioTapCaptureError(CoreAudioTapCaptureError::Case::notRunning);
}
void CoreAudioTapCapture::stopRecording() {}

}  // namespace audrel
