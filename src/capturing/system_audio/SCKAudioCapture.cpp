#include "capturing/system_audio/SCKAudioCapture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "audio_processing/AudioProcessing.h"
#include "audio_processing/FloatText.h"
#include "capturing/system_audio/ReturnAfterFailure.h"
#include "logging/NuvraLogger.h"
#include "platform/Platform.h"
#include "platform/capture/AudioDataOutput.h"
#include "platform/capture/CallStack.h"
#include "platform/core/RunAndWait.h"
#include "platform/reporting/ReportingClient.h"

namespace audrel {

namespace screen = platform::screen;
using platform::PlatformError;

std::string_view description(SCStreamOutputType type) {
    switch (type) {
        case SCStreamOutputType::screen: return "screen";
        case SCStreamOutputType::audio: return "audio";
    }
    return "custom";
}

namespace {

struct Constants {
    static const platform::capture::AudioSettings& audioSettings() {
        static const auto* settings = new platform::capture::AudioSettings{
            {std::string(platform::capture::kSampleRateKey), std::int64_t{48000}},
            {std::string(platform::capture::kNumberOfChannelsKey), std::int64_t{1}},
            {std::string(platform::capture::kFormatIDKey), platform::media::kLinearPCMFormatID},
        };
        return *settings;
    }

    // Empty first, so that applications without a bundle identifier are left out too.
    static constexpr std::array<std::string_view, 6> excludedApplications = {
        "",
        "com.apple.dock",
        "com.apple.controlcenter",
        "com.apple.notificationcenterui",
        "com.apple.systemuiserver",
        "com.apple.WindowManager",
    };

    // A tiny, slow picture: only the audio is wanted.
    static screen::StreamConfiguration streamConfiguration() {
        screen::StreamConfiguration configuration;
        configuration.width = 2;
        configuration.height = 2;
        configuration.minimumFrameInterval = screen::MediaTime{1, 1};
        configuration.capturesAudio = true;
        if (auto rate = integerSetting(platform::capture::kSampleRateKey)) configuration.sampleRate = *rate;
        if (auto channels = integerSetting(platform::capture::kNumberOfChannelsKey)) configuration.channelCount = *channels;
        return configuration;
    }

    static std::optional<std::int64_t> integerSetting(std::string_view key) {
        const auto& settings = audioSettings();
        auto it = settings.find(key);
        if (it == settings.end()) return std::nullopt;
        if (const auto* value = std::get_if<std::int64_t>(&it->second)) return *value;
        return std::nullopt;
    }
};

void log(const std::string& message, LogLevel level = LogLevel::info) {
    NuvraLogger::shared().log(message, level, NuvraLog::NuvraProcess::systemAudioCapture);
}

std::string stackTraceText() {
    std::string out = "[";
    for (const auto& frame : platform::callStackSymbols()) {
        if (out.size() > 1) out += ", ";
        out += "\"" + frame + "\"";
    }
    return out + "]";
}

std::string reportText(const AudioProcessingError& error) {
    switch (error.kind()) {
        case AudioProcessingError::Case::noAudioSamples:
            return "Buffer has no audio samples: " + error.payload().value_or("");
        case AudioProcessingError::Case::reformatFailed: return "Could not reformat audio";
        case AudioProcessingError::Case::noSampleBufferDescription:
            return "No sample buffer format description. Aborted PCM buffer creation.";
    }
    return error.message();
}

bool isUserDeclined(const PlatformError& error) {
    return error.domain() == screen::kStreamErrorDomain && error.code() == screen::streamErrorCode::userDeclined;
}

// Waits for a completion the platform calls once; a second call would find nobody waiting and is ignored.
template <class... Args>
std::tuple<Args...> awaitCompletion(const std::type_identity_t<std::function<void(std::function<void(Args...)>)>>& call) {
    auto promise = std::make_shared<std::promise<std::tuple<Args...>>>();
    auto called = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    call([promise, called](Args... args) {
        if (!called->exchange(true)) promise->set_value(std::make_tuple(std::move(args)...));
    });
    return future.get();
}

}  // namespace

struct SCKAudioCapture::Impl : screen::StreamOutput, screen::StreamDelegate, std::enable_shared_from_this<Impl> {
    // One start or stop at a time: two overlapping starts would both find the source idle and build two
    // streams, and a stop overlapping a start could leave the new stream capturing after the stop.
    std::mutex lifecycleMutex;
    std::shared_ptr<screen::Stream> stream;                            // under lifecycleMutex
    std::shared_ptr<const screen::ShareableContent> availableContent;  // under lifecycleMutex
    platform::PassthroughSubject<SampleBlock> audioBufferStream;
    platform::PassthroughSubject<NuvraAudioEvent> eventStream;
    AudioBuffer audioBuffer;  // only in the sample handler, which the platform calls one at a time
    // Reused from one buffer to the next, so that a delivery allocates nothing; only in the sample handler.
    std::shared_ptr<platform::media::PCMBuffer> pcmBuffer;
    std::vector<float> floatSamples;
    SampleBlock block;
    std::atomic<bool> isRunning{false};
    std::atomic<bool> logBufferInfo{false};
    // Down because its stream stopped on its own: the next change of the default output device (also
    // the server's return) starts it again, unless an owner's stop comes first. Set before isRunning
    // turns false and cleared after it turns true, so a reader that reads isRunning first sees one of them.
    std::atomic<bool> awaitsReturn{false};
    std::atomic<std::uint64_t> ownerStops{0};
    platform::hal::PropertyListenerRef outputListener;  // under lifecycleMutex, while awaitsReturn
    const platform::hal::PropertyAddress outputAddress{platform::hal::selector::defaultOutputDevice};
    // The default output when the stream last started (under lifecycleMutex): a failure handled after the
    // default had already moved on must not wait for a change that has come and gone.
    std::optional<platform::hal::ObjectID> outputAtStart;

    std::optional<platform::hal::ObjectID> defaultOutput() const {
        platform::hal::ObjectID device = platform::hal::kUnknownObject;
        if (platform::hal::readObjectID(platform::hardware(), platform::hal::kSystemObject, outputAddress, device) !=
                platform::hal::status::noError ||
            device == platform::hal::kUnknownObject)
            return std::nullopt;
        return device;
    }

    // On the executor, under lifecycleMutex.
    void start() {
        prepareCapture();
        addStreamOutput(SCStreamOutputType::screen);
        addStreamOutput(SCStreamOutputType::audio);
        startStreamCapture();
    }

    void prepareCapture() {
        logBufferInfo.store(true);
        auto [content, error] = awaitCompletion<std::shared_ptr<const screen::ShareableContent>, std::optional<PlatformError>>(
            [](auto completion) { platform::screenCapture().getShareableContent(true, true, std::move(completion)); });
        if (error) {
            if (isUserDeclined(*error)) throw SystemAudioCaptureError(SystemAudioCaptureError::Case::accessDenied);
            throw PlatformError(*error);
        }
        availableContent = std::move(content);
        log("Preparing system audio capture");
        if (isRunning.load()) throw SystemAudioCaptureError(SystemAudioCaptureError::Case::alreadyRunning);
        log("Setting displays and available content");
        if (!availableContent) {
            const bool allowed = platform::systemServices().screenCaptureAccessPreflight();
            platform::ReportingClient::shared().captureMessage(
                std::string("No content available. Screen recording permission status: ") +
                (allowed ? "authorized" : "denied"));
            throw SystemAudioCaptureError(SystemAudioCaptureError::Case::noContentAvailable);
        }
        if (availableContent->displays.empty())
            throw SystemAudioCaptureError(SystemAudioCaptureError::Case::noDisplaysAvailable);
        const auto& display = availableContent->displays.front();
        std::vector<screen::RunningApplication> excluded;
        std::copy_if(availableContent->applications.begin(), availableContent->applications.end(),
                     std::back_inserter(excluded), [](const screen::RunningApplication& app) {
                         return std::ranges::find(Constants::excludedApplications, app.bundleIdentifier) !=
                                Constants::excludedApplications.end();
                     });
        log("Adding stream configuration");
        screen::ContentFilter filter{display, std::move(excluded)};
        stream = platform::screenCapture().makeStream(std::move(filter), Constants::streamConfiguration(),
                                                      std::weak_ptr<screen::StreamDelegate>(shared_from_this()));
    }

    void addStreamOutput(SCStreamOutputType type) {
        const std::string name(description(type));
        log("Adding " + name + " stream output");
        auto error = stream->addStreamOutput(shared_from_this(), type, platform::DispatchQueue::global());
        if (!error) return;
        log("Problem with adding " + name + " stream output: " + error->description(), LogLevel::error);
        log("Problem with adding " + name + " stream output - stack trace: " + stackTraceText(), LogLevel::error);
        throw SystemAudioCaptureError(SystemAudioCaptureError::Case::captureFailed);
    }

    void startStreamCapture() {
        log("Starting system audio capture");
        outputAtStart = defaultOutput();
        auto [error] = awaitCompletion<std::optional<PlatformError>>(
            [this](auto completion) { stream->startCapture(std::move(completion)); });
        if (error) {
            log("Problem with system audio capture: " + error->description(), LogLevel::error);
            log("Problem with system audio capture - stack trace: " + stackTraceText(), LogLevel::error);
            throw SystemAudioCaptureError(SystemAudioCaptureError::Case::captureFailed);
        }
        isRunning.store(true);
        stopAwaitingReturn();
    }

    // ---- a stream that stops on its own, and the return (under lifecycleMutex unless said) ------------

    // The platform's call, on its thread: handled in a task, after any start or stop under way.
    void didStopWithError(screen::Stream& stopped, const PlatformError& error) override {
        platform::runTask([weak = weak_from_this(), which = &stopped, cause = error.description()] {
            if (auto self = weak.lock()) self->streamStoppedOnItsOwn(which, cause);
        });
    }

    void streamStoppedOnItsOwn(const screen::Stream* which, const std::string& cause) {
        bool movedAlready = false;
        {
            std::lock_guard lifecycle(lifecycleMutex);
            if (!isRunning.load() || stream.get() != which) return;
            awaitsReturn.store(true);
            isRunning.store(false);
            std::weak_ptr<Impl> weak = weak_from_this();
            outputListener = std::make_shared<const platform::hal::PropertyListener>(
                [weak](std::span<const platform::hal::PropertyAddress>) {
                    if (auto self = weak.lock()) self->resume();
                });
            (void)platform::hardware().addPropertyListener(platform::hal::kSystemObject, outputAddress,
                                                           platform::DispatchQueue::main(), outputListener);
            const auto now = defaultOutput();
            movedAlready = now && now != outputAtStart;
        }
        eventStream.send(NuvraAudioEvent(std::nullopt, "System audio capture stopped: " + cause,
                                         NuvraAudioEventLevel::error));
        if (movedAlready) {
            platform::DispatchQueue::main().async([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->resume();
            });
        }
    }

    void stopAwaitingReturn() {
        awaitsReturn.store(false);
        if (auto listener = std::exchange(outputListener, nullptr))
            (void)platform::hardware().removePropertyListener(platform::hal::kSystemObject, outputAddress,
                                                              platform::DispatchQueue::main(), listener);
    }

    // On the main queue: starts again unless an owner's stop came after the decision.
    void resume() {
        if (!awaitsReturn.load()) return;
        startAgainUnlessStopped(weak_from_this(), ownerStops.load(), [](Impl& self) {
            try {
                self.start();
            } catch (...) {
                log("System audio capture could not come back yet", LogLevel::warning);
                return;  // the next output change tries again
            }
            log("System audio capture is back");
        });
    }

    // On the executor, under lifecycleMutex.
    void stop() {
        if (!isRunning.load()) {
            stopAwaitingReturn();  // down after its stream failed: it stays down once its owner stopped it
            throw SystemAudioCaptureError(SystemAudioCaptureError::Case::notRunning);
        }
        log("Stopping system audio capture");
        auto [error] = awaitCompletion<std::optional<PlatformError>>(
            [this](auto completion) { stream->stopCapture(std::move(completion)); });
        // A stream that already stopped on its own is as stopped as this stop wants it; refusing would
        // leave the source running for good, so that it could neither be stopped nor started again.
        if (error && !(error->domain() == screen::kStreamErrorDomain &&
                       error->code() == screen::streamErrorCode::attemptToStopStreamState))
            throw PlatformError(*error);
        isRunning.store(false);
    }

    // On the sample-handler queue, one call at a time.
    void didOutputSampleBuffer(screen::Stream&, const platform::media::SampleBuffer& sampleBuffer,
                               SCStreamOutputType type) override {
        if (type != SCStreamOutputType::audio) return;
        // Taken at the start, so that a preparation during this buffer still marks the next one.
        const bool describe = logBufferInfo.exchange(false);
        std::shared_ptr<platform::media::PCMBuffer> pcm;
        try {
            pcm = AudioProcessing::createPCMBuffer(sampleBuffer, describe, pcmBuffer);
        } catch (const AudioProcessingError& error) {
            platform::ReportingClient::shared().captureMessage(reportText(error));
            return;
        }
        if (!pcm) return;
        if (!AudioProcessing::pcmBufferFloatData(*pcm, floatSamples)) return;
        if (isRunning.load()) {
            audioBuffer.addSamples(floatSamples);
            while (audioBuffer.getSamples(block)) audioBufferStream.send(block);
        } else {
            log("System audio capture is not running, but it's trying to stream this data: " +
                    floatListText(floatSamples),
                LogLevel::warning);
        }
    }
};

SCKAudioCapture::SCKAudioCapture() : impl_(std::make_shared<Impl>()) {}
// Stops nothing; only a listener waiting for the stream's return is taken back.
SCKAudioCapture::~SCKAudioCapture() {
    std::lock_guard lifecycle(impl_->lifecycleMutex);
    impl_->stopAwaitingReturn();
}

const platform::PassthroughSubject<SampleBlock>& SCKAudioCapture::audioBufferStream() const {
    return impl_->audioBufferStream;
}
const platform::PassthroughSubject<NuvraAudioEvent>& SCKAudioCapture::eventStream() const { return impl_->eventStream; }
bool SCKAudioCapture::isRunning() const { return impl_->isRunning.load(); }
bool SCKAudioCapture::awaitsRestart() const { return impl_->awaitsReturn.load(); }

void SCKAudioCapture::startCapturing() {
    platform::runAndWait<SystemAudioCaptureError, PlatformError>([impl = impl_] {
        std::lock_guard lifecycle(impl->lifecycleMutex);
        impl->start();
    });
}

void SCKAudioCapture::stopCapturing() {
    impl_->ownerStops.fetch_add(1);
    platform::runAndWait<SystemAudioCaptureError, PlatformError>([impl = impl_] {
        std::lock_guard lifecycle(impl->lifecycleMutex);
        impl->stop();
    });
}

}  // namespace audrel
