#include <cxxabi.h>

#include <algorithm>
#include <atomic>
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

Process processOf(bool fromSystemAudio) {
    return fromSystemAudio ? Process::systemAudioCapture : Process::microphoneAudioCapture;
}

// Logs a source's event and reports it (breadcrumb or event by level).
void recordEvent(const NuvraAudioEvent& event, bool fromSystemAudio) {
    const Process process = processOf(fromSystemAudio);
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
}

void passToHost(const NuvraAudioEvent& event, bool fromSystemAudio, BridgeWriter& writer) {
    writer.sendEvent(event.message, std::string(rawValue(event.level)),
                     std::string(NuvraLog::rawValue(processOf(fromSystemAudio))));
}

}  // namespace

// One start request, from the command to its completion.
struct Sonvar::PendingStart {
    PendingStart(std::uint64_t generation, CompletionHandler handler)
        : generation(generation),
          key(std::string(kStartCallbackKeyPrefix) + makeUuidString()),
          handler(std::move(handler)) {}
    const std::uint64_t generation;  // the engine's stop count when it was requested
    const std::string key;           // its start-callback entry in the table
    const CompletionHandler handler;
    std::atomic<bool> answered{false};  // claimed by a stop or by the first block of its own session
};

void Sonvar::startCapture(std::shared_ptr<SystemAudioCapture> source, CompletionHandler initHandler) {
    log("Starting to capture audio...", LogLevel::info, Process::executable);

    std::vector<platform::Cancellable> displaced;
    std::vector<Source> neverLaunched;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        const AudioCapture& added = *source;
        const auto& newType = typeid(added);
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
                if (auto it = cancellables_.find(key); it != cancellables_.end() && it->second.isActive()) {
                    releasing_.push_back(std::exchange(it->second, platform::Cancellable()));
                    releasing_.back().close();
                }
            }
            // Stopped by the background work, which no longer starts an unlisted source. Only a launched
            // source has anything to stop: starts and swaps sent faster than sources start then leave
            // at most one source to stop for each launch, whatever their number.
            for (auto& listed : audioCaptureSources_) {
                if (!isSystemAudio(*listed)) continue;
                if (listed == launchedSystemAudio_) {
                    launchedSystemAudio_.reset();
                    retiring_.push_back(std::move(listed));
                } else {
                    neverLaunched.push_back(std::move(listed));
                }
            }
            std::erase(audioCaptureSources_, nullptr);
            systemAudioRetry_->store(false);  // the new source starts at the next microphone block
            scheduleWorkLocked();
        }
        if (std::none_of(audioCaptureSources_.begin(), audioCaptureSources_.end(),
                         [](const Source& s) { return isSystemAudio(*s); }))
            audioCaptureSources_.push_back(std::move(source));

        startMicrophoneCaptureLocked(std::make_shared<PendingStart>(stops_, std::move(initHandler)), displaced);
    }
    // Released outside the lock: releasing waits for a delivery still running.
    displaced.clear();
}

void Sonvar::startMicrophoneCaptureLocked(const std::shared_ptr<PendingStart>& start,
                                          std::vector<platform::Cancellable>& displaced) {
    for (const auto& source : audioCaptureSources_) {
        if (!isMicrophone(*source)) continue;
        subscribeToAudioBufferStreamLocked(source, &start, displaced);
        startAudioCaptureLocked(source, start->generation);
    }
}

void Sonvar::startSystemAudioCaptureLocked(std::uint64_t generation, std::vector<platform::Cancellable>& displaced) {
    for (const auto& source : audioCaptureSources_) {
        if (!isSystemAudio(*source)) continue;
        subscribeToAudioBufferStreamLocked(source, nullptr, displaced);
        startAudioCaptureLocked(source, generation);
    }
}

void Sonvar::subscribeToAudioBufferStreamLocked(const Source& source, const std::shared_ptr<PendingStart>* start,
                                                std::vector<platform::Cancellable>& displaced) {
    const bool systemAudio = isSystemAudio(*source);
    const std::shared_ptr<BridgeWriter> writer =
        systemAudio ? audioStreamer_ : (isMicrophone(*source) ? microphoneStreamer_ : nullptr);
    const auto& blocks = source->audioBufferStream();

    // The host's block subscription comes before the start callback's, so that the callback, queued for
    // the main queue while a block is being sent, is queued only after the host has had that block.
    if (writer) {
        const std::string key(systemAudio ? Constants::systemAudioSubjectCancellableKey
                                          : Constants::microphoneSubjectCancellableKey);
        // A start while capture runs swaps the handler in place: every block reaches the host once.
        // A block of a channel that is down shows its source back, before the host has the block (one
        // flag read per block otherwise).
        // A microphone block while a system-audio start awaits another try hands the microphone's session
        // over (again one flag read per block otherwise).
        const auto* microphone = systemAudio ? nullptr : static_cast<const MicrophoneAudioCapture*>(source.get());
        displaced.push_back(blocks.resubscribe(
            cancellables_[key], [writer, down = systemAudio ? systemAudioDown_ : microphoneDown_,
                                 retry = systemAudioRetry_, microphone, weakEngine = weak_from_this(),
                                 weakSource = std::weak_ptr<AudioCapture>(source)](const SampleBlock& block) {
                if (down->load(std::memory_order_relaxed)) {
                    const auto engine = weakEngine.lock();
                    const auto capture = weakSource.lock();
                    if (engine && capture) engine->markBackOnItsOwn(capture);
                }
                if (microphone && retry->load(std::memory_order_relaxed)) {
                    if (const auto engine = weakEngine.lock()) engine->retrySystemAudio(microphone->session());
                }
                writer->stream(block);
            }));
        subscribeToEventStreamLocked(source, key, displaced);
    }
    if (start != nullptr) {
        // The session is read here, on the microphone's thread while the block is sent: by the time the
        // main queue runs, the microphone may be in another. The source outlives every call it makes.
        const auto* microphone = static_cast<const MicrophoneAudioCapture*>(source.get());
        auto handler = [weakEngine = weak_from_this(), start = *start, microphone](const SampleBlock&) {
            platform::DispatchQueue::main().async([weakEngine, start, session = microphone->session()] {
                if (const auto engine = weakEngine.lock()) {
                    engine->onFirstMicrophoneBlock(start, session);
                } else if (!start->answered.exchange(true) && start->handler) {
                    start->handler(false);
                }
            });
        };
        cancellables_.emplace((*start)->key, blocks.sink(std::move(handler)));
    }
}

void Sonvar::subscribeToEventStreamLocked(const Source& source, const std::string& captureSourceName,
                                          std::vector<platform::Cancellable>& displaced) {
    displaced.push_back(source->eventStream().resubscribe(
        cancellables_[captureSourceName + std::string(Constants::cancellableEventKeySuffix)],
        [generation = stops_, weakEngine = weak_from_this(),
         weakSource = std::weak_ptr<AudioCapture>(source)](const NuvraAudioEvent& event) {
            const auto engine = weakEngine.lock();
            const auto capture = weakSource.lock();
            if (engine && capture) engine->onSourceEvent(capture, event, generation);
        }));
}

void Sonvar::onSourceEvent(const Source& source, const NuvraAudioEvent& event, std::uint64_t generation) {
    // Read outside the lock: a source may say events while holding locks of its own.
    const bool leftDown = event.level == NuvraAudioEventLevel::error && !source->isRunning();
    bool passNow = false;
    {
        std::lock_guard lock(mutex_);
        const auto starting =
            std::find_if(starting_.begin(), starting_.end(), [&](const auto& s) { return s.source == source; });
        const std::uint64_t attempt = starting != starting_.end() ? starting->attempt : 0;
        // An error that leaves its running source down marks the channel before the host hears of it,
        // so a status asked for on the event already shows it.
        if (attempt == 0 && leftDown) markDownLocked(*source, event.message);
        auto& lane = lanes_[source.get()];
        lane.queue.push_back({event, generation, attempt, false});
        passNow = attempt == 0 && !std::exchange(lane.passing, true);
    }
    recordEvent(event, isSystemAudio(*source));
    if (passNow) passOnEvents(*source);
    // A microphone that says anything from a new running session is back: system audio need not wait for
    // its first block, which a server that has just come back may hold for seconds.
    if (systemAudioRetry_->load(std::memory_order_relaxed)) {
        const auto* microphone = dynamic_cast<const MicrophoneAudioCapture*>(source.get());
        if (microphone && microphone->isRunning()) retrySystemAudio(microphone->session());
    }
}

void Sonvar::releaseHeld(const AudioCapture& source, std::uint64_t attempt, bool started) {
    {
        std::lock_guard lock(mutex_);
        const auto it = lanes_.find(&source);
        if (it == lanes_.end()) return;
        for (auto& queued : it->second.queue) {
            if (queued.attempt != attempt) continue;
            queued.attempt = 0;
            queued.showsDown = started;
        }
        if (std::exchange(it->second.passing, true)) return;  // its passer goes on with them
    }
    passOnEvents(source);
}

void Sonvar::passOnEvents(const AudioCapture& source) {
    const bool systemAudio = isSystemAudio(source);
    for (;;) {
        std::optional<QueuedEvent> next;
        {
            std::lock_guard lock(mutex_);
            const auto it = lanes_.find(&source);
            auto& lane = it->second;
            auto& queue = lane.queue;
            // Those sent before a stop that came since would have found their subscription closed.
            const auto stale = std::find_if(queue.begin(), queue.end(), [&](const QueuedEvent& q) {
                return q.attempt != 0 || q.generation == stops_;
            });
            queue.erase(queue.begin(), stale);
            if (queue.empty() || queue.front().attempt != 0) {
                lane.passing = false;
                if (queue.empty() && !startingLocked(source)) lanes_.erase(it);
                lanesChanged_.notify_all();
                return;
            }
            next = std::move(queue.front());
            queue.erase(queue.begin());
            lane.generation = next->generation;
        }
        // A source that started and went down at once: its channel shows it, as at run time.
        if (next->showsDown && next->event.level == NuvraAudioEventLevel::error && !source.isRunning())
            markDownOnItsOwn(source, next->event.message);
        passToHost(next->event, systemAudio, *eventWriter_);
    }
}

void Sonvar::awaitEventsBeforeStop() {
    std::unique_lock lock(mutex_);
    lanesChanged_.wait(lock, [&] {
        return std::none_of(lanes_.begin(), lanes_.end(),
                            [&](const auto& lane) { return lane.second.passing && lane.second.generation != stops_; });
    });
}

void Sonvar::onFirstMicrophoneBlock(const std::shared_ptr<PendingStart>& start, std::uint64_t session) {
    // Declared first, released last: its own subscription, which is never waited for from inside.
    platform::Cancellable own;
    std::vector<platform::Cancellable> displaced;
    {
        std::lock_guard lock(mutex_);
        if (start->answered) return;  // a later block of the same start
        const bool stopped = stops_ != start->generation;
        if (!stopped && !answersStartsLocked(session)) return;
        start->answered = true;
        if (auto it = cancellables_.find(start->key); it != cancellables_.end()) {
            own = std::move(it->second);
            own.close();
            cancellables_.erase(it);
        }
        if (stopped) return;  // a stop came first: no completion

        startSystemAudioCaptureLocked(start->generation, displaced);
        // The block shows the microphone delivering, also when its start task has not yet returned to
        // mark the channel.
        auto& microphone = state_.microphoneCaptureState;
        if (microphone.status != AudioCaptureStateType::running) microphone.update(AudioCaptureStateType::running);
    }
    displaced.clear();
    if (start->handler) start->handler(true);
    startSampleLoggingUnlessStopped(start->generation);
}

bool Sonvar::answersStartsLocked(std::uint64_t session) const {
    if (answeringSession_ == 0 || session < answeringSession_) return false;
    // And it still runs: a block of a session lost since leaves the answer to the one that replaces it.
    const auto* microphone = microphoneLocked();
    return microphone && microphone->isRunning() && microphone->session() == session;
}

const MicrophoneAudioCapture* Sonvar::microphoneLocked() const {
    for (const auto& source : audioCaptureSources_)
        if (const auto* microphone = dynamic_cast<const MicrophoneAudioCapture*>(source.get())) return microphone;
    return nullptr;
}

std::uint64_t Sonvar::microphoneSessionLocked() const {
    const auto* microphone = microphoneLocked();
    return microphone ? microphone->session() : 0;
}

void Sonvar::retrySystemAudio(std::uint64_t microphoneSession) {
    std::lock_guard lock(mutex_);
    // A new session of the microphone is the sign that the server answers again (or the input changed).
    if (microphoneSession <= systemAudioTriedAt_ || !systemAudioRetry_->exchange(false)) return;
    for (const auto& source : audioCaptureSources_)
        if (isSystemAudio(*source)) startAudioCaptureLocked(source, stops_);
}

void Sonvar::startSampleLoggingUnlessStopped(std::uint64_t generation) const {
    std::lock_guard order(sampleLoggingMutex_);
    if (!stoppedSince(generation)) startSampleLogging();
}

bool Sonvar::stoppedSince(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return stops_ != generation;
}

void Sonvar::startAudioCaptureLocked(const Source& source, std::uint64_t generation) {
    const auto queued = std::find_if(starts_.begin(), starts_.end(), [&](const auto& s) { return s.first == source; });
    if (queued != starts_.end()) {
        queued->second = generation;
    } else {
        starts_.emplace_back(source, generation);
    }
    scheduleWorkLocked();
}

void Sonvar::scheduleWorkLocked() {
    if (std::exchange(working_, true)) return;
    platform::runTask([engine = shared_from_this()] { engine->doWork(); });
}

void Sonvar::doWork() {
    for (;;) {
        std::vector<Source> retiring;
        std::vector<platform::Cancellable> releasing;
        std::vector<PendingStop> stops;
        std::vector<std::pair<Source, std::uint64_t>> starts;
        {
            std::lock_guard lock(mutex_);
            if (retiring_.empty() && releasing_.empty() && stopping_.empty() && starts_.empty()) {
                working_ = false;
                return;
            }
            retiring.swap(retiring_);
            releasing.swap(releasing_);
            stops.swap(stopping_);
            starts.swap(starts_);
        }
        releasing.clear();  // waits for deliveries still running on other threads
        for (const auto& old : retiring) {
            {
                std::lock_guard lock(mutex_);
                if (startingLocked(*old)) continue;  // stopped by its start's task, unless listed again
            }
            try {
                old->stopCapturing();
            } catch (...) {
                // A replaced source that fails to stop is of no further interest.
            }
        }
        // Stops that came while the previous ones ran are done in one pass: those after the first find
        // nothing left to stop and complete with false, as they would one after another.
        for (auto& stop : stops) stop.handles.clear();
        if (!stops.empty()) {
            // What the sources said before the stop is passed on, or dropped, before its completion.
            awaitEventsBeforeStop();
            try {
                stopAudioSourceCapturing(stops.front().onStop);
            } catch (...) {
                handleFailure(std::current_exception(), Operation::stop);
            }
        }
        for (const auto& stop : stops) stop.onStop(false);
        for (const auto& [source, generation] : starts) launchStart(source, generation);
    }
}

// The owner's stop of a source, which also reaches one that went down by itself (a restart that failed, a
// device or server that went away) and keeps it down. False when nothing was left to stop.
static bool stopEvenIfDown(AudioCapture& source) {
    try {
        source.stopCapturing();
        return true;
    } catch (...) {
        if (!classify(std::current_exception(), false).leavesStateAlone || source.isRunning()) throw;
        return false;
    }
}

void Sonvar::launchStart(const Source& source, std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        // Overtaken by a stop, which has already answered for this source, or replaced: nothing starts.
        if (stops_ != generation || !listedLocked(source)) return;
        if (isSystemAudio(*source)) {
            launchedSystemAudio_ = source;
            systemAudioTriedAt_ = microphoneSessionLocked();
        }
        const auto starting =
            std::find_if(starting_.begin(), starting_.end(), [&](const auto& s) { return s.source == source; });
        if (starting != starting_.end()) {
            // Its task brings it up for this start too. The generation alone cannot tell this start from
            // the one under way when no stop came between them.
            starting->generation = generation;
            starting->askedAgain = true;
            return;
        }
        if (source->isRunning()) {
            // Still running past a stop that failed to stop it: the starts since take it as theirs.
            if (isMicrophone(*source) && answeringSession_ == 0) answeringSession_ = microphoneSessionLocked();
            return;
        }
        starting_.push_back({source, generation, false, ++attempts_});
        // The session this start opens (a microphone its owner stopped does not restart by itself): a
        // block of it may come before the start returns.
        if (isMicrophone(*source) && answeringSession_ == 0) answeringSession_ = microphoneSessionLocked() + 1;
    }
    // In a task of its own: a platform start may take seconds, and a stop must not wait for it.
    platform::runTask([engine = shared_from_this(), source] { engine->bringUp(source); });
}

void Sonvar::bringUp(const Source& source) {
    auto entryLocked = [&] {
        return std::find_if(starting_.begin(), starting_.end(), [&](const auto& s) { return s.source == source; });
    };
    // Ends the attempt under way: what the source said in it goes once the status shows its outcome.
    // What it says from here on belongs to the next attempt, unless `last`.
    auto endAttemptLocked = [&](bool last) {
        const auto entry = entryLocked();
        const std::uint64_t attempt = entry->attempt;
        if (last) {
            starting_.erase(entry);
        } else {
            entry->attempt = ++attempts_;
        }
        return attempt;
    };
    for (;;) {
        bool started = true;
        std::optional<std::string> failure;
        try {
            source->startCapturing();
        } catch (...) {
            started = false;
            failure = handleCaptureError(std::current_exception());
        }
        bool wanted = false;
        bool done = false;
        std::uint64_t attempt = 0;
        {
            std::lock_guard lock(mutex_);
            // The newest start asked of the source while this one ran, and whether it still stands.
            const auto entry = entryLocked();
            const bool askedAgain = std::exchange(entry->askedAgain, false);
            wanted = stops_ == entry->generation && listedLocked(source);
            done = started == wanted || (!started && !askedAgain);
            if (started && wanted) {
                channelLocked(*source).update(AudioCaptureStateType::running);
                // Started again for a start that came after a stop: its blocks answer from here on.
                if (isMicrophone(*source) && answeringSession_ == 0) answeringSession_ = microphoneSessionLocked();
            }
            if (!started && wanted && done && failure && isSystemAudio(*source)) {
                // The host hears of it as of a running source that went down, and, as such a source does,
                // it comes back with the server: at the microphone's next session.
                lanes_[source.get()].queue.push_back(
                    {NuvraAudioEvent(std::nullopt, *failure, NuvraAudioEventLevel::error), stops_, entry->attempt, false});
                systemAudioRetry_->store(true);
            }
            attempt = endAttemptLocked(done);
        }
        releaseHeld(*source, attempt, started && wanted);
        if (done) return;
        if (!started) continue;  // failed, but a later start wants it
        // Started after a stop or a swap came: stopped again before any block of it reached anyone.
        std::exception_ptr stopFailure;
        try {
            (void)stopEvenIfDown(*source);
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (stopFailure) handleFailure(stopFailure, Operation::stop);
        {
            std::lock_guard lock(mutex_);
            if (!stopFailure) channelLocked(*source).update(AudioCaptureStateType::idle);
            const auto entry = entryLocked();
            entry->askedAgain = false;
            done = stopFailure || stops_ != entry->generation || !listedLocked(source);
            attempt = endAttemptLocked(done);
        }
        releaseHeld(*source, attempt, false);
        if (done) return;
        // A start after that stop wants it running.
    }
}

State<AudioCaptureStateType>& Sonvar::channelLocked(const AudioCapture& source) {
    return isSystemAudio(source) ? state_.systemAudioCaptureState : state_.microphoneCaptureState;
}

bool Sonvar::listedLocked(const Source& source) const {
    return std::find(audioCaptureSources_.begin(), audioCaptureSources_.end(), source) != audioCaptureSources_.end();
}

bool Sonvar::startingLocked(const AudioCapture& source) const {
    return std::any_of(starting_.begin(), starting_.end(), [&](const auto& s) { return s.source.get() == &source; });
}

void Sonvar::markChannel(const AudioCapture& source, AudioCaptureStateType status) {
    const bool systemAudio = isSystemAudio(source);
    std::lock_guard lock(mutex_);
    (systemAudio ? *systemAudioDown_ : *microphoneDown_).store(false);
    channelLocked(source).update(status);
}

void Sonvar::markDownOnItsOwn(const AudioCapture& source, const std::string& text) {
    std::lock_guard lock(mutex_);
    markDownLocked(source, text);
}

void Sonvar::markDownLocked(const AudioCapture& source, const std::string& text) {
    // The error's own text: a call stack may follow it on further lines.
    channelLocked(source).update(AudioCaptureStateType::idle, true, text.substr(0, text.find('\n')));
    (isSystemAudio(source) ? *systemAudioDown_ : *microphoneDown_).store(true);
}

void Sonvar::markBackOnItsOwn(const Source& source) {
    // A block sent just before its source went down is no sign of its return.
    if (!source->isRunning()) return;
    const bool systemAudio = isSystemAudio(*source);
    std::lock_guard lock(mutex_);
    if (!(systemAudio ? *systemAudioDown_ : *microphoneDown_).exchange(false)) return;
    channelLocked(*source).update(AudioCaptureStateType::running);
}

std::optional<std::string> Sonvar::handleCaptureError(std::exception_ptr error) {
    return handleFailure(std::move(error), Operation::start);
}

std::optional<std::string> Sonvar::handleFailure(std::exception_ptr error, Operation operation) {
    const bool starting = operation == Operation::start;
    const Failure failure = classify(error, starting);
    std::string line;
    if (failure.channel == Failure::Channel::unknown) {
        {
            std::lock_guard lock(mutex_);
            state_.systemAudioCaptureState.update(std::nullopt, true, failure.text);
            state_.microphoneCaptureState.update(std::nullopt, true, failure.text);
        }
        line = (starting ? "Failed to start audio capture: " : "Failed to stop the audio capture: ") + failure.text;
        log(line, LogLevel::error, Process::executable);
    } else {
        const bool systemAudio = failure.channel == Failure::Channel::systemAudio;
        if (!failure.leavesStateAlone) {
            std::lock_guard lock(mutex_);
            auto& channel = systemAudio ? state_.systemAudioCaptureState : state_.microphoneCaptureState;
            channel.update(starting ? AudioCaptureStateType::idle : AudioCaptureStateType::running, true,
                           failure.text);
        }
        line = (systemAudio ? "Failure in system audio capture: " : "Failure in microphone audio capture: ") +
               failure.text;
        log(line, LogLevel::error, systemAudio ? Process::systemAudioCapture : Process::microphoneAudioCapture);
    }
    platform::ReportingClient::shared().captureError(failure.report);
    if (failure.leavesStateAlone) return std::nullopt;
    return line;
}

void Sonvar::stopCapture(CompletionHandler stopHandler) {
    // Only the stop task touches the box, so it needs no lock.
    auto box = std::make_shared<CompletionHandler>(std::move(stopHandler));
    auto onStop = [box, engine = shared_from_this()](bool stopped) {
        if (auto handler = std::exchange(*box, nullptr)) handler(stopped);
        std::lock_guard order(engine->sampleLoggingMutex_);
        engine->stopSampleLogging();
    };
    PendingStop stop{std::move(onStop), {}};
    std::vector<std::pair<Source, std::uint64_t>> moot;  // released outside the lock
    std::lock_guard lock(mutex_);
    ++stops_;
    answeringSession_ = 0;
    systemAudioRetry_->store(false);
    microphoneDown_->store(false);
    systemAudioDown_->store(false);
    // Emptied now, so that nothing the table carried reaches the host from here on and nothing a later
    // start subscribes is taken by this stop.
    for (auto& [key, handle] : cancellables_) {
        handle.close();
        stop.handles.push_back(std::move(handle));
    }
    cancellables_.clear();
    moot.swap(starts_);
    stopping_.push_back(std::move(stop));
    scheduleWorkLocked();
}

void Sonvar::stopAudioSourceCapturing(const CompletionHandler& onStop) {
    for (const auto& source : audioCaptureSources()) {
        {
            std::lock_guard lock(mutex_);
            if (startingLocked(*source)) continue;  // its start's task stops it once that start returns
        }
        // A microphone that is restarting on a new input device is between its stop and its start:
        // stopping it waits for the restart, which would otherwise bring it back after this stop.
        // A source that is down but set to come back (a restart under way, a failure it waits out)
        // is stopped too, so that it stays down. Read after isRunning(): it shows a failure in between.
        const bool running = source->isRunning();
        const bool restarting = source->awaitsRestart();
        const bool stopped = (running || restarting) && stopEvenIfDown(*source);
        if (stopped) {
            markChannel(*source, AudioCaptureStateType::idle);
            onStop(true);
            continue;
        }
        // A source that went down by itself (a failed restart, a lost server) is idle, whatever its
        // channel last said.
        std::lock_guard lock(mutex_);
        auto& channel = channelLocked(*source);
        if (channel.status == AudioCaptureStateType::running) channel.update(AudioCaptureStateType::idle);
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
