#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capturing/system_audio/CoreAudioTapCaptureError.h"
#include "capturing/system_audio/SystemAudioCapture.h"
#include "capturing/system_audio/SystemAudioCaptureError.h"
#include "platform/core/DispatchQueue.h"

namespace audrel::testing {

// A system-audio source the test drives: it counts starts and stops, fails them on demand the way a
// real source does, and publishes blocks and events on its own serial queue when told to.
template <class Kind>
class TestSystemSource final : public SystemAudioCapture {
  public:
    const platform::PassthroughSubject<SampleBlock>& audioBufferStream() const override { return blocks_; }
    const platform::PassthroughSubject<NuvraAudioEvent>& eventStream() const override { return events_; }
    bool isRunning() const override { return running_.load(); }

    void startCapturing() override {
        ++startCalls_;
        {
            std::unique_lock lock(mutex_);
            if (holdStarts_) {
                startHeld_ = true;
                gate_.notify_all();
                gate_.wait(lock, [&] { return !holdStarts_; });
                startHeld_ = false;
            }
        }
        std::optional<NuvraAudioEvent> said;
        {
            std::lock_guard lock(mutex_);
            said = std::exchange(startFailureEvent_, std::nullopt);
        }
        if (auto failure = takeFailure(startFailure_)) {
            // Said on the starting thread, before the start returns, as a real source may.
            if (said) events_.send(*said);
            std::rethrow_exception(failure);
        }
        if (running_) throw typename Kind::Error(Kind::Error::Case::alreadyRunning);
        running_ = true;
    }
    void stopCapturing() override {
        ++stopCalls_;
        if (auto failure = takeFailure(stopFailure_)) std::rethrow_exception(failure);
        if (!running_) throw typename Kind::Error(Kind::Error::Case::notRunning);
        running_ = false;
    }

    // The next start or stop fails with `error` (and changes nothing); a start may say `said` first.
    template <class E>
    void failNextStart(E error, std::optional<NuvraAudioEvent> said = std::nullopt) {
        std::lock_guard lock(mutex_);
        startFailure_ = std::make_exception_ptr(std::move(error));
        startFailureEvent_ = std::move(said);
    }
    template <class E>
    void failNextStop(E error) {
        std::lock_guard lock(mutex_);
        stopFailure_ = std::make_exception_ptr(std::move(error));
    }

    // Starts wait, as a slow back end's do, until released; the test learns when one is waiting.
    void holdStarts() {
        std::lock_guard lock(mutex_);
        holdStarts_ = true;
    }
    void releaseStarts() {
        std::lock_guard lock(mutex_);
        holdStarts_ = false;
        gate_.notify_all();
    }
    bool waitUntilAStartIsHeld() {
        std::unique_lock lock(mutex_);
        return gate_.wait_for(lock, std::chrono::seconds(5), [&] { return startHeld_; });
    }

    int startCalls() const { return startCalls_.load(); }
    int stopCalls() const { return stopCalls_.load(); }

    // Published from the source's queue, as a real source does, whether running or not.
    void publishBlock(SampleBlock block) {
        queue_->async([this, block = std::move(block)] { blocks_.send(block); });
    }
    void publishEvent(NuvraAudioEvent event) {
        queue_->async([this, event = std::move(event)] { events_.send(event); });
    }
    // Returns once everything published so far has been delivered.
    void drain() {
        queue_->sync([] {});
    }

  private:
    std::exception_ptr takeFailure(std::exception_ptr& slot) {
        std::lock_guard lock(mutex_);
        return std::exchange(slot, nullptr);
    }

    platform::PassthroughSubject<SampleBlock> blocks_;
    platform::PassthroughSubject<NuvraAudioEvent> events_;
    std::atomic<bool> running_{false};
    std::atomic<int> startCalls_{0};
    std::atomic<int> stopCalls_{0};
    std::mutex mutex_;
    std::condition_variable gate_;
    bool holdStarts_ = false;
    bool startHeld_ = false;
    std::exception_ptr startFailure_;
    std::optional<NuvraAudioEvent> startFailureEvent_;
    std::exception_ptr stopFailure_;
    std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::makeSerial(Kind::queueLabel);
};

// Two back ends of different concrete types, failing with the two system-audio error types.
struct TapKind {
    using Error = CoreAudioTapCaptureError;
    static constexpr const char* queueLabel = "TestTapQueue";
};
struct StreamKind {
    using Error = SystemAudioCaptureError;
    static constexpr const char* queueLabel = "TestStreamQueue";
};
using TapSource = TestSystemSource<TapKind>;
using StreamSource = TestSystemSource<StreamKind>;

}  // namespace audrel::testing
