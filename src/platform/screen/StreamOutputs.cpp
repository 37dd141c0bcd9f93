/*
 * Keeps one output per stream output type and hands samples to them in the order they arrive.
 * deliver() appends to a shared item queue under the mutex and, unless a drain is already queued
 * or running, schedules drain() on that output's dispatch queue. drain() pops items one at a time
 * and calls the output with the mutex released. When the front item belongs to an output on
 * another queue, drain() moves the chain to that queue, so at most one chain runs at a time.
 * close() clears the queue and waits until no delivery is running, using deliveringOn to recognise
 * a call made from inside a delivery. The state is held by shared_ptr, so queued drain tasks keep
 * it alive after the owner is gone.
 */
#include "platform/screen/StreamOutputs.h"

#include <utility>

namespace audrel::platform::screen {

namespace {

// Maps each type to its index in State::outputs. The nullopt fallback covers values outside the
// two enumerators, and every caller rejects such values before indexing.
std::optional<std::size_t> slotOf(StreamOutputType type) {
    switch (type) {
        case StreamOutputType::screen: return 0;
        case StreamOutputType::audio: return 1;
    }
    return std::nullopt;
}

}  // namespace

struct StreamOutputs::State : std::enable_shared_from_this<State> {
    struct Registration {
        std::weak_ptr<StreamOutput> output;
        // A non-null queue marks the slot as taken: add() refuses a second registration and has()
        // reports true, whatever the weak output has become.
        DispatchQueue* queue = nullptr;
    };
    struct Item {
        StreamOutputType type;
        std::shared_ptr<const media::SampleBuffer> sample;
    };

    explicit State(Stream& s) : stream(s) {}

    Stream& stream;
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::array<Registration, 2> outputs;
    std::deque<Item> items;
    bool open = false;
    bool draining = false;  // a drain is queued or running
    // Set while an output call is running and holds that thread's id, so close() can wait for the
    // delivery but skip the wait when called from inside it.
    std::optional<std::thread::id> deliveringOn;

    // Runs on `queue`: hands over queued samples until none is left. A sample whose output has another
    // queue continues the chain there, so each output is called on its own queue.
    void drain(DispatchQueue* queue) {
        std::unique_lock lock(mutex);
        while (open && !items.empty()) {
            // Dereferencing the slot is valid because deliver() only queues types with a
            // registered queue, and nothing here clears a registration.
            const auto& reg = outputs[*slotOf(items.front().type)];
            // Example: a screen item and then an audio item are queued, each with its own queue.
            // The drain on the screen queue delivers the screen item, finds audio's queue differs,
            // schedules the chain there and returns. It leaves draining true, so deliver() starts
            // no second chain.
            if (reg.queue != queue) {
                reg.queue->async([self = shared_from_this(), next = reg.queue] { self->drain(next); });
                return;
            }
            Item item = std::move(items.front());
            items.pop_front();
            // An output that has been destroyed simply loses its sample, and the loop moves on to
            // the next item.
            auto output = reg.output.lock();
            if (!output) continue;
            deliveringOn = std::this_thread::get_id();
            // Unlocked while the output runs, so the output can call deliver() or close() on the
            // same object without deadlocking on the mutex.
            lock.unlock();
            output->didOutputSampleBuffer(stream, *item.sample, item.type);
            lock.lock();
            deliveringOn.reset();
            // Wakes a close() that may be waiting for this delivery to end.
            idle.notify_all();
        }
        // Reached when the stream is closed or no items are left. Clearing the flag lets the next
        // deliver() schedule a fresh chain.
        draining = false;
    }
};

StreamOutputs::StreamOutputs(Stream& stream) : state_(std::make_shared<State>(stream)) {}

// Closing here means destruction waits for a delivery running on another thread.
StreamOutputs::~StreamOutputs() { close(); }

std::optional<PlatformError> StreamOutputs::add(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                                DispatchQueue& queue) {
    const auto slot = slotOf(type);
    if (!output || !slot) return makeStreamError(streamErrorCode::invalidParameter, "The stream output is not valid.");
    std::lock_guard lock(state_->mutex);
    auto& reg = state_->outputs[*slot];
    if (reg.queue != nullptr)
        return makeStreamError(streamErrorCode::invalidParameter, "The stream already has an output of this type.");
    reg.output = std::move(output);
    reg.queue = &queue;
    return std::nullopt;
}

bool StreamOutputs::has(StreamOutputType type) const {
    const auto slot = slotOf(type);
    std::lock_guard lock(state_->mutex);
    return slot && state_->outputs[*slot].queue != nullptr;
}

void StreamOutputs::open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
}

void StreamOutputs::close() {
    std::unique_lock lock(state_->mutex);
    state_->open = false;
    state_->items.clear();
    // A delivery that closes its own stream cannot wait for itself.
    state_->idle.wait(lock, [&] {
        return !state_->deliveringOn || *state_->deliveringOn == std::this_thread::get_id();
    });
}

bool StreamOutputs::deliver(StreamOutputType type, std::shared_ptr<const media::SampleBuffer> sample) {
    const auto slot = slotOf(type);
    if (!slot || !sample) return false;
    DispatchQueue* queue = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        const auto& reg = state_->outputs[*slot];
        if (!state_->open || reg.queue == nullptr) return false;
        state_->items.push_back({type, std::move(sample)});
        // A chain is already scheduled or running, and it loops until items is empty, so it will
        // reach this item without a new task.
        if (state_->draining) return true;
        state_->draining = true;
        queue = reg.queue;
    }
    // Scheduled after the lock is released. The lambda holds its own reference to the state, so
    // the drain can run after this object is destroyed.
    queue->async([state = state_, queue] { state->drain(queue); });
    return true;
}

}  // namespace audrel::platform::screen
