#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/media/StreamDescription.h"

struct pa_stream;

namespace audrel::platform::pulse {

// Why a record stream ended without being asked to.
struct PulseStreamFailure {
    enum class Reason {
        noServer,       // no server answered, or it went away
        deviceMissing,  // the source does not exist, or it was removed while recording
        other,          // anything else the server refused
    };
    Reason reason;
    int code;  // the client library's error number
    std::string text;
};

// What ended a recording of `sourceName`, in words for the owner's error report.
std::string describeFailure(const PulseStreamFailure& failure, const std::string& sourceName);

// Records one named source as interleaved frames of the format asked for (32-bit float by default). The handlers run on the server thread
// with the loop locked: they must only hand over and return (no waiting, no calls into the connection).
// Data arrives in server order. The frames are the server's memory, valid only during the call: a handler
// copies what it keeps.
class PulseRecordStream {
public:
    struct Handlers {
        std::function<void(std::span<const std::byte> frames, std::uint32_t frameCount)> data;
        std::function<void(const PulseStreamFailure&)> failed;  // after a successful start
    };
    struct Format {
        media::SampleType sampleType = media::SampleType::float32;  // 64-bit float is not offered
        std::uint32_t sampleRate = 48000;
        std::uint32_t channels = 1;
        std::chrono::microseconds fragment{10'000};
        // What the recorded frames are: interleaved 32-bit float at this rate and channel count.
        media::StreamDescription description() const {
            media::StreamDescription d;
            d.sampleType = media::SampleType::float32;
            d.sampleRate = sampleRate;
            d.channelCount = channels;
            d.interleaved = true;
            return d;
        }
    };

    explicit PulseRecordStream(Handlers handlers);
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Connects to `sourceName` and waits (bounded) until the stream records or fails. Not on the server
    // thread. A stream that is already recording is stopped first.
    std::optional<PulseStreamFailure> start(const std::string& sourceName, const Format& format);
    // Ends recording; after it returns no handler runs any more. Takes the loop lock only briefly.
    void stop();
    bool isRecording() const;
    // The server's idea of the stream's latency, when it has one.
    std::optional<std::chrono::microseconds> latency() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace audrel::platform::pulse
