#include "bridge/BridgeWriter.h"

#include <utility>

namespace audrel {

BridgeWriter::BridgeWriter(BridgeWriterType type)
    : type_(type), targets_(std::make_shared<const Targets>(Targets{{}, AudioLogger::shared()})) {}

template <class Change>
void BridgeWriter::update(Change change) {
    std::lock_guard guard(mutex_);
    auto next = std::make_shared<Targets>(*targets_);
    change(*next);
    targets_ = std::move(next);
}

std::shared_ptr<const BridgeWriter::Targets> BridgeWriter::targets() const {
    std::lock_guard guard(mutex_);
    return targets_;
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
    std::shared_ptr<const Targets> current;
    std::shared_ptr<MacSonvarDelegate> host;
    {
        // The delegate is locked under the same lock that replaces it: a delegate replaced and released
        // meanwhile cannot make this block miss its successor.
        std::lock_guard guard(mutex_);
        current = targets_;
        host = current->delegate.lock();
    }
    if (!host) return;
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
