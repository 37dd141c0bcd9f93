/*
 * Delivers encoded events to the reporting service over HTTP from one background thread. send adds
 * events to a bounded queue in Shared, and run takes them one at a time, encodes each on its first
 * take, sends it through post and passes the outcome to settle, which counts it or puts it back at
 * the front with a deadline in retryAt. The queue, flags and counts are guarded by Shared::mutex,
 * and `changed` is notified after each change, waking the thread for new work and waking close and
 * waitUntil callers. close lets the queue drain for a while, then sets abandon and wakes a
 * transfer in progress through the multi handle.
 */
#include "platform/reporting/EnvelopeTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/reporting/Envelope.h"

namespace audrel::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// delivered and rejected end an envelope's life; only failed may lead to another try.
enum class Outcome { delivered, rejected, failed };

struct Attempt {
    Outcome outcome = Outcome::failed;
    milliseconds retryAfter{0};
};

// Filled by readHeader during one transfer through CURLOPT_HEADERDATA.
struct Answer {
    milliseconds retryAfter{0};
};

// The response body is not needed; returning the full size tells curl it was consumed, and any
// other count would abort the transfer.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// Only the delay-seconds form of Retry-After; an HTTP date falls back to our own back-off.
std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* answerPointer) {
    // Called once per header line, with its line ending; the name is matched without regard to
    // case, so "Retry-After: 30\r\n" gives 30 s (from_chars stops at '\r'), while a zero, negative
    // or non-numeric value leaves 0.
    const std::size_t length = size * count;
    std::string_view line(data, length);
    constexpr std::string_view kName = "retry-after:";
    if (line.size() > kName.size() &&
        std::equal(kName.begin(), kName.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        line.remove_prefix(kName.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        long seconds = 0;
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), seconds);
        // Clamped before the change to milliseconds, which would overflow; the back-off caps it further.
        constexpr long kLongest = std::numeric_limits<milliseconds::rep>::max() / 1000;
        if (error == std::errc() && end != line.data() && seconds > 0)
            static_cast<Answer*>(answerPointer)->retryAfter = std::chrono::seconds(std::min(seconds, kLongest));
    }
    return length;
}

// Errors that no later try can mend; everything else about the connection is worth another try.
bool permanent(CURLcode result) {
    // Timeouts, refused connections and the like fall outside this list and count as failed, so
    // they may be retried.
    return result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL ||
           result == CURLE_FAILED_INIT || result == CURLE_OUT_OF_MEMORY;
}

}  // namespace

// Held through shared_ptr by both the transport and its thread, so a detached thread keeps it
// alive on its own.
struct EnvelopeTransport::Shared {
    Shared(ReportingDsn dsn, TransportSettings settings)
        : url(dsn.envelopeUrl()),
          authHeader("X-Sentry-Auth: " + authenticationHeaderValue(dsn)),
          settings(settings) {}

    struct Pending {
        CapturedEvent event;
        // Kept across retries, so an envelope is encoded only once.
        std::string body;  // encoded when first taken off the queue
        int failures = 0;
    };

    const std::string url;
    const std::string authHeader;
    const TransportSettings settings;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Pending> queue;
    bool sending = false;   // one envelope is out of the queue, on its way
    bool closed = false;    // no more envelopes accepted
    bool draining = false;  // closing: no more back-off, a failed envelope is dropped
    bool stopped = false;   // the thread has finished with the queue
    // Atomic because post reads it without the mutex while a transfer runs.
    std::atomic<bool> abandon{false};
    // Applies to the queue's front; set only by settle when a failed envelope is put back.
    Clock::time_point retryAt{};
    TransportCounts counts;
    CURLM* multi = nullptr;  // set while the thread may be waiting inside it, to wake it

    void run();
    Attempt post(CURL* easy, CURLM* waiter, const std::string& body);
    void settle(Pending pending, const Attempt& attempt);
};

// curl_global_init runs once per process, before the first thread uses curl.
void prepareHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EnvelopeTransport::EnvelopeTransport(ReportingDsn dsn, TransportSettings settings)
    : shared_(std::make_shared<Shared>(std::move(dsn), settings)) {
    prepareHttpClient();
    thread_ = std::thread([shared = shared_] { shared->run(); });
}

EnvelopeTransport::~EnvelopeTransport() {
    // No drain time: envelopes still queued are dropped, and the thread gets up to one second to
    // stop.
    close(milliseconds(0), milliseconds(1000));
}

void EnvelopeTransport::send(CapturedEvent event) {
    auto& s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        // After close an event is discarded without being counted.
        if (s.closed) return;
        // A full queue loses its oldest envelope, counted as dropped: with capacity 2 holding A
        // and B, sending C leaves B and C.
        if (s.queue.size() >= s.settings.capacity) {
            s.queue.pop_front();
            ++s.counts.dropped;
        }
        s.queue.push_back({std::move(event), {}, 0});
    }
    s.changed.notify_all();
}

bool EnvelopeTransport::close(milliseconds drainBudget, milliseconds stopBudget) {
    // Concurrent closes, such as an explicit one and the destructor's, run one after the other;
    // the later one finds the thread already joined or detached.
    std::lock_guard closing(closeMutex_);
    auto& s = *shared_;
    bool stopped = false;
    {
        std::unique_lock lock(s.mutex);
        s.closed = true;
        s.draining = true;
        s.changed.notify_all();
        // Waits until nothing is queued or in flight, or the thread has already stopped; draining
        // makes run stop waiting out back-offs.
        s.changed.wait_for(lock, drainBudget, [&] { return s.stopped || (s.queue.empty() && !s.sending); });
        s.abandon = true;
        // curl_multi_wakeup ends the poll in post at once, so a transfer in flight is cut short
        // instead of running out its timeout.
        if (s.multi) curl_multi_wakeup(s.multi);
        s.changed.notify_all();
        stopped = s.changed.wait_for(lock, stopBudget, [&] { return s.stopped; });
    }
    if (thread_.joinable()) {
        // A thread that did not stop in time keeps its own reference to the shared state.
        if (stopped)
            thread_.join();
        else
            thread_.detach();
    }
    return stopped;
}

TransportCounts EnvelopeTransport::counts() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->counts;
}

bool EnvelopeTransport::waitUntilSettled(std::uint64_t envelopes, milliseconds timeout) const {
    // Counts are totals since start, so this is true once at least `envelopes` have ended either
    // way; retries do not count.
    return waitUntil([&](const TransportCounts& c) { return c.delivered + c.dropped >= envelopes; }, timeout);
}

bool EnvelopeTransport::waitUntil(const std::function<bool(const TransportCounts&)>& done,
                                  milliseconds timeout) const {
    auto& s = *shared_;
    std::unique_lock lock(s.mutex);
    // Works because each change of counts is followed by notify_all on `changed`.
    return s.changed.wait_for(lock, timeout, [&] { return done(s.counts); });
}

void EnvelopeTransport::Shared::run() {
    // The handles are set up once and reused for every envelope; if either fails to initialise,
    // each envelope is settled as failed without a try, since Attempt{} defaults to failed.
    CURL* easy = curl_easy_init();
    CURLM* waiter = curl_multi_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, authHeader.c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    if (easy) {
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(reportingClientName()).c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.requestTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, readHeader);
    }
    {
        std::lock_guard lock(mutex);
        // Published under the lock so that close can reach the multi handle to wake it.
        multi = waiter;
    }

    for (;;) {
        Pending pending;
        {
            std::unique_lock lock(mutex);
            // abandon ends everything; an empty queue waits, or ends the loop while draining; a
            // front whose retry is not yet due waits for retryAt, or is dropped while draining;
            // anything else is sent.
            for (;;) {
                if (abandon) break;
                if (queue.empty()) {
                    if (draining) break;
                    changed.wait(lock);
                } else if (Clock::now() < retryAt && (!draining || queue.front().failures > 0)) {
                    if (!draining) {
                        changed.wait_until(lock, retryAt);
                        continue;
                    }
                    // Closing leaves no time to wait: an envelope whose next try is not yet due is dropped,
                    // never sent early (the server asked for the pause).
                    queue.pop_front();
                    ++counts.dropped;
                    changed.notify_all();
                } else {
                    break;
                }
            }
            if (abandon || queue.empty()) break;
            pending = std::move(queue.front());
            queue.pop_front();
            // Marks the envelope as out of the queue so that close's drain wait also covers it;
            // settle clears it.
            sending = true;
        }
        if (pending.body.empty()) pending.body = encodeEnvelope(pending.event);
        const Attempt attempt = (easy && waiter) ? post(easy, waiter, pending.body) : Attempt{};
        settle(std::move(pending), attempt);
    }

    {
        std::lock_guard lock(mutex);
        multi = nullptr;
        // Whatever is still queued on exit is counted as dropped, so waitUntilSettled can count
        // it.
        counts.dropped += queue.size();
        queue.clear();
        stopped = true;
    }
    changed.notify_all();
    // The handles are freed only after multi is cleared under the lock, so close can no longer
    // wake a freed handle.
    if (waiter) curl_multi_cleanup(waiter);
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
}

// Drives one transfer through the multi handle so that `close` can cut it short at once.
Attempt EnvelopeTransport::Shared::post(CURL* easy, CURLM* waiter, const std::string& body) {
    // Local to this transfer; HEADERDATA points to it only while the transfer runs.
    Answer answer;
    // curl does not copy POSTFIELDS, so the body must outlive the transfer; the Pending in run
    // holds it.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
    if (curl_multi_add_handle(waiter, easy) != CURLM_OK) return {};

    std::optional<CURLcode> result;
    int running = 1;
    // Each round advances the transfer and polls for up to one second; abandon is checked every
    // round, and a wakeup from close ends the poll early.
    while (!abandon) {
        if (curl_multi_perform(waiter, &running) != CURLM_OK || running == 0) break;
        curl_multi_poll(waiter, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    // Only a finished transfer reports a CURLcode; if the loop ended on abandon, result stays
    // empty.
    while (CURLMsg* message = curl_multi_info_read(waiter, &left))
        if (message->msg == CURLMSG_DONE) result = message->data.result;
    curl_multi_remove_handle(waiter, easy);

    if (!result) return {};  // cut short
    if (*result != CURLE_OK) return {permanent(*result) ? Outcome::rejected : Outcome::failed, {}};
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return {Outcome::delivered, {}};
    // 429 and 5xx are retried with the server's delay; any other status, including 1xx, 3xx and
    // 4xx, is rejected.
    if (status == 429 || status >= 500) return {Outcome::failed, answer.retryAfter};
    return {Outcome::rejected, {}};
}

void EnvelopeTransport::Shared::settle(Pending pending, const Attempt& attempt) {
    {
        std::lock_guard lock(mutex);
        sending = false;
        switch (attempt.outcome) {
            case Outcome::delivered:
                ++counts.delivered;
                break;
            case Outcome::rejected:
                ++counts.dropped;
                break;
            case Outcome::failed: {
                ++pending.failures;
                // The envelope in hand is the oldest: a queue that filled up meanwhile pushes it out.
                if (pending.failures >= settings.attempts || draining || abandon ||
                    queue.size() >= settings.capacity) {
                    ++counts.dropped;
                    break;
                }
                // Doubles with each failure, the shift capped at 16: with firstBackoff 1 s,
                // failures 1, 2 and 3 wait 1, 2 and 4 s. A longer Retry-After wins, and
                // longestWait caps both: failures 2, Retry-After 10 s, longestWait 60 s gives 10
                // s.
                auto backoff = settings.firstBackoff * (1 << std::min(pending.failures - 1, 16));
                backoff = std::min(std::max(backoff, attempt.retryAfter), settings.longestWait);
                retryAt = Clock::now() + backoff;
                // Back at the front, ahead of newer envelopes; retryAt then holds the whole queue
                // until it is due.
                queue.push_front(std::move(pending));
                ++counts.retried;
                break;
            }
        }
    }
    changed.notify_all();
}

}  // namespace audrel::platform
