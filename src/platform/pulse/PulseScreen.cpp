#include "platform/pulse/PulseScreen.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/core/Executor.h"
#include "platform/core/RepeatingTimer.h"
#include "platform/pulse/PulseRecordStream.h"
#include "platform/screen/StreamOutputs.h"

namespace audrel::platform::pulse {

using screen::StreamOutputType;

namespace {

// Blocks flow with low latency: a 512-frame block is 10.7 ms at 48 kHz.
constexpr std::chrono::microseconds kFragment{10'000};
// Frames when the configuration sets no minimum interval.
constexpr std::chrono::milliseconds kFastestFrameInterval{16};

std::chrono::milliseconds frameInterval(const screen::MediaTime& minimum) {
    if (minimum.timescale <= 0 || minimum.value <= 0) return kFastestFrameInterval;
    const auto ms = minimum.value * 1000 / minimum.timescale;
    return std::max(kFastestFrameInterval, std::chrono::milliseconds(ms));
}

// Mono is made here from the sink's own channels, by the average the tap road's converter takes: the
// server's own downmix differs between servers (PipeWire's is 3 dB louder than PulseAudio's average).
std::uint32_t channelsToRecord(const PulseServerState& state, std::uint32_t wanted) {
    if (wanted != 1) return wanted;
    for (const auto& sink : state.sinks)
        if (sink.name == state.defaultSinkName && sink.channels > 1) return sink.channels;
    return wanted;
}

// Copies interleaved 32-bit float frames out of the server's memory, averaged to mono when there are
// several channels.
std::vector<std::byte> monoCopy(std::span<const std::byte> frames, std::uint32_t frameCount, std::uint32_t channels) {
    if (channels <= 1) return {frames.begin(), frames.end()};
    std::vector<std::byte> mono(std::size_t{frameCount} * sizeof(float));
    const float k = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < frameCount; ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            float sample;
            std::memcpy(&sample, frames.data() + (i * channels + c) * sizeof(float), sizeof(float));
            sum += sample;
        }
        sum *= k;
        std::memcpy(mono.data() + i * sizeof(float), &sum, sizeof(float));
    }
    return mono;
}

class PulseScreenStream final : public screen::Stream, public std::enable_shared_from_this<PulseScreenStream> {
public:
    PulseScreenStream(PulseConnection& connection, screen::ContentFilter filter, screen::StreamConfiguration configuration,
                      std::weak_ptr<screen::StreamDelegate> delegate)
        : connection_(connection),
          filter_(std::move(filter)),
          configuration_(configuration),
          delegate_(std::move(delegate)) {}

    ~PulseScreenStream() override { end(); }

    const screen::ContentFilter& filter() const override { return filter_; }
    const screen::StreamConfiguration& configuration() const override { return configuration_; }

    std::optional<PlatformError> addStreamOutput(std::shared_ptr<screen::StreamOutput> output, StreamOutputType type,
                                                 DispatchQueue& sampleHandlerQueue) override {
        return outputs_.add(std::move(output), type, sampleHandlerQueue);
    }

    void startCapture(screen::Completion completion) override {
        runTask([self = shared_from_this(), completion = std::move(completion)] { completion(self->start()); });
    }

    void stopCapture(screen::Completion completion) override {
        runTask([self = shared_from_this(), completion = std::move(completion)] { completion(self->stop()); });
    }

private:
    std::optional<PlatformError> start() {
        std::lock_guard run(runMutex_);
        if (started_)
            return screen::makeStreamError(screen::streamErrorCode::attemptToStartStreamState,
                                           "The stream is already capturing.");
        outputs_.open();  // audio may arrive before the start completes
        if (configuration_.capturesAudio) {
            followDefaultSink();
            if (auto error = startRecording()) {
                defaultSinkChanges_.cancel();
                outputs_.close();
                return error;
            }
        }
        if (outputs_.has(StreamOutputType::screen)) startFrames();
        started_ = true;
        return std::nullopt;
    }

    std::optional<PlatformError> stop() {
        std::lock_guard run(runMutex_);
        if (!started_)
            return screen::makeStreamError(screen::streamErrorCode::attemptToStopStreamState,
                                           "The stream is not capturing.");
        end();
        return std::nullopt;
    }

    // Under runMutex_ (or in the destructor): after it returns nothing is delivered any more.
    void end() {
        ++runID_;
        defaultSinkChanges_.cancel();
        frames_.reset();
        recorder_.reset();  // once released, none of its handlers runs any more
        outputs_.close();
        started_ = false;
    }

    // Names the monitor explicitly: "@DEFAULT_MONITOR@" is resolved once at connect time anyway, and the
    // record stream's DONT_MOVE keeps the server from moving us to the microphone when the sink goes.
    std::optional<PlatformError> startRecording() {
        const auto state = connection_.state();
        if (state->defaultSinkName.empty())
            return screen::makeStreamError(screen::streamErrorCode::failedToStart,
                                           "No audio server with a default output answered.");
        const std::string monitor = state->defaultSinkName + ".monitor";
        PulseRecordStream::Format format;
        format.sampleRate = static_cast<std::uint32_t>(configuration_.sampleRate);
        format.channels = static_cast<std::uint32_t>(configuration_.channelCount);
        format.fragment = kFragment;
        const media::StreamDescription description = format.description();
        const std::uint32_t recorded = channelsToRecord(*state, format.channels);
        format.channels = recorded;
        const std::uint32_t averaged = recorded == description.channelCount ? 1 : recorded;

        const auto runID = runID_.load();
        std::weak_ptr<PulseScreenStream> weak = weak_from_this();
        recorder_ = std::make_unique<PulseRecordStream>(PulseRecordStream::Handlers{
            // Server thread: hand over and return.
            [weak, description, averaged](std::span<const std::byte> frames, std::uint32_t frameCount) {
                auto self = weak.lock();
                if (!self) return;
                std::vector<std::vector<std::byte>> buffers;
                buffers.push_back(monoCopy(frames, frameCount, averaged));
                self->outputs_.deliver(StreamOutputType::audio, std::make_shared<const media::SampleBuffer>(
                                                                    description, frameCount, std::move(buffers)));
            },
            // Server thread, loop locked: the ending (which takes the loop lock) runs elsewhere.
            [weak, runID, monitor](const PulseStreamFailure& failure) {
                if (auto self = weak.lock())
                    runTask([self, runID, failure, monitor] { self->endOnItsOwn(runID, failure, monitor); });
            },
        });
        if (auto failure = recorder_->start(monitor, format)) {
            recorder_.reset();
            return screen::makeStreamError(screen::streamErrorCode::failedToStart,
                                           "Could not record \"" + monitor + "\": " + failure->text);
        }
        recordedMonitor_ = monitor;
        return std::nullopt;
    }

    // System audio is what the default sink plays: when another sink becomes the default, recording
    // moves to its monitor, with no gap beyond the restart of the record stream. Subscribed before the
    // default is first read, so that no change falls between the two; each change reads the default
    // anew, so a burst of changes ends on the last one.
    void followDefaultSink() {
        std::weak_ptr<PulseScreenStream> weak = weak_from_this();
        defaultSinkChanges_ = connection_.subscribe([weak](const PulseEvent& event) {
            if (event.kind != PulseEvent::Kind::defaultSinkChanged) return;
            // Restarting waits for the server: not on the queue that delivers every server event.
            if (auto self = weak.lock()) runTask([self] { self->moveToDefaultSink(); });
        });
    }

    void moveToDefaultSink() {
        std::optional<PlatformError> error;
        {
            std::lock_guard run(runMutex_);
            if (!started_ || !recorder_) return;
            const auto state = connection_.state();
            if (state->defaultSinkName.empty() || state->defaultSinkName + ".monitor" == recordedMonitor_) return;
            recorder_.reset();
            ++runID_;  // a failure of the stream left behind ends nothing
            error = startRecording();
            if (!error) return;
            end();
        }
        if (auto delegate = delegate_.lock()) delegate->didStopWithError(*this, *error);
    }

    void startFrames() {
        const auto bytes = static_cast<std::size_t>(std::max<std::int64_t>(0, configuration_.width) *
                                                    std::max<std::int64_t>(0, configuration_.height) * 4);
        std::vector<std::vector<std::byte>> pixels(1, std::vector<std::byte>(bytes));
        auto frame = std::make_shared<const media::SampleBuffer>(std::nullopt, 1, std::move(pixels));
        std::weak_ptr<PulseScreenStream> weak = weak_from_this();
        frames_ = std::make_unique<RepeatingTimer>(DispatchQueue::global(), frameInterval(configuration_.minimumFrameInterval),
                                                   [weak, frame] {
                                                       if (auto self = weak.lock())
                                                           self->outputs_.deliver(StreamOutputType::screen, frame);
                                                   });
    }

    void endOnItsOwn(std::uint64_t runID, const PulseStreamFailure& failure, const std::string& monitor) {
        {
            std::lock_guard run(runMutex_);
            if (!started_ || runID_.load() != runID) return;
            end();
        }
        const auto code = failure.reason == PulseStreamFailure::Reason::deviceMissing
                              ? screen::streamErrorCode::noCaptureSource
                              : screen::streamErrorCode::internalError;
        if (auto delegate = delegate_.lock())
            delegate->didStopWithError(*this, screen::makeStreamError(code, describeFailure(failure, monitor)));
    }

    PulseConnection& connection_;
    const screen::ContentFilter filter_;
    const screen::StreamConfiguration configuration_;
    const std::weak_ptr<screen::StreamDelegate> delegate_;
    std::mutex runMutex_;  // one start or stop at a time
    bool started_ = false;
    std::atomic<std::uint64_t> runID_{0};
    std::unique_ptr<PulseRecordStream> recorder_;
    std::string recordedMonitor_;  // under runMutex_
    Cancellable defaultSinkChanges_;
    std::unique_ptr<RepeatingTimer> frames_;
    screen::StreamOutputs outputs_{*this};
};

}  // namespace

void PulseScreen::getShareableContent(bool, bool, screen::ShareableContentCompletion completion) {
    runTask([completion = std::move(completion)] {
        auto content = std::make_shared<const screen::ShareableContent>(
            screen::ShareableContent{{screen::Display{1, 0, 0}}, {}});
        completion(std::move(content), std::nullopt);
    });
}

std::shared_ptr<screen::Stream> PulseScreen::makeStream(screen::ContentFilter filter,
                                                        screen::StreamConfiguration configuration,
                                                        std::weak_ptr<screen::StreamDelegate> delegate) {
    return std::make_shared<PulseScreenStream>(connection_, std::move(filter), configuration, std::move(delegate));
}

}  // namespace audrel::platform::pulse
