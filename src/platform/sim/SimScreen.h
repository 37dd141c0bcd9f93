#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/screen/ScreenCapture.h"

namespace audrel::platform::sim {

// The three screen-capture calls that complete later.
enum class ScreenStep : std::uint8_t { contentQuery, start, stop };

// The simulated machine's screen capture: the displays and applications the test sets, every
// completion and every failure on demand, and samples the test pushes. Nothing happens by the clock.
// Thread-safe.
//
// After reset(): one display (ID 1, 1920 x 1080), no applications, no faults, completions not held.
class SimScreen final : public screen::ScreenCaptureSystem {
public:
    // `accessAllowed` tells whether the user allows screen capture (always, when empty): the content
    // query fails with userDeclined while it says no.
    explicit SimScreen(std::function<bool()> accessAllowed = {});
    ~SimScreen() override;

    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             screen::ShareableContentCompletion completion) override;
    std::shared_ptr<screen::Stream> makeStream(screen::ContentFilter filter, screen::StreamConfiguration configuration,
                                               std::weak_ptr<screen::StreamDelegate> delegate) override;

    // Forgets streams (they deliver nothing more) and fails every held completion with internalError.
    void reset();

    // What the machine shows.
    void setDisplays(std::vector<screen::Display> displays);
    void setApplications(std::vector<screen::RunningApplication> applications);

    // Faults, each for the next call of its kind only. The content query may also complete with
    // neither a snapshot nor an error. An output fault applies to the next addStreamOutput of `type`
    // (of any type when absent).
    void failNextContentQuery(PlatformError error);
    void answerNextContentQueryWithoutContent();
    void failNextAddOutput(PlatformError error, std::optional<screen::StreamOutputType> type = std::nullopt);
    void failNextStart(PlatformError error);
    void failNextStop(PlatformError error);

    // Held completions: while held, the completions of `step` wait (the call's outcome is already
    // decided and in effect) until completeNext(step) runs the oldest one on a background task.
    void holdCompletions(ScreenStep step, bool hold);
    std::size_t heldCount(ScreenStep step) const;
    bool waitForHeld(ScreenStep step, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // False when none is held.
    bool completeNext(ScreenStep step);

    // Samples, to the outputs of every stream whose capture runs. Return how many outputs they went to.
    std::size_t pushAudio(media::SampleBuffer buffer);
    template <class T>
    std::size_t pushSamples(std::span<const T> samples, std::uint32_t channels = 1) {
        return pushAudio(media::SampleBuffer::fromSamples(samples, channels));
    }
    // One frame of the stream's configured size (a SampleBuffer without a format description).
    std::size_t pushScreenFrame();
    // Every running stream stops on its own and tells its delegate `error`.
    void stopStreamsOnTheirOwn(PlatformError error);
    // The audio server goes away (an error) or comes back (none): while away, running streams have
    // stopped on their own with the error and every start fails with it.
    void setServerAway(std::optional<PlatformError> error);

    // Observation.
    std::size_t contentQueryCount() const;   // since reset
    std::size_t streamCount() const;         // made since reset
    std::size_t runningStreamCount() const;
    // The filter and configuration of the stream made last, if any since reset.
    std::optional<screen::ContentFilter> lastFilter() const;
    std::optional<screen::StreamConfiguration> lastConfiguration() const;
    // Flags of the last content query.
    std::optional<std::pair<bool, bool>> lastContentQueryFlags() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    const std::function<bool()> accessAllowed_;
};

// The one simulated screen of the process; SimMachine::reset() resets it too.
SimScreen& simScreen();

}  // namespace audrel::platform::sim
