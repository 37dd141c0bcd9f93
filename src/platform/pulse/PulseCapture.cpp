/*
 * Builds the capture layer on the audio server connection. Capture devices are the non-monitor
 * sources in the connection's published state, and each server name maps to one long-lived
 * PulseCaptureDevice stored in Shared's map. A session keeps its inputs and outputs under a mutex.
 * startRunning takes the first input's source and the first output's settings and opens one
 * PulseRecordStream. That stream's handlers run on the server thread: they copy each fragment to
 * every output through pooled deliveries, or report a failure. Every notification is sent on the
 * main queue, and those raised on the server thread first pass through the connection's event
 * queue so they stay in order with device events.
 */
#include "platform/pulse/PulseCapture.h"

#include <algorithm>
#include <atomic>

#include "platform/core/Executor.h"
#include "platform/core/RecyclingPool.h"
#include "platform/media/SampleBuffer.h"
#include "platform/pulse/PulseRecordStream.h"

namespace audrel::platform::pulse {

using capture::CaptureNotification;
using capture::NotificationKind;

namespace {

// Blocks flow with low latency: a 512-frame block is 10.7 ms at 48 kHz.
constexpr std::chrono::microseconds kFragment{10'000};

// A linear scan that skips monitors, so a monitor's name never resolves to a capture device. The
// returned pointer is valid only while the caller holds `state`.
const PulseDevice* findInput(const PulseServerState& state, std::string_view name) {
    for (const auto& source : state.sources)
        if (!source.isMonitor && source.name == name) return &source;
    return nullptr;
}

}  // namespace

// Shared by the system, its event subscription and every session it made; each session holds a
// shared_ptr to it.
struct PulseCaptureSystem::Shared {
    explicit Shared(PulseConnection& c) : connection(c) {}
    PulseConnection& connection;
    PassthroughSubject<CaptureNotification> notifications;
    mutable std::mutex mutex;
    // Entries are never erased, so a name that disappears and comes back yields the same device
    // object as before.
    mutable std::map<std::string, std::shared_ptr<PulseCaptureDevice>> devices;  // by server name, kept

    void post(CaptureNotification notification) {
        // The subject lives as long as the backend, which lives as long as the process.
        DispatchQueue::main().async([this, n = std::move(notification)] { notifications.send(n); });
    }
    // From the server thread: through the connection's queue, so it keeps its place among device events.
    void postInServerOrder(CaptureNotification notification) {
        // Two hops: the event queue keeps server order, then post moves the send to the main
        // queue. The lambda is mutable so the notification can be moved out.
        connection.eventQueue().async([this, n = std::move(notification)]() mutable { post(std::move(n)); });
    }
    // The one device object of a server name; `description` refreshes its name when the device is present.
    std::shared_ptr<PulseCaptureDevice> device(const std::string& name, const std::string* description);
};

// Its unique ID is the server name. Configuration locks are only counted, and taking one requires
// the source to be present at that moment.
class PulseCaptureDevice final : public capture::CaptureDevice {
public:
    PulseCaptureDevice(PulseConnection& connection, std::string name, std::string description)
        : connection_(connection), name_(std::move(name)), description_(std::move(description)) {}

    std::string uniqueID() const override { return name_; }
    std::string localizedName() const override {
        std::lock_guard lock(mutex_);
        return description_;
    }
    void noteDescription(std::string description) {
        std::lock_guard lock(mutex_);
        description_ = std::move(description);
    }
    bool hasMediaType(capture::MediaType type) const override { return type == capture::MediaType::audio; }

    void lockForConfiguration() override {
        // Checks presence against the current published state, which may wait for a connection
        // when called off the server thread.
        if (!findInput(*connection_.state(), name_))
            throw capture::makeError(capture::errorCode::deviceNotConnected, "The device is not connected.");
        std::lock_guard lock(mutex_);
        ++locks_;
    }
    void unlockForConfiguration() override {
        std::lock_guard lock(mutex_);
        // An unlock without a matching lock is ignored, so the count never goes below zero.
        if (locks_ > 0) --locks_;
    }

private:
    PulseConnection& connection_;
    const std::string name_;
    mutable std::mutex mutex_;
    std::string description_;  // as last seen, so that a device that went away still answers
    int locks_ = 0;
};

std::shared_ptr<PulseCaptureDevice> PulseCaptureSystem::Shared::device(const std::string& name,
                                                                        const std::string* description) {
    std::shared_ptr<PulseCaptureDevice> found;
    {
        std::lock_guard lock(mutex);
        // operator[] inserts an empty slot on first sight, which is then filled. A first call
        // without a description names the device after its server name.
        auto& slot = devices[name];
        if (!slot) slot = std::make_shared<PulseCaptureDevice>(connection, name, description ? *description : name);
        found = slot;
    }
    // Done outside the map lock, so the map's mutex and a device's mutex are never held together.
    if (description) found->noteDescription(*description);
    return found;
}

namespace {

class PulseSession final : public capture::CaptureSession, public std::enable_shared_from_this<PulseSession> {
public:
    explicit PulseSession(std::shared_ptr<PulseCaptureSystem::Shared> shared) : shared_(std::move(shared)) {}

    std::vector<std::shared_ptr<capture::DeviceInput>> inputs() const override {
        std::lock_guard lock(mutex_);
        return inputs_;
    }
    std::vector<std::shared_ptr<capture::AudioDataOutput>> outputs() const override {
        std::lock_guard lock(mutex_);
        return outputs_;
    }
    bool canAddInput(const capture::DeviceInput& input) const override {
        std::lock_guard lock(mutex_);
        // Identity is by address only: the same input object cannot be added twice, but any other
        // input can.
        return !contains(inputs_, &input);
    }
    void addInput(std::shared_ptr<capture::DeviceInput> input) override {
        if (!input) return;
        std::lock_guard lock(mutex_);
        if (!contains(inputs_, input.get())) inputs_.push_back(std::move(input));
    }
    void removeInput(const capture::DeviceInput& input) override {
        std::lock_guard lock(mutex_);
        std::erase_if(inputs_, [&](const auto& i) { return i.get() == &input; });
    }
    bool canAddOutput(const capture::AudioDataOutput& output) const override {
        std::lock_guard lock(mutex_);
        return !contains(outputs_, &output);
    }
    void addOutput(std::shared_ptr<capture::AudioDataOutput> output) override {
        if (!output) return;
        std::lock_guard lock(mutex_);
        if (!contains(outputs_, output.get())) outputs_.push_back(std::move(output));
    }
    void removeOutput(const capture::AudioDataOutput& output) override {
        std::lock_guard lock(mutex_);
        std::erase_if(outputs_, [&](const auto& o) { return o.get() == &output; });
    }

    // Only the first input and the first output are used. With no output, the settings are empty
    // and the defaults below give 48000 Hz and one channel.
    void startRunning() override {
        std::lock_guard run(runMutex_);
        if (running_.load()) return;
        std::string source;
        capture::AudioSettings settings;
        {
            std::lock_guard lock(mutex_);
            if (!inputs_.empty() && inputs_.front()->device()) source = inputs_.front()->device()->uniqueID();
            if (!outputs_.empty()) settings = outputs_.front()->audioSettings();
        }
        if (source.empty()) {
            postError(capture::errorCode::unknown, "The session has no input device.");
            return;
        }
        PulseRecordStream::Format format;
        format.sampleRate = static_cast<std::uint32_t>(capture::integerSetting(settings, capture::kSampleRateKey, 48000));
        format.channels = static_cast<std::uint32_t>(capture::integerSetting(settings, capture::kNumberOfChannelsKey, 1));
        format.fragment = kFragment;
        const media::StreamDescription description = format.description();

        // Each start gets a fresh ID, and stopRunning bumps it. A failure from an earlier stream
        // then finds a different ID and is dropped.
        const auto runID = ++runID_;
        std::weak_ptr<PulseSession> weak = weak_from_this();
        auto deliveries = std::make_shared<RecyclingPool<Delivery>>();
        stream_ = std::make_unique<PulseRecordStream>(PulseRecordStream::Handlers{
            [weak, description, deliveries](std::span<const std::byte> frames, std::uint32_t frameCount) {
                if (auto self = weak.lock()) self->deliver(*deliveries, description, frames, frameCount);
            },
            [weak, runID, source](const PulseStreamFailure& failure) {
                auto self = weak.lock();
                if (self && self->runID_.load() == runID) self->streamFailed(failure, source);
            },
        });
        // Marked before the stream starts: its first data can reach the outputs before start() returns,
        // and whoever gets that data must find the session running.
        running_.store(true);
        // start returns a failure description, or nothing when the stream runs. On failure, the
        // running flag and the stream are rolled back before the error is posted.
        if (auto failure = stream_->start(source, format)) {
            running_.store(false);
            stream_.reset();
            // A source missing at start counts as not connected. The same reason while running
            // maps through codeOf to "was disconnected".
            const auto code = failure->reason == PulseStreamFailure::Reason::deviceMissing
                                  ? capture::errorCode::deviceNotConnected
                                  : codeOf(failure->reason);
            postError(code, "The session could not start recording \"" + source + "\": " + failure->text);
            return;
        }
        shared_->post({NotificationKind::sessionDidStartRunning, this, nullptr, std::nullopt});
    }

    void stopRunning() override {
        std::lock_guard run(runMutex_);
        // Bumped before the stream is released, so a failure handler racing with the teardown sees
        // a stale ID and does nothing.
        ++runID_;
        // Once the stream is released no handler of it runs any more.
        stream_.reset();
        // After a failure has already cleared the flag, a stop still releases the stream but posts
        // no second stop notification.
        if (!running_.exchange(false)) return;
        shared_->post({NotificationKind::sessionDidStopRunning, this, nullptr, std::nullopt});
    }

    bool isRunning() const override { return running_.load(); }

private:
    template <class T, class U>
    static bool contains(const std::vector<std::shared_ptr<T>>& list, const U* item) {
        return std::any_of(list.begin(), list.end(), [&](const auto& x) { return x.get() == item; });
    }

    // Reason other, like any reason without a case, becomes the unknown error code.
    static std::int64_t codeOf(PulseStreamFailure::Reason reason) {
        switch (reason) {
            case PulseStreamFailure::Reason::noServer: return capture::errorCode::mediaServicesWereReset;
            case PulseStreamFailure::Reason::deviceMissing: return capture::errorCode::deviceWasDisconnected;
            case PulseStreamFailure::Reason::other: break;
        }
        return capture::errorCode::unknown;
    }

    void postError(std::int64_t code, std::string description) {
        shared_->post({NotificationKind::sessionRuntimeError, this, nullptr, capture::makeError(code, std::move(description))});
    }

    // A delivery of the session's pool, which finds its way home from the output's queue.
    struct Delivery : capture::AudioDataOutput::ReusableDelivery {
        // Links the delivery back to its pool item, so giveBack can return exactly this item when
        // the output is done with it.
        RecyclingPool<Delivery>::Item* item = nullptr;
        static void giveBack(ReusableDelivery& delivery) {
            RecyclingPool<Delivery>::give(static_cast<Delivery&>(delivery).item);
        }
    };

    // Server thread: hands a copy of the frames to each output's queue and returns. The copies are
    // reused deliveries, so a fragment allocates nothing once the pool has grown. The outputs' locks
    // are taken under the list's, never the other way round.
    void deliver(RecyclingPool<Delivery>& deliveries, const media::StreamDescription& description,
                 std::span<const std::byte> frames, std::uint32_t frameCount) {
        // The list lock is held while handing out the fragment, so removeOutput waits until the
        // current fragment is out. With no outputs, nothing is taken from the pool.
        std::lock_guard lock(mutex_);
        for (const auto& output : outputs_) {
            auto* item = deliveries.take();
            Delivery& delivery = item->value;
            delivery.item = item;
            delivery.release = &Delivery::giveBack;
            // Copies the server's frames, which are only valid during this callback, into the
            // delivery's own reused storage.
            delivery.buffer.refill(description, frames, frameCount);
            output->deliver(delivery);
        }
    }

    // Server thread, loop locked: no waiting here, and not the run mutex (a start may hold it while it
    // waits for this very thread).
    void streamFailed(const PulseStreamFailure& failure, const std::string& source) {
        const auto code = codeOf(failure.reason);
        auto error = capture::makeError(code, "Recording failed: " + describeFailure(failure, source));
        // A vanished device leaves the session running without input, as the capture layer's contract
        // allows; it is the default-device change that moves capture elsewhere. Anything else stops it.
        const bool stops = failure.reason != PulseStreamFailure::Reason::deviceMissing;
        // For stopping reasons, exchange makes sure only one of this path and stopRunning
        // announces the stop. A missing device leaves the flag set and posts only the error. If
        // the session was not running, nothing is posted.
        const bool wasRunning = stops ? running_.exchange(false) : running_.load();
        if (!wasRunning) return;
        shared_->postInServerOrder({NotificationKind::sessionRuntimeError, this, nullptr, std::move(error)});
        if (stops) shared_->postInServerOrder({NotificationKind::sessionDidStopRunning, this, nullptr, std::nullopt});
    }

    std::shared_ptr<PulseCaptureSystem::Shared> shared_;
    mutable std::mutex mutex_;  // inputs and outputs
    std::vector<std::shared_ptr<capture::DeviceInput>> inputs_;
    std::vector<std::shared_ptr<capture::AudioDataOutput>> outputs_;
    std::mutex runMutex_;  // one start or stop at a time
    std::unique_ptr<PulseRecordStream> stream_;
    std::atomic<std::uint64_t> runID_{0};
    std::atomic<bool> running_{false};
};

}  // namespace

PulseCaptureSystem::PulseCaptureSystem(PulseConnection& connection)
    : shared_(std::make_shared<Shared>(connection)) {
    serverEvents_ = connection.subscribe([shared = shared_](const PulseEvent& event) {
        const bool added = event.kind == PulseEvent::Kind::sourceAdded;
        // Sink events, server events and monitor sources are ignored. Only non-monitor source
        // additions and removals become device notifications.
        if ((!added && event.kind != PulseEvent::Kind::sourceRemoved) || event.isMonitor) return;
        // This handler runs on the connection's event queue, not on the server thread, so this
        // read may wait for the connection to be ready.
        const auto state = shared->connection.state();
        const auto* present = findInput(*state, event.name);
        // On removal the source is absent, so the description is null and the device keeps the
        // name it last had.
        auto device = shared->device(event.name, present ? &present->description : nullptr);
        shared->post({added ? NotificationKind::deviceWasConnected : NotificationKind::deviceWasDisconnected, nullptr,
                      std::move(device), std::nullopt});
    });
}

capture::AuthorizationStatus PulseCaptureSystem::authorizationStatus() const {
    return capture::AuthorizationStatus::authorized;
}

void PulseCaptureSystem::requestAccess(std::function<void(bool granted)> completion) {
    // Every request is granted. A null completion is dropped without scheduling anything.
    if (completion) runTask([completion = std::move(completion)] { completion(true); });
}

std::shared_ptr<capture::CaptureDevice> PulseCaptureSystem::deviceFor(const PulseDevice& device) const {
    return shared_->device(device.name, &device.description);
}

std::vector<std::shared_ptr<capture::CaptureDevice>> PulseCaptureSystem::audioDevices() const {
    std::vector<std::shared_ptr<capture::CaptureDevice>> out;
    // Held here: a range over a temporary's member would end with the temporary, and the server thread
    // may publish a new state meanwhile.
    const auto state = shared_->connection.state();
    // Devices come back in the state's order of sources, each one the shared object for its name.
    for (const auto& source : state->sources)
        if (!source.isMonitor) out.push_back(deviceFor(source));
    return out;
}

std::shared_ptr<capture::CaptureDevice> PulseCaptureSystem::defaultAudioDevice() const {
    const auto state = shared_->connection.state();
    // Null when the default names a monitor, no device, or nothing at all.
    const auto* source = findInput(*state, state->defaultSourceName);
    return source ? deviceFor(*source) : nullptr;
}

std::shared_ptr<capture::CaptureDevice> PulseCaptureSystem::deviceWithUniqueID(std::string_view uniqueID) const {
    const auto state = shared_->connection.state();
    const auto* source = findInput(*state, uniqueID);
    return source ? deviceFor(*source) : nullptr;
}

std::shared_ptr<capture::DeviceInput> PulseCaptureSystem::makeDeviceInput(std::shared_ptr<capture::CaptureDevice> device) {
    if (!device) throw capture::makeError(capture::errorCode::unknown, "No device given.");
    // Rejects devices made by another capture system, as well as sources that are absent right
    // now.
    if (!dynamic_cast<PulseCaptureDevice*>(device.get()) || !findInput(*shared_->connection.state(), device->uniqueID()))
        throw capture::makeError(capture::errorCode::deviceNotConnected, "The device is not connected.");
    return std::make_shared<capture::DeviceInput>(std::move(device));
}

std::shared_ptr<capture::CaptureSession> PulseCaptureSystem::makeSession() {
    return std::make_shared<PulseSession>(shared_);
}

const PassthroughSubject<CaptureNotification>& PulseCaptureSystem::notifications() const {
    return shared_->notifications;
}

}  // namespace audrel::platform::pulse
