#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace audrel::platform {

// Priorities of the global concurrent queues.
enum class QoS { utility, defaultPriority, userInitiated };

// A queue of work items. Serial queues run one item at a time, in order, on one thread of their own;
// the global queues run items concurrently on the shared executor. The main queue is a serial queue
// whose thread the library starts on first use, since no application services one for us here.
class DispatchQueue {
public:
    using Work = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~DispatchQueue() = default;

    // A new serial queue. Its thread starts with the first item and ends when the queue is destroyed,
    // after the items already due have run (items still waiting for their time are dropped).
    static std::shared_ptr<DispatchQueue> makeSerial(std::string label, QoS qos = QoS::defaultPriority);
    static DispatchQueue& main();
    static DispatchQueue& global(QoS qos = QoS::defaultPriority);

    virtual void async(Work work) = 0;
    virtual void asyncAfter(Duration delay, Work work) = 0;
    // Runs `work` and waits for it; runs it inline when called from this queue (no self-deadlock).
    void sync(const Work& work);

    const std::string& label() const { return label_; }
    QoS qos() const { return qos_; }
    // True on a thread that is running an item of this queue.
    bool isCurrent() const;
    // The queue whose item the calling thread is running, or null.
    static const DispatchQueue* current();

protected:
    DispatchQueue(std::string label, QoS qos) : label_(std::move(label)), qos_(qos) {}

private:
    std::string label_;
    QoS qos_;
};

}  // namespace audrel::platform
