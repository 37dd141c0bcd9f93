#include "host/SystemAudioSourceChoice.h"

#include "platform/Platform.h"

// Interim until the two system-audio sources land: a source that captures nothing.
namespace audrel {
namespace {
class PendingSource final : public SystemAudioCapture {
  public:
    const platform::PassthroughSubject<SampleBlock>& audioBufferStream() const override { return blocks_; }
    const platform::PassthroughSubject<NuvraAudioEvent>& eventStream() const override { return events_; }
    bool isRunning() const override { return false; }
    void startCapturing() override {}
    void stopCapturing() override {}

  private:
    platform::PassthroughSubject<SampleBlock> blocks_;
    platform::PassthroughSubject<NuvraAudioEvent> events_;
};
}  // namespace

std::shared_ptr<SystemAudioCapture> makeSystemAudioCapture(std::int64_t method) {
    (void)method;
    (void)platform::systemServices().processTapsAvailable();
    return std::make_shared<PendingSource>();
}
}  // namespace audrel
