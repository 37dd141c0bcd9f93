#include "bridge/BridgeWriter.h"

#include <utility>

namespace audrel {

BridgeWriter::BridgeWriter(BridgeWriterType type)
    : type_(type), targets_(std::make_shared<const Targets>(Targets{{}, AudioLogger::shared()})) {}

template <class Change>
void BridgeWriter::update(Change change) {
    // Concurrent setters retry on a lost race, so neither's change is lost.
    auto current = targets_.load(std::memory_order_acquire);
    for (;;) {
        auto next = std::make_shared<Targets>(*current);
        change(*next);
        if (targets_.compare_exchange_weak(current, std::shared_ptr<const Targets>(std::move(next)),
                                           std::memory_order_acq_rel, std::memory_order_acquire))
            return;
    }
}

std::shared_ptr<MacSonvarDelegate> BridgeWriter::delegate() const { return targets()->delegate.lock(); }

void BridgeWriter::setDelegate(std::weak_ptr<MacSonvarDelegate> delegate) {
    update([&](Targets& t) { t.delegate = delegate; });
}

std::shared_ptr<AudioLogger> BridgeWriter::logger() const { return targets()->logger; }

void BridgeWriter::setLogger(std::shared_ptr<AudioLogger> logger) {
    update([&](Targets& t) { t.logger = logger; });
}

void BridgeWriter::stream(std::span<const float> block) {
    if (type_ != BridgeWriterType::microphone && type_ != BridgeWriterType::systemAudio) return;
    auto current = targets();
    std::shared_ptr<MacSonvarDelegate> host;
    // A delegate replaced and released between the load and the lock is not the end: its successor was
    // installed before, so the block goes to the successor. Dropped only when the installed one is gone.
    while (!(host = current->delegate.lock())) {
        auto latest = targets();
        if (latest == current) return;
        current = std::move(latest);
    }
    if (type_ == BridgeWriterType::microphone) {
        host->sonvarWithDidReceiveMicrophoneData(block);
        if (current->logger) current->logger->updateMicrophoneData(block);
    } else {
        host->sonvarWithDidReceiveSystemAudioData(block);
        if (current->logger) current->logger->updateSystemAudioData(block);
    }
}

void BridgeWriter::sendMessage(const std::string& message) {
    if (type_ != BridgeWriterType::devices && type_ != BridgeWriterType::status) return;
    const auto host = delegate();
    if (!host) return;
    if (type_ == BridgeWriterType::devices) {
        host->sonvarDidReceiveMessageWithMessage(message);
    } else {
        host->sonvarDidReceiveStatusMessageWithMessage(message);
    }
}

void BridgeWriter::sendEvent(const std::string& message, const std::string& level, const std::string& process) {
    if (type_ != BridgeWriterType::event) return;
    const auto host = delegate();
    if (!host) return;
    host->sonvarDidReceiveEventWithMessage(message, level, process);
}

}  // namespace audrel
