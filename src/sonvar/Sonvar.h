#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/BridgeWriter.h"
#include "capturing/AudioDeviceManager.h"
#include "capturing/system_audio/SystemAudioCapture.h"
#include "logging/NuvraLogger.h"
#include "microphone_capture/AudioCapture.h"
#include "platform/core/Cancellable.h"
#include "platform/core/Executor.h"
#include "state/SonvarState.h"

namespace audrel {

class MicrophoneAudioCapture;

// The one engine behind every host facade: it starts and stops the capture sources, forwards their
// blocks and events to the host writers, keeps the status record, answers status and device-list
// requests and reports failures to the log and the crash-and-error reporting client.
//
// Threads: configuration, requests, startCapture and stopCapture run on the host's thread; start and
// stop work runs in background tasks in the order the commands came; the start callback on the
// library's main queue; blocks on the sources' own threads. A source's events reach the host one at a
// time and in the order it said them: on its own thread, or, when they wait for a start attempt of the
// source or for an event before them, on the thread that passes them on (that start's task, or the
// thread of a later event of the source).
//
// A stop wins over every start requested before it: once its completion has run, nothing those starts
// began reaches the host, and a source whose start was still under way is stopped as soon as that start
// returns; the stop does not wait for it. Each start's completion is called at most once.
//
// Sessions: every start of the microphone, the engine's or its own restart on a new input or the server's
// return, opens a numbered session, and a block names the session it came from. A start is answered only
// by a block of the session running now, when that is the first one started since the last stop or a
// later one: never by the capture a stop before it is still to end, nor by one lost since its block. What carries over a stop is the microphone's chunker: up to
// 511 samples that did not fill a block open the first block of the next session.
// A system-audio start that fails while capture is wanted is said to the host as an error event of its
// source, and tried again at the first block of the microphone's next session (the server is back).
class Sonvar : public std::enable_shared_from_this<Sonvar> {
  public:
    enum class ConsoleLogLevel : std::uint8_t { none, all, info, warning, error };
    static std::string_view rawValue(ConsoleLogLevel level);
    // Exactly "none", "all", "info", "warning" or "error"; nothing for any other text.
    static std::optional<ConsoleLogLevel> consoleLogLevel(std::string_view raw);

    struct Constants {
        // The reporting service's DSN: AUDREL_REPORTING_DSN from the environment, else from the build.
        static const std::string& sentryDSN();
        static constexpr std::string_view systemAudioSubjectCancellableKey = "systemAudio";
        static constexpr std::string_view microphoneSubjectCancellableKey = "microphone";
        static constexpr std::string_view cancellableEventKeySuffix = "-event";
        static constexpr std::string_view version = "1.12.0";
        static constexpr std::string_view buildDate = "2025-12-03";
    };

    using CompletionHandler = std::function<void(bool)>;

    // The process's engine, made on first use and never destroyed.
    static Sonvar& instance();
    // Called, besides the sample logger, each time the engine starts or stops it (tests count them).
    struct TestHooks {
        std::function<void()> sampleLoggingStarted;
        std::function<void()> sampleLoggingStopped;
    };
    // A separate engine for tests, so that each test starts from a fresh record and table. It shares the
    // process-wide logger, sample logger, reporting client and platform with every other engine.
    static std::shared_ptr<Sonvar> makeForTesting(TestHooks hooks = {});

    ~Sonvar();
    Sonvar(const Sonvar&) = delete;
    Sonvar& operator=(const Sonvar&) = delete;

    // Configuration. Each write acts at once through its observer, also when the value is unchanged.
    std::optional<std::string> logPath() const;
    void setLogPath(std::optional<std::string> path);
    ConsoleLogLevel consoleLogLevel() const;
    void setConsoleLogLevel(ConsoleLogLevel level);
    // What setConsoleLogLevel does to the process-wide logger, without an engine: the level then holds
    // for what making the engine logs.
    static void applyConsoleLogLevel(ConsoleLogLevel level);
    void setupSentryUser(std::string userId, std::optional<std::string> email);

    BridgeWriter& audioStreamer() const { return *audioStreamer_; }
    BridgeWriter& microphoneStreamer() const { return *microphoneStreamer_; }
    BridgeWriter& deviceListWriter() const { return *deviceListWriter_; }
    BridgeWriter& statusWriter() const { return *statusWriter_; }
    BridgeWriter& eventWriter() const { return *eventWriter_; }
    const AudioDeviceManager& audioDeviceManager() const { return audioDeviceManager_; }

    // Snapshots.
    SonvarState state() const;
    std::vector<std::shared_ptr<AudioCapture>> audioCaptureSources() const;
    // Keys of the subscription table, with whether each handle still holds its subscription.
    std::map<std::string, bool> cancellables() const;

    // Capture. Both return at once; the work runs in background tasks. `source` (never null) is the
    // system-audio back end the host chose. `initHandler` is called at most once, on the main queue, with
    // true, at the first block of a microphone session that this start (or one since the last stop)
    // launched, unless a stop came first; `stopHandler` exactly once, on the stop task's thread.
    void startCapture(std::shared_ptr<SystemAudioCapture> source, CompletionHandler initHandler);
    void stopCapture(CompletionHandler stopHandler);

    // Requests, answered on the caller's thread.
    std::optional<std::string> getStatusMessage() const;
    void sendStatus();
    std::optional<std::string> getDeviceList() const;
    void sendDeviceList();

  private:
    enum class Operation : std::uint8_t { start, stop };
    using Source = std::shared_ptr<AudioCapture>;
    struct PendingStart;

    explicit Sonvar(TestHooks hooks = {});
    void setupSentry();
    void startSampleLogging() const;
    void stopSampleLogging() const;

    // The *Locked operations run under mutex_.
    void startMicrophoneCaptureLocked(const std::shared_ptr<PendingStart>& start,
                                      std::vector<platform::Cancellable>& displaced);
    void startSystemAudioCaptureLocked(std::uint64_t generation, std::vector<platform::Cancellable>& displaced);
    void subscribeToAudioBufferStreamLocked(const Source& source, const std::shared_ptr<PendingStart>* start,
                                            std::vector<platform::Cancellable>& displaced);
    void subscribeToEventStreamLocked(const Source& source, const std::string& captureSourceName,
                                      std::vector<platform::Cancellable>& displaced);
    void startAudioCaptureLocked(const Source& source, std::uint64_t generation);
    void scheduleWorkLocked();
    void doWork();
    void launchStart(const Source& source, std::uint64_t generation);
    void bringUp(const Source& source);
    bool listedLocked(const Source& source) const;
    bool startingLocked(const AudioCapture& source) const;
    State<AudioCaptureStateType>& channelLocked(const AudioCapture& source);
    void onFirstMicrophoneBlock(const std::shared_ptr<PendingStart>& start, std::uint64_t session);
    bool answersStartsLocked(std::uint64_t session) const;
    const MicrophoneAudioCapture* microphoneLocked() const;
    std::uint64_t microphoneSessionLocked() const;
    // At a microphone block or event while a failed system-audio start awaits another try.
    void retrySystemAudio(std::uint64_t microphoneSession);
    void startSampleLoggingUnlessStopped(std::uint64_t generation) const;
    // Both return the logged line when the failure marked a channel.
    std::optional<std::string> handleCaptureError(std::exception_ptr error);
    std::optional<std::string> handleFailure(std::exception_ptr error, Operation operation);
    void stopAudioSourceCapturing(const CompletionHandler& onStop);
    void markChannel(const AudioCapture& source, AudioCaptureStateType status);
    // A source that went down by itself (its device or server failed): its channel is idle with the
    // error's text until its own restart delivers again.
    void markDownOnItsOwn(const AudioCapture& source, const std::string& text);
    void markDownLocked(const AudioCapture& source, const std::string& text);
    void markBackOnItsOwn(const Source& source);
    // Everything a source says goes through its lane: logged and reported at once, then passed to the
    // host in the order said, one at a time, by whichever thread finds the lane free.
    void onSourceEvent(const Source& source, const NuvraAudioEvent& event, std::uint64_t generation);
    // Lets what `source` said during start attempt `attempt` go, once that attempt has marked the status.
    void releaseHeld(const AudioCapture& source, std::uint64_t attempt, bool started);
    void passOnEvents(const AudioCapture& source);
    // Waits until no lane is passing on an event sent before the latest stop.
    void awaitEventsBeforeStop();
    bool stoppedSince(std::uint64_t generation) const;

    // Guards state_, audioCaptureSources_, cancellables_, stops_, the event lanes and the work below.
    // Never held while a source is started or stopped, nor while a writer, the host or a waiting cancel
    // is called.
    mutable std::mutex mutex_;
    SonvarState state_;
    std::vector<Source> audioCaptureSources_;
    std::map<std::string, platform::Cancellable> cancellables_;
    // How many stops were requested: a start, or the start of a source, stamped with an older count
    // was overtaken by a stop and brings nothing up.
    std::uint64_t stops_ = 0;
    // The first microphone session that started since the last stop (0: none yet). Only its blocks and
    // those of its restarts answer the starts made since that stop: a block of a session the stop is
    // still to end answers none.
    std::uint64_t answeringSession_ = 0;
    // A system-audio start failed while capture was wanted: it is tried again at the first block of a
    // microphone session newer than the one it was launched in. The flag is read by every microphone block.
    const std::shared_ptr<std::atomic<bool>> systemAudioRetry_ = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t systemAudioTriedAt_ = 0;
    // Set while a channel is down after its source failed by itself; read by every block of the channel.
    const std::shared_ptr<std::atomic<bool>> microphoneDown_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> systemAudioDown_ = std::make_shared<std::atomic<bool>>(false);
    // Work the commands leave for the background, done by one task at a time: replaced sources to stop,
    // then stops, then starts. A stop drops the starts queued before it, so every queued start comes
    // after every queued stop and the order of the commands holds. Kept as state rather than as a queue
    // of tasks, so that commands sent faster than sources start and stop cannot pile up work.
    struct PendingStop {
        CompletionHandler onStop;
        std::vector<platform::Cancellable> handles;  // closed; released by the stop's task
    };
    std::vector<Source> retiring_;
    std::vector<platform::Cancellable> releasing_;
    std::vector<PendingStop> stopping_;
    std::vector<std::pair<Source, std::uint64_t>> starts_;  // at most one per source, with its generation
    bool working_ = false;
    // Sources whose platform start runs in a task of its own. A stop passes them by; the task stops the
    // source again once its start has returned.
    struct Starting {
        Source source;
        std::uint64_t generation;  // of the newest start asked of it
        bool askedAgain = false;   // a start came while this one ran: a failed attempt is tried once more
        std::uint64_t attempt = 0;  // the attempt under way, which holds what the source says
    };
    std::vector<Starting> starting_;
    // What a source says while a start attempt of it runs is held until that attempt has returned and
    // marked the status, so that a status read on a start failure's event shows that failure (the log and
    // the reports have it at once). Events queued behind held ones wait with them, so that order holds.
    struct QueuedEvent {
        NuvraAudioEvent event;
        std::uint64_t generation;  // the stop count when its subscription was made: a later stop drops it
        std::uint64_t attempt;     // the start attempt that holds it; 0 once free to go
        bool showsDown;            // said by a start that went through: an error then shows the source down
    };
    struct EventLane {
        std::vector<QueuedEvent> queue;
        bool passing = false;         // a thread is passing this lane's events on
        std::uint64_t generation = 0;  // of the event being passed on
    };
    std::map<const AudioCapture*, EventLane> lanes_;
    std::condition_variable lanesChanged_;
    std::uint64_t attempts_ = 0;  // numbers the start attempts
    // The listed system-audio source once a start of it was launched: the only one a replacement must
    // stop, as a source never launched has nothing to undo.
    Source launchedSystemAudio_;
    // Orders the sample logger's starts (on the main queue) with the stops' (on the stop task).
    mutable std::mutex sampleLoggingMutex_;

    const std::shared_ptr<BridgeWriter> audioStreamer_;
    const std::shared_ptr<BridgeWriter> microphoneStreamer_;
    const std::shared_ptr<BridgeWriter> deviceListWriter_;
    const std::shared_ptr<BridgeWriter> statusWriter_;
    const std::shared_ptr<BridgeWriter> eventWriter_;
    const AudioDeviceManager audioDeviceManager_;
    const TestHooks testHooks_;

    // Held across each store and its observer, so concurrent writes apply in the order they are stored.
    mutable std::mutex configurationMutex_;
    std::optional<std::string> logPath_;
    ConsoleLogLevel consoleLogLevel_ = ConsoleLogLevel::error;
};

}  // namespace audrel
