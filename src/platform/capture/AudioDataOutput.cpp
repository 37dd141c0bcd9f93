/*
 * Holds an output's settings and its delegate's handler and queue under one mutex, and hands
 * buffers to that delegate. Each deliver copies the handler and queue under the lock, then queues
 * the call outside it, so changing the delegate never waits on a running handler, and an already
 * queued call keeps the handler it captured. The reusable path returns the delivery to the backend
 * through its release callback, either at once or after the handler has run on the queue.
 */
#include "platform/capture/AudioDataOutput.h"

namespace audrel::platform::capture {

void AudioDataOutput::setAudioSettings(AudioSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

AudioSettings AudioDataOutput::audioSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void AudioDataOutput::setSampleBufferDelegate(SampleBufferHandler handler, std::shared_ptr<DispatchQueue> queue) {
    // Wrapped outside the lock; an empty function becomes null so that later deliveries are
    // dropped.
    auto shared = handler ? std::make_shared<const SampleBufferHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    handler_ = std::move(shared);
    queue_ = std::move(queue);
}

void AudioDataOutput::deliver(std::shared_ptr<const media::SampleBuffer> buffer) const {
    std::shared_ptr<const SampleBufferHandler> handler;
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
        queue = queue_;
    }
    if (!handler || !queue || !buffer) return;
    queue->async([handler = std::move(handler), buffer = std::move(buffer)] { (*handler)(*buffer); });
}

void AudioDataOutput::deliver(ReusableDelivery& delivery) const {
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        delivery.handler = handler_;
        queue = queue_;
    }
    if (!delivery.handler || !queue) {
        // Cleared before release so a delivery held by the backend keeps no old delegate alive.
        delivery.handler = nullptr;
        delivery.release(delivery);
        return;
    }
    // One pointer: the queue keeps it in place.
    queue->async([item = &delivery] {
        (*item->handler)(item->buffer);
        // Cleared before release, since once released the backend may refill and queue the same
        // delivery again.
        item->handler = nullptr;
        item->release(*item);
    });
}

// Example: a double 44100.9 gives 44100 by truncation; a bool or string value gives fallback, as
// does a missing key.
std::int64_t integerSetting(const AudioSettings& settings, std::string_view key, std::int64_t fallback) {
    auto it = settings.find(key);
    if (it == settings.end()) return fallback;
    if (auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
    if (auto* v = std::get_if<std::uint32_t>(&it->second)) return *v;
    if (auto* v = std::get_if<double>(&it->second)) return static_cast<std::int64_t>(*v);
    return fallback;
}

}  // namespace audrel::platform::capture
