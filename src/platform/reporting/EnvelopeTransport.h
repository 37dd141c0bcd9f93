#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/reporting/Envelope.h"
#include "platform/reporting/ReportingDsn.h"

namespace audrel::platform {

struct TransportSettings {
    std::size_t capacity = 100;  // envelopes waiting; the oldest goes when a new one finds the queue full
    int attempts = 4;            // per envelope, the first send included
    std::chrono::milliseconds firstBackoff{1000};  // doubled after every further failure
    std::chrono::milliseconds longestWait{60000};  // caps the back-off and a server's Retry-After
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds requestTimeout{15000};
};

struct TransportCounts {
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;  // pushed out of a full queue, refused for good, out of attempts, or abandoned
    std::uint64_t retried = 0;  // put back for another try after a failed send
};

// Posts envelopes to the DSN's envelope endpoint from one background thread of its own. `send` only takes a
// short lock around the queue, so capture threads may call it; the network is only ever waited on by the
// transport's thread. A send that fails by connection (refused, reset, timed out), with a 5xx or with a 429
// is tried again after a back-off (a 429's Retry-After when longer); any other answer ends the envelope.
class EnvelopeTransport {
  public:
    explicit EnvelopeTransport(ReportingDsn dsn, TransportSettings settings = {});
    // Abandons what is still queued (`close` with no time to drain).
    ~EnvelopeTransport();
    EnvelopeTransport(const EnvelopeTransport&) = delete;
    EnvelopeTransport& operator=(const EnvelopeTransport&) = delete;

    // Queues one event; its envelope is encoded on the transport's thread. Does nothing once closed.
    void send(CapturedEvent event);

    // Lets the queue drain for at most `drainBudget` (no more back-offs: a failed envelope is dropped),
    // then cuts any transfer short and stops the thread, waiting at most `stopBudget` for it. True when the
    // thread stopped; otherwise it is left to finish on its own, touching nothing but its own state.
    bool close(std::chrono::milliseconds drainBudget, std::chrono::milliseconds stopBudget);

    TransportCounts counts() const;
    // Waits until `envelopes` envelopes have been delivered or dropped in all; false when `timeout` passes.
    bool waitUntilSettled(std::uint64_t envelopes, std::chrono::milliseconds timeout) const;
    // Waits until `done` holds for the counts; false when `timeout` passes.
    bool waitUntil(const std::function<bool(const TransportCounts&)>& done, std::chrono::milliseconds timeout) const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::mutex closeMutex_;
    std::thread thread_;
};

// Makes libcurl ready for use from several threads; first call only.
void prepareHttpClient();

}  // namespace audrel::platform
