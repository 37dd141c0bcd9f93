/*
 * Simulates screen capture for tests, with nothing driven by a clock. SimScreen and every
 * SimStream it makes share one State through a shared_ptr. That State holds the displays, the
 * applications, the one-shot faults, the queues of held completions and weak references to the
 * streams, all guarded by one mutex. Each asynchronous call decides its outcome under that mutex
 * and puts it into effect, then passes a HeldCompletion to State::finish, which either runs it on
 * a background task or queues it until completeNext. pushAudio and pushScreenFrame pick the
 * running streams under the lock and deliver outside it; reset ends every stream and abandons
 * every queued completion.
 */
#include "platform/sim/SimScreen.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/core/Executor.h"
#include "platform/screen/StreamOutputs.h"
#include "platform/sim/SimSystem.h"

namespace audrel::platform::sim {

using screen::StreamOutputType;

// Declared ahead because State::streams holds weak pointers to streams before the class is
// defined.
class SimStream;

namespace {

// A completion whose outcome is decided: `complete` runs it as decided, `abandon` fails it instead.
struct HeldCompletion {
    std::function<void()> complete;
    // Run only by reset, for a completion still queued when the machine is reset.
    std::function<void()> abandon;
};

// Maps contentQuery, start and stop to 0, 1 and 2, the slots of the three-element holding and held
// arrays.
std::size_t index(ScreenStep step) { return static_cast<std::size_t>(step); }

PlatformError abandonedError() {
    return screen::makeStreamError(screen::streamErrorCode::internalError, "The simulated machine was reset.");
}

}  // namespace

// Owned jointly by SimScreen and each SimStream, so it stays alive while any stream made by this
// screen still exists.
struct SimScreen::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<screen::Display> displays;
    std::vector<screen::RunningApplication> applications;
    std::optional<PlatformError> contentFault;
    bool contentWithoutSnapshot = false;
    std::optional<PlatformError> addOutputFault;
    std::optional<StreamOutputType> addOutputFaultType;
    std::optional<PlatformError> startFault;
    std::optional<PlatformError> stopFault;
    std::optional<PlatformError> serverAway;  // every start fails with it
    // One flag and one FIFO queue per ScreenStep; a completion is queued only while its step's
    // flag is set.
    std::array<bool, 3> holding{};
    std::array<std::deque<HeldCompletion>, 3> held;
    // Weak, so the simulation never keeps a stream alive; expired entries are pruned in makeStream
    // and skipped by liveStreamsLocked.
    std::vector<std::weak_ptr<SimStream>> streams;
    std::size_t contentQueries = 0;
    std::size_t streamsMade = 0;
    std::optional<screen::ContentFilter> lastFilter;
    std::optional<screen::StreamConfiguration> lastConfiguration;
    std::optional<std::pair<bool, bool>> lastFlags;

    // The caller holds the mutex. The held queues and the stream list are left alone here; reset
    // takes them out before calling this.
    void resetLocked() {
        displays = {screen::Display{1, 1920, 1080}};
        applications.clear();
        contentFault.reset();
        contentWithoutSnapshot = false;
        addOutputFault.reset();
        startFault.reset();
        stopFault.reset();
        serverAway.reset();
        holding = {};
        contentQueries = 0;
        streamsMade = 0;
        lastFilter.reset();
        lastConfiguration.reset();
        lastFlags.reset();
    }

    // Runs `held` now on a background task, or keeps it for completeNext() while `step` is held.
    void finish(ScreenStep step, HeldCompletion completion) {
        {
            // The check and the push happen under one lock, so holdCompletions, completeNext and
            // waitForHeld always see a queue that matches the flag.
            std::lock_guard lock(mutex);
            if (holding[index(step)]) {
                held[index(step)].push_back(std::move(completion));
                // Wakes waitForHeld, which re-checks the queue length.
                changed.notify_all();
                return;
            }
        }
        // Runs after the lock is released, so a completion that calls back into the simulation
        // does not block on this mutex.
        runTask(std::move(completion.complete));
    }

    // The caller holds the mutex. The strong references keep the streams alive after the lock is
    // dropped, so they can be used outside it.
    std::vector<std::shared_ptr<SimStream>> liveStreamsLocked() const {
        std::vector<std::shared_ptr<SimStream>> out;
        for (const auto& weak : streams)
            if (auto s = weak.lock()) out.push_back(std::move(s));
        return out;
    }
};

class SimStream final : public screen::Stream, public std::enable_shared_from_this<SimStream> {
public:
    SimStream(std::shared_ptr<SimScreen::State> state, screen::ContentFilter filter,
              screen::StreamConfiguration configuration, std::weak_ptr<screen::StreamDelegate> delegate)
        : state_(std::move(state)),
          filter_(std::move(filter)),
          configuration_(configuration),
          delegate_(std::move(delegate)) {}

    const screen::ContentFilter& filter() const override { return filter_; }
    const screen::StreamConfiguration& configuration() const override { return configuration_; }

    std::optional<PlatformError> addStreamOutput(std::shared_ptr<screen::StreamOutput> output, StreamOutputType type,
                                                 DispatchQueue& sampleHandlerQueue) override {
        {
            std::lock_guard lock(state_->mutex);
            const bool matches = !state_->addOutputFaultType || *state_->addOutputFaultType == type;
            // Matching a type-restricted fault takes it out, so only one call fails. A call of
            // another type leaves the fault armed for a later matching call.
            if (state_->addOutputFault && matches) return std::exchange(state_->addOutputFault, std::nullopt);
        }
        return outputs_.add(std::move(output), type, sampleHandlerQueue);
    }

    void startCapture(screen::Completion completion) override {
        std::optional<PlatformError> error;
        {
            std::lock_guard lock(state_->mutex);
            // Precedence is already started, then the one-shot startFault, then the lasting
            // serverAway (not consumed). For example, with both faults set, the first start fails
            // with startFault and the second with serverAway.
            if (started_) {
                error = screen::makeStreamError(screen::streamErrorCode::attemptToStartStreamState,
                                                "The stream is already capturing.");
            } else if (auto fault = std::exchange(state_->startFault, std::nullopt)) {
                error = std::move(fault);
            } else if (state_->serverAway) {
                error = state_->serverAway;
            } else {
                // The stream is marked started and its outputs opened now, even if the completion
                // is held, so samples flow before the caller hears the outcome.
                started_ = true;
                outputs_.open();
            }
        }
        finish(ScreenStep::start, std::move(completion), std::move(error));
    }

    void stopCapture(screen::Completion completion) override {
        std::optional<PlatformError> error;
        bool stopped = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!started_) {
                error = screen::makeStreamError(screen::streamErrorCode::attemptToStopStreamState,
                                                "The stream is not capturing.");
            } else if (auto fault = std::exchange(state_->stopFault, std::nullopt)) {
                error = std::move(fault);
            } else {
                started_ = false;
                stopped = true;
            }
        }
        // Closing happens outside the mutex, after started_ is already false.
        if (stopped) outputs_.close();
        finish(ScreenStep::stop, std::move(completion), std::move(error));
    }

    // Under the state's mutex.
    bool startedLocked() const { return started_; }

    // Stops delivering; true when the stream was capturing.
    bool end() {
        bool was = false;
        {
            std::lock_guard lock(state_->mutex);
            // The exchange makes this true at most once per capture run, so reset and
            // stopOnTheirOwn never close or report the same stream twice.
            was = std::exchange(started_, false);
        }
        if (was) outputs_.close();
        return was;
    }

    bool deliver(StreamOutputType type, const std::shared_ptr<const media::SampleBuffer>& sample) {
        return outputs_.deliver(type, sample);
    }

    std::shared_ptr<screen::StreamDelegate> delegate() const { return delegate_.lock(); }

private:
    void finish(ScreenStep step, screen::Completion completion, std::optional<PlatformError> error) {
        // The completion is shared between the two lambdas. Each HeldCompletion is either
        // completed (directly or by completeNext) or abandoned by reset, never both, since it is
        // moved out of its queue once.
        auto shared = std::make_shared<screen::Completion>(std::move(completion));
        state_->finish(step, HeldCompletion{[shared, error] { (*shared)(error); },
                                            [shared] { (*shared)(abandonedError()); }});
    }

    const std::shared_ptr<SimScreen::State> state_;
    const screen::ContentFilter filter_;
    const screen::StreamConfiguration configuration_;
    const std::weak_ptr<screen::StreamDelegate> delegate_;
    // Guarded by the shared State mutex rather than a per-stream one, so SimScreen can read it
    // through startedLocked while it scans the streams.
    bool started_ = false;  // under the state's mutex
    screen::StreamOutputs outputs_{*this};
};

SimScreen::SimScreen(std::function<bool()> accessAllowed)
    : state_(std::make_shared<State>()), accessAllowed_(std::move(accessAllowed)) {
    // No other thread can reach the new state yet, so the Locked call runs without the mutex.
    state_->resetLocked();
}
SimScreen::~SimScreen() = default;

void SimScreen::getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                    screen::ShareableContentCompletion completion) {
    std::shared_ptr<const screen::ShareableContent> content;
    std::optional<PlatformError> error;
    // The access callback runs before taking the mutex, so the outside code it calls is never run
    // while this lock is held.
    const bool allowed = !accessAllowed_ || accessAllowed_();
    {
        std::lock_guard lock(state_->mutex);
        // The count and the flags are recorded for every query, including ones that fail or come
        // back empty.
        ++state_->contentQueries;
        state_->lastFlags = std::make_pair(excludingDesktopWindows, onScreenWindowsOnly);
        // Precedence is the armed fault, then the empty answer, then the user's refusal, then a
        // snapshot.
        if (auto fault = std::exchange(state_->contentFault, std::nullopt)) {
            error = std::move(fault);
        } else if (std::exchange(state_->contentWithoutSnapshot, false)) {
            // Neither a snapshot nor an error, as asked for.
        } else if (!allowed) {
            error = screen::makeStreamError(screen::streamErrorCode::userDeclined,
                                            "The user declined screen capture access.");
        } else {
            // The snapshot copies the displays and applications now, so a later setDisplays does
            // not change an answer still held.
            content = std::make_shared<const screen::ShareableContent>(
                screen::ShareableContent{state_->displays, state_->applications});
        }
    }
    auto shared = std::make_shared<screen::ShareableContentCompletion>(std::move(completion));
    state_->finish(ScreenStep::contentQuery,
                   HeldCompletion{[shared, content, error] { (*shared)(content, error); },
                                  [shared] { (*shared)(nullptr, abandonedError()); }});
}

std::shared_ptr<screen::Stream> SimScreen::makeStream(screen::ContentFilter filter,
                                                      screen::StreamConfiguration configuration,
                                                      std::weak_ptr<screen::StreamDelegate> delegate) {
    auto stream = std::make_shared<SimStream>(state_, filter, configuration, std::move(delegate));
    std::lock_guard lock(state_->mutex);
    // Pruning expired entries keeps the list from growing as tests make and drop streams.
    std::erase_if(state_->streams, [](const auto& weak) { return weak.expired(); });
    state_->streams.push_back(stream);
    ++state_->streamsMade;
    state_->lastFilter = std::move(filter);
    state_->lastConfiguration = configuration;
    return stream;
}

void SimScreen::reset() {
    std::vector<std::shared_ptr<SimStream>> streams;
    std::array<std::deque<HeldCompletion>, 3> held;
    {
        std::lock_guard lock(state_->mutex);
        streams = state_->liveStreamsLocked();
        state_->streams.clear();
        // Both the queues and the stream list are emptied under the lock, so completions or
        // streams that arrive after this point belong to the fresh state.
        held.swap(state_->held);
        state_->resetLocked();
    }
    for (auto& stream : streams) stream->end();
    // Abandoned completions run outside the lock in step order (content queries, then starts, then
    // stops), oldest first within each step.
    for (auto& step : held)
        for (auto& completion : step) runTask(std::move(completion.abandon));
}

void SimScreen::setDisplays(std::vector<screen::Display> displays) {
    std::lock_guard lock(state_->mutex);
    state_->displays = std::move(displays);
}

void SimScreen::setApplications(std::vector<screen::RunningApplication> applications) {
    std::lock_guard lock(state_->mutex);
    state_->applications = std::move(applications);
}

void SimScreen::failNextContentQuery(PlatformError error) {
    std::lock_guard lock(state_->mutex);
    state_->contentFault = std::move(error);
}

void SimScreen::answerNextContentQueryWithoutContent() {
    std::lock_guard lock(state_->mutex);
    state_->contentWithoutSnapshot = true;
}

void SimScreen::failNextAddOutput(PlatformError error, std::optional<StreamOutputType> type) {
    std::lock_guard lock(state_->mutex);
    state_->addOutputFault = std::move(error);
    state_->addOutputFaultType = type;
}

void SimScreen::failNextStart(PlatformError error) {
    std::lock_guard lock(state_->mutex);
    state_->startFault = std::move(error);
}

void SimScreen::failNextStop(PlatformError error) {
    std::lock_guard lock(state_->mutex);
    state_->stopFault = std::move(error);
}

void SimScreen::holdCompletions(ScreenStep step, bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->holding[index(step)] = hold;
}

std::size_t SimScreen::heldCount(ScreenStep step) const {
    std::lock_guard lock(state_->mutex);
    return state_->held[index(step)].size();
}

bool SimScreen::waitForHeld(ScreenStep step, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate guards against spurious wakeups. The result is false when the timeout passes
    // with fewer than `count` completions queued.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->held[index(step)].size() >= count; });
}

bool SimScreen::completeNext(ScreenStep step) {
    HeldCompletion next;
    {
        std::lock_guard lock(state_->mutex);
        auto& queue = state_->held[index(step)];
        // The oldest held completion runs first; the lock is released before it runs.
        if (queue.empty()) return false;
        next = std::move(queue.front());
        queue.pop_front();
    }
    runTask(std::move(next.complete));
    return true;
}

std::size_t SimScreen::pushAudio(media::SampleBuffer buffer) {
    // One shared sample goes to every target stream.
    auto sample = std::make_shared<const media::SampleBuffer>(std::move(buffer));
    std::vector<std::shared_ptr<SimStream>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& s : state_->liveStreamsLocked())
            if (s->startedLocked() && s->configuration().capturesAudio) targets.push_back(std::move(s));
    }
    std::size_t n = 0;
    // Counts the streams whose deliver reported success.
    for (const auto& s : targets) n += s->deliver(StreamOutputType::audio, sample) ? 1 : 0;
    return n;
}

std::size_t SimScreen::pushScreenFrame() {
    std::vector<std::shared_ptr<SimStream>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& s : state_->liveStreamsLocked())
            if (s->startedLocked()) targets.push_back(std::move(s));
    }
    std::size_t n = 0;
    for (const auto& s : targets) {
        const auto& c = s->configuration();
        // Four bytes per pixel in one plane; for example, 1920 x 1080 gives 8,294,400 bytes. A
        // separate frame is built per stream because each stream has its own size.
        std::vector<std::vector<std::byte>> pixels(1, std::vector<std::byte>(static_cast<std::size_t>(c.width * c.height * 4)));
        auto frame = std::make_shared<const media::SampleBuffer>(std::nullopt, 1, std::move(pixels));
        n += s->deliver(StreamOutputType::screen, frame) ? 1 : 0;
    }
    return n;
}

namespace {

// Streams that were not capturing are skipped, so only running streams notify their delegate. If
// the delegate is gone, the stream still stops silently. The task captures the stream so it
// outlives the callback.
void stopOnTheirOwn(const std::vector<std::shared_ptr<SimStream>>& streams, const PlatformError& error) {
    for (const auto& stream : streams) {
        if (!stream->end()) continue;
        if (auto delegate = stream->delegate())
            runTask([stream, delegate, error] { delegate->didStopWithError(*stream, error); });
    }
}

}  // namespace

void SimScreen::stopStreamsOnTheirOwn(PlatformError error) {
    std::vector<std::shared_ptr<SimStream>> streams;
    {
        std::lock_guard lock(state_->mutex);
        streams = state_->liveStreamsLocked();
    }
    stopOnTheirOwn(streams, error);
}

void SimScreen::setServerAway(std::optional<PlatformError> error) {
    std::vector<std::shared_ptr<SimStream>> streams;
    {
        std::lock_guard lock(state_->mutex);
        // Clearing the error only lets later starts succeed; streams stopped earlier stay stopped.
        state_->serverAway = error;
        if (error) streams = state_->liveStreamsLocked();
    }
    if (error) stopOnTheirOwn(streams, *error);
}

std::size_t SimScreen::contentQueryCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->contentQueries;
}

std::size_t SimScreen::streamCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->streamsMade;
}

std::size_t SimScreen::runningStreamCount() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    // Counts only the live streams that are capturing now, unlike streamCount, which counts every
    // stream made.
    for (const auto& s : state_->liveStreamsLocked()) n += s->startedLocked() ? 1 : 0;
    return n;
}

std::optional<screen::ContentFilter> SimScreen::lastFilter() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastFilter;
}

std::optional<screen::StreamConfiguration> SimScreen::lastConfiguration() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastConfiguration;
}

std::optional<std::pair<bool, bool>> SimScreen::lastContentQueryFlags() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastFlags;
}

SimScreen& simScreen() {
    // Lives as long as the process, like the machine; asks the simulated system for the user's answer.
    static auto* instance = new SimScreen([] { return simSystem().screenCaptureAccessPreflight(); });
    return *instance;
}

}  // namespace audrel::platform::sim
