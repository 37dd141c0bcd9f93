// Allocations of the real-server road: a host of libaudrel.so captures both channels through
// MacSonvarCpp while every operator new of the process is counted per thread. After a settling time the
// count runs for the given seconds and is divided by the blocks delivered meanwhile.
//
//   bench_allocations [--settle S] [--trace N] <seconds>     defaults: settle 2, seconds 10
//
// "road" is what the threads that carry blocks allocated: the audio server's client thread (named
// "audrel-pulse", a name that the queue threads it starts inherit) and the two threads that call the host
// back; "elsewhere" is every other thread (the periodic log line, timers). --trace N prints the call
// stacks of the first N road allocations counted.
// The audio server is the one PULSE_SERVER names.
#include <execinfo.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "StartCapture.h"
#include "audrel/MacSonvarCpp.h"

namespace {

// One row per thread that ever allocated, claimed on its first allocation; never freed.
struct ThreadRow {
    std::atomic<pid_t> tid{0};
    std::atomic<unsigned long long> allocations{0};
};
std::array<ThreadRow, 128> rows;
std::atomic<unsigned long long> unplaced{0};
thread_local ThreadRow* ownRow = nullptr;

constexpr const char* kServerThreadName = "audrel-pulse";
std::atomic<bool> counting{false};
std::atomic<int> traces{0};
std::atomic<pid_t> callbackThreads[2];
thread_local bool tracing = false;

bool onRoad(pid_t tid, const char* name) {
    return tid == callbackThreads[0].load() || tid == callbackThreads[1].load() ||
           std::strcmp(name, kServerThreadName) == 0;
}

void trace() noexcept {
    if (tracing || !counting.load(std::memory_order_relaxed) || traces.load(std::memory_order_relaxed) <= 0) return;
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    if (!onRoad(gettid(), name) || traces.fetch_sub(1) <= 0) return;
    tracing = true;  // backtrace() may allocate on its first call
    void* frames[24];
    const int n = backtrace(frames, 24);
    std::fprintf(stderr, "-- allocation on %s (%d)\n", name, static_cast<int>(gettid()));
    backtrace_symbols_fd(frames, n, 2);
    tracing = false;
}

void count() noexcept {
    trace();
    if (!ownRow) {
        const pid_t me = gettid();
        for (auto& row : rows) {
            pid_t expected = 0;
            if (row.tid.load(std::memory_order_relaxed) == me ||
                row.tid.compare_exchange_strong(expected, me, std::memory_order_relaxed)) {
                ownRow = &row;
                break;
            }
        }
        if (!ownRow) {
            unplaced.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    ownRow->allocations.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
    count();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    count();
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}

std::string nameOf(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(tid));
    FILE* f = std::fopen(path, "r");
    if (!f) return "(ended)";
    char name[32] = {};
    if (!std::fgets(name, sizeof name, f)) name[0] = 0;
    std::fclose(f);
    name[std::strcspn(name, "\n")] = 0;
    return name;
}

class CountingHost final : public MacSonvarCppDelegate {
public:
    void onMicrophoneData(const float*, size_t) override {
        callbackThreads[0].store(gettid(), std::memory_order_relaxed);
        microphone.fetch_add(1, std::memory_order_relaxed);
    }
    void onSystemAudioData(const float*, size_t) override {
        callbackThreads[1].store(gettid(), std::memory_order_relaxed);
        systemAudio.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<unsigned long long> microphone{0}, systemAudio{0};
};

struct Snapshot {
    std::array<unsigned long long, rows.size()> perRow{};
    unsigned long long microphone = 0, systemAudio = 0;
};

Snapshot take(const CountingHost& host) {
    Snapshot s;
    for (std::size_t i = 0; i < rows.size(); ++i) s.perRow[i] = rows[i].allocations.load();
    s.microphone = host.microphone.load();
    s.systemAudio = host.systemAudio.load();
    return s;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    count();
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    count();
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    double settle = 2, seconds = 10;
    int traced = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--settle" && i + 1 < argc) {
            settle = std::atof(argv[++i]);
        } else if (arg == "--trace" && i + 1 < argc) {
            traced = std::atoi(argv[++i]);
        } else {
            seconds = std::atof(argv[i]);
        }
    }
    if (seconds <= 0 || settle < 0) {
        std::fprintf(stderr, "usage: bench_allocations [--settle S] [--trace N] <seconds>\n");
        return 2;
    }

    CountingHost host;
    MacSonvarCpp sonvar;
    sonvar.setConsoleLogLevel(ConsoleLogLevel::Warning);
    sonvar.setDelegate(&host);
    if (!startCapture(sonvar)) {
        std::fprintf(stderr, "bench_allocations: capture did not start\n");
        return 1;
    }
    // The run's length is what is measured: it waits for the clock.
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    traces.store(traced);
    counting.store(true);
    const Snapshot before = take(host);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Snapshot after = take(host);
    counting.store(false);

    const unsigned long long blocks = (after.microphone - before.microphone) + (after.systemAudio - before.systemAudio);
    const pid_t microphoneThread = callbackThreads[0].load(), systemAudioThread = callbackThreads[1].load();
    unsigned long long road = 0, elsewhere = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const pid_t tid = rows[i].tid.load();
        const unsigned long long n = after.perRow[i] - before.perRow[i];
        if (tid == 0 || n == 0) continue;
        const std::string name = nameOf(tid);
        (onRoad(tid, name.c_str()) ? road : elsewhere) += n;
        std::fprintf(stderr, "thread %d (%s%s): %llu allocations\n", static_cast<int>(tid), name.c_str(),
                     tid == microphoneThread    ? ", microphone callbacks"
                     : tid == systemAudioThread ? ", system-audio callbacks"
                                                : "",
                     n);
    }
    const double perBlock = blocks ? static_cast<double>(road) / static_cast<double>(blocks) : 0;
    std::printf("microphone_blocks=%llu system_audio_blocks=%llu road_allocations=%llu elsewhere_allocations=%llu "
                "road_allocations_per_block=%.3f\n",
                after.microphone - before.microphone, after.systemAudio - before.systemAudio, road, elsewhere,
                perBlock);
    std::fflush(stdout);
    sonvar.setDelegate(nullptr);
    std::_Exit(0);
}
