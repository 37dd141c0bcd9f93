#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/DispatchQueue.h"
#include "platform/media/SampleBuffer.h"

namespace audrel::platform::capture {

// Keys of the audio settings a client asks of an output.
inline constexpr std::string_view kSampleRateKey = "AVSampleRateKey";              // integer, Hz
inline constexpr std::string_view kNumberOfChannelsKey = "AVNumberOfChannelsKey";  // integer
inline constexpr std::string_view kFormatIDKey = "AVFormatIDKey";                  // uint32 ('lpcm')

using AudioSettingValue = std::variant<std::int64_t, std::uint32_t, double, bool, std::string>;
using AudioSettings = std::map<std::string, AudioSettingValue, std::less<>>;

// The output side of a session: hands every captured sample buffer to its delegate on the delegate's
// queue. Made by clients (std::make_shared); thread-safe.
class AudioDataOutput {
public:
    using SampleBufferHandler = std::function<void(const media::SampleBuffer&)>;

    void setAudioSettings(AudioSettings settings);
    AudioSettings audioSettings() const;

    // Later deliveries go to `handler` on `queue` (serial, so buffers arrive in capture order). A null
    // handler stops delivery. Deliveries already queued still go to the handler they were queued for.
    void setSampleBufferDelegate(SampleBufferHandler handler, std::shared_ptr<DispatchQueue> queue);

    // For backends: queues one buffer for the delegate; dropped when no delegate is set. Never blocks.
    void deliver(std::shared_ptr<const media::SampleBuffer> buffer) const;

    // A delivery that a backend reuses: its buffer and, while queued, the handler it goes to.
    struct ReusableDelivery {
        media::SampleBuffer buffer{std::nullopt, 0, {}};
        std::shared_ptr<const SampleBufferHandler> handler;  // set by deliver
        // Called once the delivery is done with, on whichever thread that is; the delivery is the
        // backend's again.
        void (*release)(ReusableDelivery&) = nullptr;
    };
    // The same for a reusable delivery, without allocating once the queue has grown: `delivery` comes back
    // through its release, at once when no delegate is set. Never blocks.
    void deliver(ReusableDelivery& delivery) const;

private:
    mutable std::mutex mutex_;
    AudioSettings settings_;
    std::shared_ptr<const SampleBufferHandler> handler_;
    std::shared_ptr<DispatchQueue> queue_;
};

// Reads an integer setting (integer, unsigned or double alternative); `fallback` when absent or not numeric.
std::int64_t integerSetting(const AudioSettings& settings, std::string_view key, std::int64_t fallback);

}  // namespace audrel::platform::capture
