/*
 * Logs a periodic summary of the newest microphone and system-audio blocks. The update methods
 * store a copy of each source's latest block under lock_. A repeating timer on the given queue,
 * started and stopped under timerMutex_, logs the first three samples and the size of each block
 * and then clears both. The timer callback holds only a weak reference, so ticks after the logger
 * is destroyed do nothing.
 */
#include "bridge/AudioLogger.h"

#include <algorithm>

#include "audio_processing/FloatText.h"
#include "logging/NuvraLogger.h"

namespace audrel {

namespace {

constexpr std::size_t kSamplesShown = 3;

std::string listOfFirstSamples(const std::vector<float>& block) {
    std::string text = "[";
    const auto shown = std::min(block.size(), kSamplesShown);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) text += ", ";
        text += floatText(block[i]);
    }
    return text + "]";
}

}  // namespace

// Heap-allocated and never freed; built on first call with the main queue and the shared logger.
const std::shared_ptr<AudioLogger>& AudioLogger::shared() {
    static const auto* instance =
        new std::shared_ptr<AudioLogger>(make(kLogInterval, platform::DispatchQueue::main(), NuvraLogger::shared()));
    return *instance;
}

std::shared_ptr<AudioLogger> AudioLogger::make(std::chrono::milliseconds interval, platform::DispatchQueue& queue,
                                               NuvraLogger& logger) {
    // The logger must be owned by a shared_ptr: the timer callback relies on weak_from_this, which
    // is empty otherwise.
    return std::shared_ptr<AudioLogger>(new AudioLogger(interval, queue, logger));
}

AudioLogger::AudioLogger(std::chrono::milliseconds interval, platform::DispatchQueue& queue, NuvraLogger& logger)
    : interval_(interval), queue_(queue), logger_(logger) {}

void AudioLogger::startAudioLogging() {
    // Starting again replaces any running timer, so repeated calls leave only one timer ticking.
    std::lock_guard guard(timerMutex_);
    audioLogTimer_.reset();  // destroying a timer stops it
    audioLogTimer_ = std::make_unique<platform::RepeatingTimer>(queue_, interval_, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->lock_);
        self->logCombinedAudioData();
    });
}

void AudioLogger::stopAudioLogging() {
    std::lock_guard guard(timerMutex_);
    audioLogTimer_.reset();
}

void AudioLogger::updateMicrophoneData(std::span<const float> block) {
    std::lock_guard lock(lock_);
    lastMicrophoneData_.assign(block.begin(), block.end());
}

void AudioLogger::updateSystemAudioData(std::span<const float> block) {
    std::lock_guard lock(lock_);
    lastSystemAudioData_.assign(block.begin(), block.end());
}

// Takes no lock itself; its only caller here runs with lock_ held.
void AudioLogger::resetLastData() {
    lastMicrophoneData_.clear();
    lastSystemAudioData_.clear();
}

// Expects lock_ held by the caller. A source that sent nothing since the last tick shows [] with 0
// samples.
void AudioLogger::logCombinedAudioData() {
    const std::string message = "Mic: " + listOfFirstSamples(lastMicrophoneData_) +
                                ", samples: " + std::to_string(lastMicrophoneData_.size()) +
                                "; System audio: " + listOfFirstSamples(lastSystemAudioData_) +
                                ", samples: " + std::to_string(lastSystemAudioData_.size()) + "\n";
    logger_.log(message, LogLevel::info, NuvraLog::NuvraProcess::audioProcessing);
    resetLastData();
}

}  // namespace audrel
