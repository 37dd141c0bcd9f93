#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "logging/NuvraLogger.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/RepeatingTimer.h"

namespace audrel {

// Logs, every two seconds while running, the first samples and the length of the latest block each
// channel delivered to the host, so that a log shows at a glance whether both channels carry sound.
// All operations may be called from any thread.
class AudioLogger : public std::enable_shared_from_this<AudioLogger> {
public:
    static constexpr std::chrono::milliseconds kLogInterval{2000};

    // The process-wide instance: ticks on the main queue, lines go to NuvraLogger::shared(). Never
    // destroyed, so no capture thread can outlive it.
    static const std::shared_ptr<AudioLogger>& shared();

    // An instance of its own (tests): ticks every `interval` on `queue`, lines go to `logger`, which
    // must outlive it and is called with the data lock held.
    static std::shared_ptr<AudioLogger> make(std::chrono::milliseconds interval, platform::DispatchQueue& queue,
                                             NuvraLogger& logger);

    AudioLogger(const AudioLogger&) = delete;
    AudioLogger& operator=(const AudioLogger&) = delete;

    // (Re)starts the period: the next line comes one interval after the latest start.
    void startAudioLogging();
    // Stops the timer; a stop without a running timer does nothing. Recorded blocks are kept.
    void stopAudioLogging();
    // Keep the latest block of each channel for the next line; no formatting on the capture thread.
    void updateMicrophoneData(std::span<const float> block);
    void updateSystemAudioData(std::span<const float> block);

private:
    AudioLogger(std::chrono::milliseconds interval, platform::DispatchQueue& queue, NuvraLogger& logger);

    void resetLastData();
    void logCombinedAudioData();

    const std::chrono::milliseconds interval_;
    platform::DispatchQueue& queue_;
    NuvraLogger& logger_;

    // Start and stop come from different threads; this orders them. Not held during a tick.
    std::mutex timerMutex_;
    std::unique_ptr<platform::RepeatingTimer> audioLogTimer_;

    // Held for the whole tick, so a block recorded meanwhile shows in the next line.
    std::mutex lock_;
    std::vector<float> lastMicrophoneData_;
    std::vector<float> lastSystemAudioData_;
};

}  // namespace audrel
