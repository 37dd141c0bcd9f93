#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <typeinfo>
#include <utility>

#include "capturing/system_audio/CoreAudioTapCaptureError.h"
#include "capturing/system_audio/SystemAudioCaptureError.h"
#include "microphone_capture/MicrophoneAudioCapture.h"
#include "microphone_capture/MicrophoneAudioCaptureError.h"
#include "platform/capture/PlatformError.h"
#include "platform/core/Executor.h"
#include "platform/core/Uuid.h"
#include "platform/reporting/ReportingClient.h"
#include "sonvar/Sonvar.h"

namespace audrel {

namespace {

using Process = NuvraLog::NuvraProcess;
constexpr std::string_view kStartCallbackKeyPrefix = "StartCallback_";

void log(const std::string& message, LogLevel level, Process process) {
    NuvraLogger::shared().log(message, level, process);
}

bool isSystemAudio(const AudioCapture& source) {
    return dynamic_cast<const SystemAudioCapture*>(&source) != nullptr;
}
bool isMicrophone(const AudioCapture& source) {
    return dynamic_cast<const MicrophoneAudioCapture*>(&source) != nullptr;
}

using platform::makeUuidString;

std::string typeNameOf(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
}

// What a capture failure means for the record, the log and the report.
struct Failure {
    enum class Channel : std::uint8_t { systemAudio, microphone, unknown };
    Channel channel = Channel::unknown;
    std::string text;       // raw value of a known error, description of any other
    bool leavesStateAlone;  // an already-running start or a not-running stop
    platform::ReportedError report;
};

template <class Error>
Failure knownFailure(const Error& error, Failure::Channel channel, bool leavesStateAlone) {
    return {channel,
            std::string(error.rawValue()),
            leavesStateAlone,
            {std::string(Error::typeName()), static_cast<std::int64_t>(error.kind()),
             std::string(error.rawValue())}};
}

Failure classify(const std::exception_ptr& error, bool starting) {
    using Channel = Failure::Channel;
    try {
        std::rethrow_exception(error);
    } catch (const SystemAudioCaptureError& e) {
        const auto benign = starting ? SystemAudioCaptureError::Case::alreadyRunning
                                     : SystemAudioCaptureError::Case::notRunning;
        return knownFailure(e, Channel::systemAudio, e == benign);
    } catch (const CoreAudioTapCaptureError& e) {
        const auto benign = starting ? CoreAudioTapCaptureError::Case::alreadyRunning
                                     : CoreAudioTapCaptureError::Case::notRunning;
        return knownFailure(e, Channel::systemAudio, e == benign);
    } catch (const MicrophoneAudioCaptureError& e) {
        const auto benign = starting ? MicrophoneAudioCaptureError::Case::alreadyRunning
                                     : MicrophoneAudioCaptureError::Case::notRunning;
        return {
            Channel::microphone,
            std::string(e.rawValue()),
            e.kind() == benign,
            {"MicrophoneAudioCaptureError", static_cast<std::int64_t>(e.kind()), std::string(e.rawValue())}};
    } catch (const platform::PlatformError& e) {
        return {Channel::unknown, e.description(), false, {e.domain(), e.code(), e.description()}};
    } catch (const std::exception& e) {
        return {Channel::unknown, e.what(), false, {typeNameOf(e), 0, e.what()}};
    } catch (...) {
        return {Channel::unknown, "Unknown error", false, {"unknown", 0, "Unknown error"}};
    }
}

// Logs a source's event, reports it (breadcrumb or event by level) and passes it to the host.
void deliverEvent(const NuvraAudioEvent& event, bool fromSystemAudio, BridgeWriter& writer) {
    const Process process = fromSystemAudio ? Process::systemAudioCapture : Process::microphoneAudioCapture;
    auto& reporting = platform::ReportingClient::shared();
    switch (event.level) {
        case NuvraAudioEventLevel::info:
            reporting.addBreadcrumb({platform::ReportLevel::info, event.message});
            log(event.message, LogLevel::info, process);
            break;
        case NuvraAudioEventLevel::warning:
            reporting.addBreadcrumb({platform::ReportLevel::warning, event.message});
            log(event.message, LogLevel::warning, process);
            break;
        case NuvraAudioEventLevel::error:
            reporting.captureEvent(platform::ReportLevel::error, event.message);
            log(event.message, LogLevel::error, process);
            break;
    }
    writer.sendEvent(event.message, std::string(rawValue(event.level)),
                     std::string(NuvraLog::rawValue(process)));
}

}  // namespace

void Sonvar::startCapture(std::shared_ptr<SystemAudioCapture> source, CompletionHandler initHandler) {
    log("Starting to capture audio...", LogLevel::info, Process::executable);

    std::vector<platform::Cancellable> released;
    std::vector<Source> replaced;
    {
        std::lock_guard lock(mutex_);
        const AudioCapture& newSource = *source;
        const auto& newType = typeid(newSource);
        const bool otherKindListed =
            std::any_of(audioCaptureSources_.begin(), audioCaptureSources_.end(),
                        [&](const Source& s) {
                            const AudioCapture& listed = *s;
                            return isSystemAudio(listed) && typeid(listed) != newType;
                        });
        if (otherKindListed) {
            // The entries stay in the table with their handles emptied; the next subscription replaces them.
            const std::string blockKey(Constants::systemAudioSubjectCancellableKey);
            for (const auto& key : {blockKey, blockKey + std::string(Constants::cancellableEventKeySuffix)}) {
                if (auto it = cancellables_.find(key); it != cancellables_.end())
                    released.push_back(std::exchange(it->second, platform::Cancellable()));
            }
            std::copy_if(audioCaptureSources_.begin(), audioCaptureSources_.end(),
                         std::back_inserter(replaced), [](const Source& s) { return isSystemAudio(*s); });
            std::erase_if(audioCaptureSources_, [](const Source& s) { return isSystemAudio(*s); });
        }
        if (std::none_of(audioCaptureSources_.begin(), audioCaptureSources_.end(),
                         [](const Source& s) { return isSystemAudio(*s); }))
            audioCaptureSources_.push_back(std::move(source));
    }
    released.clear();
    for (auto& old : replaced) {
        platform::runTask([old = std::move(old)] {
            try {
                old->stopCapturing();
            } catch (...) {
                // A replaced source that fails to stop is of no further interest.
            }
        });
    }

    StartCallback startCallback = [weakEngine = weak_from_this(), initHandler = std::move(initHandler)] {
        const auto engine = weakEngine.lock();
        if (engine) engine->startSystemAudioCapture();
        const bool running =
            engine && engine->state().microphoneCaptureState.status == AudioCaptureStateType::running;
        if (initHandler) initHandler(running);
        if (running) engine->startSampleLogging();
    };
    startMicrophoneCapture(startCallback);
}

void Sonvar::startMicrophoneCapture(const StartCallback& startCallback) {
    for (const auto& source : audioCaptureSources()) {
        if (!isMicrophone(*source)) continue;
        subscribeToAudioBufferStream(source, &startCallback);
        startAudioCapture(source);
    }
}

void Sonvar::startSystemAudioCapture() {
    for (const auto& source : audioCaptureSources()) {
        if (!isSystemAudio(*source)) continue;
        subscribeToAudioBufferStream(source, nullptr);
        startAudioCapture(source);
    }
}

void Sonvar::subscribeToAudioBufferStream(const Source& source, const StartCallback* startCallback) {
    const bool systemAudio = isSystemAudio(*source);
    const std::shared_ptr<BridgeWriter> writer =
        systemAudio ? audioStreamer_ : (isMicrophone(*source) ? microphoneStreamer_ : nullptr);
    const auto& blocks = source->audioBufferStream();

    // The host's block subscription comes before the start callback's, so that the callback, queued for
    // the main queue while a block is being sent, is queued only after the host has had that block.
    if (writer) {
        const std::string key(systemAudio ? Constants::systemAudioSubjectCancellableKey
                                          : Constants::microphoneSubjectCancellableKey);
        platform::Cancellable replaced =
            store(key, blocks.sink([writer](const SampleBlock& block) { writer->stream(block); }));
        replaced.cancel();
        subscribeToEventStream(source, key);
    }
    if (startCallback != nullptr) {
        auto handler = [weakEngine = weak_from_this(), callback = *startCallback](const SampleBlock&) {
            callback();
            if (const auto engine = weakEngine.lock()) {
                std::vector<platform::Cancellable> pending;
                {
                    std::lock_guard lock(engine->mutex_);
                    for (auto it = engine->cancellables_.begin(); it != engine->cancellables_.end();) {
                        if (it->first.starts_with(kStartCallbackKeyPrefix)) {
                            pending.push_back(std::move(it->second));
                            it = engine->cancellables_.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
                // Its own handle is among these, so no later block calls it again.
            }
        };
        // Subscribed and stored under the lock: a first block handled on the main queue meanwhile then
        // finds this entry and cancels it, so one start completion is all a burst of starts gets.
        std::lock_guard lock(mutex_);
        cancellables_.emplace(std::string(kStartCallbackKeyPrefix) + makeUuidString(),
                              blocks.sinkOnMain(std::move(handler)));
    }
}

void Sonvar::subscribeToEventStream(const Source& source, const std::string& captureSourceName) {
    const bool systemAudio = isSystemAudio(*source);
    auto handle =
        source->eventStream().sink([writer = eventWriter_, systemAudio](const NuvraAudioEvent& event) {
            deliverEvent(event, systemAudio, *writer);
        });
    store(captureSourceName + std::string(Constants::cancellableEventKeySuffix), std::move(handle)).cancel();
}

platform::Cancellable Sonvar::store(const std::string& key, platform::Cancellable handle) {
    std::lock_guard lock(mutex_);
    return std::exchange(cancellables_[key], std::move(handle));
}

void Sonvar::startAudioCapture(const Source& source) {
    platform::runTask([engine = shared_from_this(), source] {
        if (source->isRunning()) return;
        try {
            source->startCapturing();
        } catch (...) {
            engine->handleCaptureError(std::current_exception());
            return;
        }
        engine->markChannel(*source, AudioCaptureStateType::running);
    });
}

void Sonvar::markChannel(const AudioCapture& source, AudioCaptureStateType status) {
    std::lock_guard lock(mutex_);
    auto& channel = isSystemAudio(source) ? state_.systemAudioCaptureState : state_.microphoneCaptureState;
    channel.update(status);
}

void Sonvar::handleCaptureError(std::exception_ptr error) {
    handleFailure(std::move(error), Operation::start);
}

void Sonvar::handleFailure(std::exception_ptr error, Operation operation) {
    const bool starting = operation == Operation::start;
    const Failure failure = classify(error, starting);
    if (failure.channel == Failure::Channel::unknown) {
        {
            std::lock_guard lock(mutex_);
            state_.systemAudioCaptureState.update(std::nullopt, true, failure.text);
            state_.microphoneCaptureState.update(std::nullopt, true, failure.text);
        }
        log((starting ? "Failed to start audio capture: " : "Failed to stop the audio capture: ") +
                failure.text,
            LogLevel::error, Process::executable);
    } else {
        const bool systemAudio = failure.channel == Failure::Channel::systemAudio;
        if (!failure.leavesStateAlone) {
            std::lock_guard lock(mutex_);
            auto& channel = systemAudio ? state_.systemAudioCaptureState : state_.microphoneCaptureState;
            channel.update(starting ? AudioCaptureStateType::idle : AudioCaptureStateType::running, true,
                           failure.text);
        }
        log((systemAudio ? "Failure in system audio capture: " : "Failure in microphone audio capture: ") +
                failure.text,
            LogLevel::error, systemAudio ? Process::systemAudioCapture : Process::microphoneAudioCapture);
    }
    platform::ReportingClient::shared().captureError(failure.report);
}

void Sonvar::stopCapture(CompletionHandler stopHandler) {
    // Only the stop task touches the box, so it needs no lock.
    auto box = std::make_shared<CompletionHandler>(std::move(stopHandler));
    auto onStop = [box, engine = shared_from_this()](bool stopped) {
        if (auto handler = std::exchange(*box, nullptr)) handler(stopped);
        engine->stopSampleLogging();
    };
    platform::runTask([engine = shared_from_this(), onStop] {
        try {
            engine->stopAudioSourceCapturing(onStop);
        } catch (...) {
            engine->handleFailure(std::current_exception(), Operation::stop);
        }
        onStop(false);
    });
}

void Sonvar::stopAudioSourceCapturing(const CompletionHandler& onStop) {
    std::map<std::string, platform::Cancellable> handles;
    {
        std::lock_guard lock(mutex_);
        handles.swap(cancellables_);
    }
    handles.clear();

    for (const auto& source : audioCaptureSources()) {
        if (!source->isRunning()) continue;
        source->stopCapturing();
        markChannel(*source, AudioCaptureStateType::idle);
        onStop(true);
    }
    log("Stopped the audio capture", LogLevel::info, Process::executable);
}

SonvarState Sonvar::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::vector<std::shared_ptr<AudioCapture>> Sonvar::audioCaptureSources() const {
    std::lock_guard lock(mutex_);
    return audioCaptureSources_;
}

std::map<std::string, bool> Sonvar::cancellables() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, bool> keys;
    for (const auto& [key, handle] : cancellables_) keys.emplace(key, handle.isActive());
    return keys;
}

}  // namespace audrel
