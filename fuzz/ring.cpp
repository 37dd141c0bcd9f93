// CircularBuffer and AudioBuffer driven by arbitrary operation sequences and checked against a plain
// model: every element comes out once, in order, and only the oldest ones are dropped, when full.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "audio_processing/AudioBuffer.h"
#include "audio_processing/CircularBuffer.h"

using namespace audrel;

namespace {

// Prints the reason, then aborts, so that the fuzzer records the input as a crash.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ring: %s\n", what);
    std::abort();
}

// The model: a queue that drops from the front beyond `capacity`.
struct Model {
    std::deque<std::int64_t> held;
    std::size_t capacity;
    // For example, with capacity 3 and 0,1,2 held, appending 3 leaves 1,2,3.
    void append(std::int64_t v) {
        held.push_back(v);
        while (held.size() > capacity) held.pop_front();
    }
};

// Applies random operations until the input is used up, comparing the ring with the model after
// every step.
void circular(FuzzedDataProvider& in) {
    const auto capacity = in.ConsumeIntegralInRange<std::int64_t>(1, 64);  // 0 is refused at construction
    CircularBuffer<std::int64_t> ring(capacity);
    Model model{{}, static_cast<std::size_t>(capacity)};
    std::int64_t next = 0;  // every element is a new number, so loss, doubling and reordering show
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            // The model is fed first, then the ring with the same value; next advances only after
            // both have it.
            case 0: model.append(next), ring.append(next++); break;
            case 1: {
                // Up to 200 values against a capacity of at most 64. A bulk append must therefore
                // also drop the oldest values of its own batch, as appending one at a time to the
                // model does.
                std::vector<std::int64_t> many(in.ConsumeIntegralInRange<std::size_t>(0, 200));
                for (auto& v : many) v = next++, model.append(v);
                ring.append(std::span<const std::int64_t>(many));
                break;
            }
            case 2: {
                const auto got = ring.pop();
                if (got.has_value() != !model.held.empty()) fail("pop disagrees on emptiness");
                if (got && *got != model.held.front()) fail("pop returned the wrong element");
                if (got) model.held.pop_front();
                break;
            }
            default: {
                // From -2 to 80, so negative requests and requests beyond any capacity occur.
                const auto n = in.ConsumeIntegralInRange<std::int64_t>(-2, 80);
                const auto got = ring.pop(n);
                // A request that is negative or larger than the count must return nothing. The
                // count check below also proves that it removed nothing.
                if (n < 0 || static_cast<std::size_t>(n) > model.held.size()) {
                    if (got) fail("pop(n) returned elements it does not hold");
                    break;
                }
                if (!got || got->size() != static_cast<std::size_t>(n)) fail("pop(n) returned the wrong count");
                for (const auto v : *got) {
                    if (v != model.held.front()) fail("pop(n) lost, doubled or reordered an element");
                    model.held.pop_front();
                }
            }
        }
        if (ring.count() != static_cast<std::int64_t>(model.held.size())) fail("count differs from the model");
        // Full means exactly at capacity, never more.
        if (ring.isFull() != (model.held.size() == model.capacity)) fail("isFull differs from the model");
        if (ring.capacity() != capacity) fail("capacity changed");
    }
}

// Drives AudioBuffer with counting sample values. It either drains every complete block at once or
// adds samples and sometimes takes one block, so that the buffer can overfill and drop its oldest
// samples.
void chunker(FuzzedDataProvider& in) {
    AudioBuffer buffer;
    Model model{{}, static_cast<std::size_t>(AudioBuffer::bufferSize)};
    std::int64_t next = 0;  // sample values count up (exact in a float below 2^24)
    // Stopping at 2^23 keeps every value exactly representable as a float, so the casts back
    // compare exactly.
    while (in.remaining_bytes() > 0 && next < (1 << 23)) {
        // Short lengths fall near the block size; long ones span many blocks in one call.
        const auto length = in.ConsumeIntegralInRange<std::size_t>(0, in.ConsumeBool() ? 600 : 20000);
        std::vector<float> samples(length);
        for (auto& s : samples) s = static_cast<float>(next), model.append(next++);
        if (in.ConsumeBool()) {
            for (const auto& block : buffer.addAndGetAllSamples(samples)) {
                if (block.size() != AudioBuffer::sampleLength) fail("a block is not 512 samples");
                for (const float s : block) {
                    if (static_cast<std::int64_t>(s) != model.held.front()) fail("a block lost or reordered a sample");
                    model.held.pop_front();
                }
            }
            // After a full drain, fewer than one block's samples may remain.
            if (model.held.size() >= AudioBuffer::sampleLength) fail("a complete block was left behind");
        } else {
            buffer.addSamples(samples);
            // Taking a block only sometimes lets samples pile up, which tests dropping.
            if (in.ConsumeBool()) {
                const auto block = buffer.getSamples();
                if (block.has_value() != (model.held.size() >= AudioBuffer::sampleLength))
                    fail("getSamples disagrees on a complete block");
                if (block)
                    for (const float s : *block) {
                        if (static_cast<std::int64_t>(s) != model.held.front()) fail("getSamples lost a sample");
                        model.held.pop_front();
                    }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The first input byte chooses which structure the rest of the input drives.
    if (in.ConsumeBool())
        circular(in);
    else
        chunker(in);
    return 0;
}
