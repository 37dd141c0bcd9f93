#include "platform/pulse/PulseScreen.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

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

// Averages interleaved 32-bit float frames to mono in place: frame i is read before sample i is written.
void averageToMonoInPlace(std::vector<std::byte>& frames, std::uint32_t frameCount, std::uint32_t channels) {
    const float k = 1.0f / static_cast<float>(channels);
    std::byte* data = frames.data();
    for (std::size_t i = 0; i < frameCount; ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            float sample;
            std::memcpy(&sample, data + (i * channels + c) * sizeof(float), sizeof(float));
            sum += sample;
        }
        sum *= k;
        std::memcpy(data + i * sizeof(float), &sum, sizeof(float));
    }
    frames.resize(std::size_t{frameCount} * sizeof(float));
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
            if (auto error = startRecording()) {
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

        const auto runID = runID_.load();
        std::weak_ptr<PulseScreenStream> weak = weak_from_this();
        recorder_ = std::make_unique<PulseRecordStream>(PulseRecordStream::Handlers{
            // Server thread: hand over and return.
            [weak, description, recorded](std::vector<std::byte> frames, std::uint32_t frameCount) {
                auto self = weak.lock();
                if (!self) return;
                if (recorded != description.channelCount) averageToMonoInPlace(frames, frameCount, recorded);
                std::vector<std::vector<std::byte>> buffers;
                buffers.push_back(std::move(frames));
                self->outputs_.deliver(StreamOutputType::audio, std::make_shared<const media::SampleBuffer>(
                                                                    description, frameCount, std::move(buffers)));
            },
            // Server thread, loop locked: the ending (which takes the loop lock) runs elsewhere.
            [weak, runID](const PulseStreamFailure& failure) {
                if (auto self = weak.lock()) runTask([self, runID, failure] { self->endOnItsOwn(runID, failure); });
            },
        });
        if (auto failure = recorder_->start(monitor, format)) {
            recorder_.reset();
            return screen::makeStreamError(screen::streamErrorCode::failedToStart,
                                           "Could not record \"" + monitor + "\": " + failure->text);
        }
        return std::nullopt;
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

    void endOnItsOwn(std::uint64_t runID, const PulseStreamFailure& failure) {
        {
            std::lock_guard run(runMutex_);
            if (!started_ || runID_.load() != runID) return;
            end();
        }
        const auto code = failure.reason == PulseStreamFailure::Reason::deviceMissing
                              ? screen::streamErrorCode::noCaptureSource
                              : screen::streamErrorCode::internalError;
        if (auto delegate = delegate_.lock())
            delegate->didStopWithError(*this, screen::makeStreamError(code, "Recording failed: " + failure.text));
    }

    PulseConnection& connection_;
    const screen::ContentFilter filter_;
    const screen::StreamConfiguration configuration_;
    const std::weak_ptr<screen::StreamDelegate> delegate_;
    std::mutex runMutex_;  // one start or stop at a time
    bool started_ = false;
    std::atomic<std::uint64_t> runID_{0};
    std::unique_ptr<PulseRecordStream> recorder_;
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
