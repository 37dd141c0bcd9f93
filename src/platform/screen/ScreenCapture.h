#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/PlatformError.h"
#include "platform/core/DispatchQueue.h"
#include "platform/media/SampleBuffer.h"

namespace audrel::platform::screen {

// Domain of the errors the screen-capture layer makes, and the codes callers tell apart.
inline constexpr std::string_view kStreamErrorDomain = "audrel.screencapture.stream";
namespace streamErrorCode {
inline constexpr std::int64_t userDeclined = -3801;               // the user did not allow screen capture
inline constexpr std::int64_t failedToStart = -3802;              // the stream could not start capturing
inline constexpr std::int64_t attemptToStartStreamState = -3807;  // start on a stream that is started
inline constexpr std::int64_t attemptToStopStreamState = -3808;   // stop on a stream that is not started
inline constexpr std::int64_t internalError = -3811;
inline constexpr std::int64_t invalidParameter = -3812;           // e.g. a second output of one type
inline constexpr std::int64_t noCaptureSource = -3815;            // what the stream recorded went away
}  // namespace streamErrorCode

inline PlatformError makeStreamError(std::int64_t code, std::string description) {
    return PlatformError(std::string(kStreamErrorDomain), code, std::move(description));
}

struct Display {
    std::uint32_t displayID = 0;
    std::int64_t width = 0;  // pixels; 0 when the backend does not know
    std::int64_t height = 0;
    bool operator==(const Display&) const = default;
};

struct RunningApplication {
    std::string bundleIdentifier;  // may be empty
    std::string applicationName;
    std::int32_t processID = 0;
    bool operator==(const RunningApplication&) const = default;
};

// What can be captured at the moment of the query. Immutable once handed out.
struct ShareableContent {
    std::vector<Display> displays;                  // in the system's order
    std::vector<RunningApplication> applications;  // in the system's order
};

// What a stream captures: one whole display, less the windows of the listed applications.
struct ContentFilter {
    Display display;
    std::vector<RunningApplication> excludedApplications;
};

// A media time: value / timescale seconds. A timescale of 0 means "no time" (no limit).
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool operator==(const MediaTime&) const = default;
};

// Stream settings. The initial values are the platform's defaults.
struct StreamConfiguration {
    std::int64_t width = 1920;
    std::int64_t height = 1080;
    MediaTime minimumFrameInterval;  // no limit: as often as the display changes
    bool capturesAudio = false;
    std::int64_t sampleRate = 48000;
    std::int64_t channelCount = 2;
    bool operator==(const StreamConfiguration&) const = default;
};

enum class StreamOutputType : std::int64_t { screen = 0, audio = 1 };

class Stream;

// Receives the samples of a stream. A screen sample is a SampleBuffer without a format description
// holding one frame of width x height x 4 bytes (BGRA); an audio sample is linear PCM in the stream's
// configured rate and channel count (the sample type is the backend's; 32-bit float is preferred).
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void didOutputSampleBuffer(Stream& stream, const media::SampleBuffer& sampleBuffer, StreamOutputType type) = 0;
};

// Told about a stream's life. Every operation is optional.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    // The stream stopped on its own (what it recorded went away, the server was lost).
    virtual void didStopWithError(Stream& /*stream*/, const PlatformError& /*error*/) {}
};

using Completion = std::function<void(std::optional<PlatformError> error)>;
using ShareableContentCompletion =
    std::function<void(std::shared_ptr<const ShareableContent> content, std::optional<PlatformError> error)>;

// ---------------------------------------------------------------------------------------------------
// Contract for a backend author.
//
// Completions. Every completion handed to the layer is called exactly once, never inside the call
// that took it, on a thread of the backend's choosing (never under its locks, never on the caller's
// queue). An error is a PlatformError; the layer's own errors carry kStreamErrorDomain and a code of
// streamErrorCode.
//
// Shareable content. getShareableContent() completes with a snapshot or with an error; when the user
// has not allowed screen capture the error is streamErrorCode::userDeclined. A snapshot may be absent
// without an error (the platform had nothing to give); callers must survive that. Both flags are
// passed on to the platform (leave desktop windows out; list on-screen windows only); this layer
// lists no windows, so they change nothing here.
//
// Streams. makeStream() never fails. The stream keeps the filter and configuration it was made with,
// holds its delegate weakly and never keeps its outputs alive. addStreamOutput() registers one output
// per type (a second of the same type, or a null output, is refused with invalidParameter); a refusal
// returns the error and registers nothing. Outputs are never removed.
//
// Delivery. Between a startCapture() call that does not fail and the completion of stopCapture(), the
// stream hands its samples to the output of their type by queueing work on the queue given with that
// output (the queue must outlive the stream). Samples of one stream reach their outputs one at a time,
// in capture order, even on a concurrent queue: a call starts only after the previous one returned.
// Delivery may begin before the start completion runs. Audio is delivered only when the configuration
// captures audio. A delivery must not block the backend's capture thread on the output.
//
// Start and stop. startCapture() on a started stream completes with attemptToStartStreamState;
// stopCapture() on a stream that is not started with attemptToStopStreamState. A failed start leaves
// the stream stopped. When stopCapture() completes without an error no delivery is running any more
// and none starts later (samples still queued are dropped); a failed stop leaves the stream started.
// Destroying a stream ends its capture without calling its delegate. When a started stream stops on
// its own it stops delivering, then calls the delegate's didStopWithError().
// ---------------------------------------------------------------------------------------------------
class Stream {
public:
    virtual ~Stream() = default;

    virtual const ContentFilter& filter() const = 0;
    virtual const StreamConfiguration& configuration() const = 0;

    virtual std::optional<PlatformError> addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                                         DispatchQueue& sampleHandlerQueue) = 0;
    virtual void startCapture(Completion completion) = 0;
    virtual void stopCapture(Completion completion) = 0;
};

class ScreenCaptureSystem {
public:
    virtual ~ScreenCaptureSystem() = default;

    virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                     ShareableContentCompletion completion) = 0;
    virtual std::shared_ptr<Stream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                               std::weak_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace audrel::platform::screen
