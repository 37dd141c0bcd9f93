#include "platform/pulse/PulseTaps.h"

#include <algorithm>
#include <chrono>

#include "platform/core/RecyclingPool.h"
#include "platform/pulse/PulseRecordStream.h"

namespace audrel::platform::pulse {

namespace {

// A 512-frame block is 10.7 ms at 48 kHz; the same fragment as the microphone's streams.
constexpr std::chrono::microseconds kFragment{10'000};

std::uint64_t hostNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

struct PulseTaps::Tap {
    hal::ObjectID id;
    hal::TapDescription description;
    std::string monitorSourceName;
    media::StreamDescription format;
};

struct PulseTaps::Proc {
    hal::IOProcID id;
    DispatchQueue* queue;
    std::shared_ptr<const hal::IOBlock> block;
    std::string sourceName;
    media::StreamDescription format;
    // One start or stop of this procedure at a time; never taken by the server thread.
    std::mutex lifecycle;
    std::unique_ptr<PulseRecordStream> stream;  // under `lifecycle`
    std::shared_ptr<const hal::IOStoppedHandler> stopped;  // under `lifecycle`; taken by each start
    std::uint64_t framesDelivered = 0;          // server thread only
};

namespace {

// One fragment on its way to a procedure's queue; reused, so that a fragment allocates nothing once the
// pool holds as many as are ever queued at once.
struct Cycle {
    std::vector<std::byte> frames;
    hal::AudioTimeStamp time;
    std::shared_ptr<const hal::IOBlock> block;  // while queued
    media::AudioBufferList input;
    media::AudioBufferList output;
};

}  // namespace

struct PulseTaps::Aggregate {
    hal::ObjectID id;
    hal::AggregateDeviceDescription description;
    std::shared_ptr<const Tap> tap;  // the first sub-tap: what the device records
    std::vector<std::shared_ptr<Proc>> procs;
};

PulseTaps::PulseTaps(PulseConnection& connection, std::function<hal::ObjectID()> newObjectID)
    : connection_(connection), newObjectID_(std::move(newObjectID)) {}

PulseTaps::~PulseTaps() = default;

std::optional<hal::Status> PulseTaps::value(hal::ObjectID object, const hal::PropertyAddress& address,
                                            hal::PropertyValue& out) const {
    std::lock_guard lock(mutex_);
    for (const auto& tap : taps_) {
        if (tap->id != object) continue;
        if (address.selector != hal::selector::tapFormat) return hal::status::unknownProperty;
        out = tap->format;
        return hal::status::noError;
    }
    for (const auto& aggregate : aggregates_) {
        if (aggregate->id != object) continue;
        switch (address.selector) {
            case hal::selector::name: out = aggregate->description.name; return hal::status::noError;
            case hal::selector::deviceUID: out = aggregate->description.uid; return hal::status::noError;
            default: return hal::status::unknownProperty;
        }
    }
    return std::nullopt;
}

hal::Status PulseTaps::createProcessTap(const hal::TapDescription& description, hal::ObjectID& outTap) {
    if (description.uuid.empty()) return hal::status::parameterError;
    const auto state = connection_.state();
    const auto sink = std::find_if(state->sinks.begin(), state->sinks.end(),
                                   [&](const PulseDevice& d) { return d.name == state->defaultSinkName; });
    if (sink == state->sinks.end() || sink->monitorSourceName.empty() || sink->channels == 0 || sink->sampleRate == 0)
        return hal::status::badDevice;
    auto tap = std::make_shared<Tap>();
    tap->description = description;
    tap->monitorSourceName = sink->monitorSourceName;
    // The sink's own format, so that nothing is converted before the reader's converter; a sample type
    // we cannot hand over as it is comes as 32-bit float at the sink's rate.
    tap->format.sampleType = sink->sampleType.value_or(media::SampleType::float32);
    tap->format.sampleRate = sink->sampleRate;
    tap->format.channelCount = sink->channels;
    tap->format.interleaved = true;
    tap->id = newObjectID_();
    std::lock_guard lock(mutex_);
    taps_.push_back(tap);
    outTap = tap->id;
    return hal::status::noError;
}

hal::Status PulseTaps::destroyProcessTap(hal::ObjectID tap) {
    std::lock_guard lock(mutex_);
    const auto removed = std::erase_if(taps_, [tap](const auto& t) { return t->id == tap; });
    return removed ? hal::status::noError : hal::status::badObject;
}

hal::Status PulseTaps::createAggregateDevice(const hal::AggregateDeviceDescription& description,
                                             hal::ObjectID& outDevice) {
    if (description.name.empty() || description.uid.empty()) return hal::status::parameterError;
    const hal::ObjectID id = newObjectID_();
    std::lock_guard lock(mutex_);
    std::shared_ptr<const Tap> first;
    for (const auto& sub : description.taps) {
        auto it = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) { return t->description.uuid == sub.uid; });
        if (it == taps_.end()) return hal::status::badObject;
        if (!first) first = *it;
    }
    aggregates_.push_back(std::make_shared<Aggregate>(Aggregate{id, description, first, {}}));
    outDevice = id;
    return hal::status::noError;
}

hal::Status PulseTaps::destroyAggregateDevice(hal::ObjectID device) {
    std::shared_ptr<Aggregate> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(aggregates_.begin(), aggregates_.end(), [&](const auto& a) { return a->id == device; });
        if (it == aggregates_.end()) return hal::status::badObject;
        removed = std::move(*it);
        aggregates_.erase(it);
    }
    // The streams end outside the table's lock: stopping one waits for the server thread.
    for (const auto& proc : removed->procs) {
        std::lock_guard lifecycle(proc->lifecycle);
        proc->stream.reset();
    }
    return hal::status::noError;
}

hal::Status PulseTaps::createIOProcID(hal::ObjectID device, DispatchQueue& queue, hal::IOBlock block,
                                      hal::IOProcID& outProc) {
    if (!block) return hal::status::parameterError;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(aggregates_.begin(), aggregates_.end(), [&](const auto& a) { return a->id == device; });
    if (it == aggregates_.end()) return hal::status::badObject;
    auto proc = std::make_shared<Proc>();
    proc->id = nextProcID_++;
    proc->queue = &queue;
    proc->block = std::make_shared<const hal::IOBlock>(std::move(block));
    if ((*it)->tap) {
        proc->sourceName = (*it)->tap->monitorSourceName;
        proc->format = (*it)->tap->format;
    }
    (*it)->procs.push_back(proc);
    outProc = proc->id;
    return hal::status::noError;
}

std::shared_ptr<PulseTaps::Proc> PulseTaps::findProc(hal::ObjectID device, hal::IOProcID proc) const {
    std::lock_guard lock(mutex_);
    for (const auto& aggregate : aggregates_) {
        if (aggregate->id != device) continue;
        for (const auto& p : aggregate->procs)
            if (p->id == proc) return p;
    }
    return nullptr;
}

hal::Status PulseTaps::destroyIOProcID(hal::ObjectID device, hal::IOProcID proc) {
    std::shared_ptr<Proc> removed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& aggregate : aggregates_) {
            if (aggregate->id != device) continue;
            auto it = std::find_if(aggregate->procs.begin(), aggregate->procs.end(),
                                   [&](const auto& p) { return p->id == proc; });
            if (it == aggregate->procs.end()) break;
            removed = std::move(*it);
            aggregate->procs.erase(it);
            break;
        }
    }
    if (!removed) return hal::status::badObject;
    std::lock_guard lifecycle(removed->lifecycle);
    removed->stream.reset();
    return hal::status::noError;
}

hal::Status PulseTaps::deviceStart(hal::ObjectID device, hal::IOProcID procID) {
    auto proc = findProc(device, procID);
    if (!proc) return hal::status::badObject;
    std::lock_guard lifecycle(proc->lifecycle);
    if (proc->stream && proc->stream->isRecording()) return hal::status::noError;
    if (proc->sourceName.empty()) return hal::status::badDevice;  // an aggregate device without a tap
    const std::uint32_t channels = proc->format.channelCount;
    // The handlers run on the server thread: hand each delivery to the procedure's queue and return.
    // The stream is stopped before the procedure is forgotten, so `raw` outlives every handler call.
    Proc* raw = proc.get();
    auto cycles = std::make_shared<RecyclingPool<Cycle>>();
    PulseRecordStream::Handlers handlers;
    handlers.data = [raw, channels, cycles](std::span<const std::byte> frames, std::uint32_t frameCount) {
        auto* item = cycles->take();
        Cycle& cycle = item->value;
        // Fragments vary in size: room for twice the largest so far settles the storage after a few.
        if (cycle.frames.capacity() < frames.size()) cycle.frames.reserve(2 * frames.size());
        cycle.frames.assign(frames.begin(), frames.end());
        cycle.time = {static_cast<double>(raw->framesDelivered), hostNanoseconds()};
        raw->framesDelivered += frameCount;
        cycle.block = raw->block;
        cycle.input.buffers.assign(1, {channels, static_cast<std::uint32_t>(cycle.frames.size()), cycle.frames.data()});
        // The queued work is one pointer, which the queue keeps without allocating.
        raw->queue->async([item] {
            Cycle& c = item->value;
            c.output.buffers.clear();
            (*c.block)(c.time, c.input, c.time, c.output, c.time);
            c.block.reset();
            RecyclingPool<Cycle>::give(item);
        });
    };
    // Queued behind the cycles already handed over, so that the owner hears of the end after the last one.
    handlers.failed = [raw, stopped = proc->stopped, source = proc->sourceName](const PulseStreamFailure& failure) {
        if (!stopped) return;
        raw->queue->async([stopped, cause = describeFailure(failure, source)] { (*stopped)(cause); });
    };
    auto stream = std::make_unique<PulseRecordStream>(std::move(handlers));
    PulseRecordStream::Format format;
    format.sampleType = proc->format.sampleType;
    format.sampleRate = static_cast<std::uint32_t>(proc->format.sampleRate);
    format.channels = channels;
    format.fragment = kFragment;
    if (auto failure = stream->start(proc->sourceName, format)) {
        return failure->reason == PulseStreamFailure::Reason::noServer ? hal::status::unspecified
                                                                         : hal::status::badDevice;
    }
    proc->stream = std::move(stream);
    return hal::status::noError;
}

hal::Status PulseTaps::deviceStop(hal::ObjectID device, hal::IOProcID procID) {
    auto proc = findProc(device, procID);
    if (!proc) return hal::status::badObject;
    std::lock_guard lifecycle(proc->lifecycle);
    proc->stream.reset();  // after this no handler runs; cycles already queued may still run
    return hal::status::noError;
}

hal::Status PulseTaps::setIOProcStoppedHandler(hal::ObjectID device, hal::IOProcID procID,
                                               hal::IOStoppedHandler handler) {
    auto proc = findProc(device, procID);
    if (!proc) return hal::status::badObject;
    std::lock_guard lifecycle(proc->lifecycle);
    proc->stopped = handler ? std::make_shared<const hal::IOStoppedHandler>(std::move(handler)) : nullptr;
    return hal::status::noError;
}

}  // namespace audrel::platform::pulse
