#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/screen/ScreenCapture.h"

namespace audrel::platform::screen {

// For backends: a stream's outputs and the delivery rules of the contract. Samples are handed over one
// at a time, in order, on the outputs' queues; closing drops what is queued and waits for a running
// delivery (unless called from inside it). Thread-safe; deliver() never blocks.
class StreamOutputs {
public:
    explicit StreamOutputs(Stream& stream);
    ~StreamOutputs();  // closes
    StreamOutputs(const StreamOutputs&) = delete;
    StreamOutputs& operator=(const StreamOutputs&) = delete;

    std::optional<PlatformError> add(std::shared_ptr<StreamOutput> output, StreamOutputType type, DispatchQueue& queue);
    bool has(StreamOutputType type) const;

    // Deliveries are accepted between open() and close().
    void open();
    void close();
    // Queues `sample` for the output of `type`; false when closed or there is no such output.
    bool deliver(StreamOutputType type, std::shared_ptr<const media::SampleBuffer> sample);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace audrel::platform::screen
