/*
 * Tests the text-to-enum mappings for event level and process, and CppMacSonvarDelegate, which
 * passes each sonvar callback on to the installed MacSonvarCppDelegate. The threaded tests fix the
 * rules of setCppDelegate. Replacing a delegate waits for a callback running on another thread,
 * but not when called from inside a callback, its own or a concurrent one. A host's exception is
 * logged and swallowed. No call reaches a delegate after its removal has returned. Promises,
 * futures and a condition variable hold threads at known points so each race happens on purpose.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <condition_variable>
#include <stdexcept>
#include <memory>
#include <thread>
#include <vector>

#include "../capturing/LogCapture.h"
#include "HostRecorder.h"
#include "host/CppMacSonvarDelegate.h"

namespace audrel {
namespace {

using host_api::HostRecorder;
using namespace std::chrono_literals;

TEST(EventMapping, LevelAndProcessTextsMapExactlyAndEverythingElseFallsBack) {
    struct LevelCase {
        const char* text;
        EventLevel level;
    };
    // Only the exact lowercase texts map. A capitalized, empty or unknown text falls back to Info.
    for (const LevelCase c : {LevelCase{"info", EventLevel::Info}, LevelCase{"warning", EventLevel::Warning},
                              LevelCase{"error", EventLevel::Error}, LevelCase{"Warning", EventLevel::Info},
                              LevelCase{"", EventLevel::Info}, LevelCase{"fatal", EventLevel::Info}})
        EXPECT_EQ(stringToEventLevel(c.text), c.level) << c.text;
    struct ProcessCase {
        const char* text;
        EventProcess process;
    };
    // Only the exact text SystemAudioCapture gives SystemAudio. Everything else, a lowercase
    // spelling included, gives Microphone.
    for (const ProcessCase c : {ProcessCase{"SystemAudioCapture", EventProcess::SystemAudio},
                                ProcessCase{"MicrophoneAudioCapture", EventProcess::Microphone},
                                ProcessCase{"systemaudiocapture", EventProcess::Microphone},
                                ProcessCase{"Executable", EventProcess::Microphone}})
        EXPECT_EQ(stringToEventProcess(c.text), c.process) << c.text;
}

TEST(Adapter, PassesEveryCallToTheCppDelegateAndDropsThemWithoutOne) {
    CppMacSonvarDelegate adapter;
    HostRecorder host;
    const std::vector<float> block(512, 0.25f);
    // With no delegate installed, the adapter drops these calls, so the host has counted nothing.
    adapter.sonvarWithDidReceiveMicrophoneData(block);
    adapter.sonvarDidReceiveStatusMessageWithMessage("dropped");
    EXPECT_EQ(host.callbackCount(), 0u);

    adapter.setCppDelegate(&host);
    adapter.sonvarWithDidReceiveMicrophoneData(block);
    adapter.sonvarWithDidReceiveSystemAudioData(std::vector<float>(3, -0.5f));
    adapter.sonvarDidReceiveMessageWithMessage("[]");
    adapter.sonvarDidReceiveStatusMessageWithMessage("{}");
    // The level and process texts go through the same mappings as in the test above before the
    // host sees the event.
    adapter.sonvarDidReceiveEventWithMessage("m", "warning", "SystemAudioCapture");
    // The host records the sample count of each call, and the last sample shows that the data
    // arrived unchanged.
    EXPECT_EQ(host.microphoneBlockSizes.values(), std::vector<std::size_t>{512});
    EXPECT_EQ(host.lastMicrophoneSample.load(), 0.25f);
    EXPECT_EQ(host.systemAudioBlockSizes.values(), std::vector<std::size_t>{3});
    EXPECT_EQ(host.lastSystemAudioSample.load(), -0.5f);
    EXPECT_EQ(host.deviceLists.values(), std::vector<std::string>{"[]"});
    EXPECT_EQ(host.statuses.values(), std::vector<std::string>{"{}"});
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events.values()[0].level, EventLevel::Warning);
    EXPECT_EQ(host.events.values()[0].process, EventProcess::SystemAudio);
}

// A host callback that holds its thread until the test lets it go.
class BlockingHost : public MacSonvarCppDelegate {
public:
    // Fulfils entered, then blocks on release, so the test knows the callback is in flight and
    // decides when it ends.
    void onMicrophoneData(const float*, size_t) override {
        entered.set_value();
        release.get_future().wait();
        // Recorded only after release, so the order shows whether the replacement returned before
        // or after the callback.
        order.add("callback returned");
    }
    std::promise<void> entered;
    std::promise<void> release;
    Recorder<std::string> order;
};

TEST(Adapter, ReplacingTheDelegateWaitsForACallbackRunningOnAnotherThread) {
    auto adapter = std::make_shared<CppMacSonvarDelegate>();
    BlockingHost host;
    adapter->setCppDelegate(&host);
    auto entered = host.entered.get_future();
    // The thread copies the shared_ptr, so the adapter stays alive as long as the delivery does.
    std::thread delivery([adapter] { adapter->sonvarWithDidReceiveMicrophoneData(std::vector<float>(512)); });
    entered.wait();

    // setCppDelegate runs on its own thread because it is expected to block while the callback
    // holds its host.
    auto replaced = std::async(std::launch::async, [&] {
        adapter->setCppDelegate(nullptr);
        host.order.add("replacement returned");
    });
    // Had it not waited, it would long be back (only a failing implementation makes this pass quickly).
    EXPECT_EQ(replaced.wait_for(100ms), std::future_status::timeout);
    host.release.set_value();
    // Once released, the replacement must finish; the ten-second limit turns a hang into a
    // failure.
    ASSERT_EQ(replaced.wait_for(10s), std::future_status::ready);
    delivery.join();
    // The callback must have returned before setCppDelegate did.
    EXPECT_EQ(host.order.values(), (std::vector<std::string>{"callback returned", "replacement returned"}));
}

// A host that uninstalls itself from inside a callback.
class SelfRemovingHost : public MacSonvarCppDelegate {
public:
    explicit SelfRemovingHost(CppMacSonvarDelegate& adapter) : adapter_(adapter) {}
    void onStatusMessage(const std::string&) override {
        // Removes itself from inside its own callback. If setCppDelegate waited here for running
        // callbacks, it would wait on itself.
        adapter_.setCppDelegate(nullptr);
        ++calls;
    }
    std::atomic<int> calls{0};

private:
    CppMacSonvarDelegate& adapter_;
};

TEST(Adapter, ADelegateReplacedFromInsideItsOwnCallbackDoesNotWaitForItself) {
    CppMacSonvarDelegate adapter;
    SelfRemovingHost host(adapter);
    adapter.setCppDelegate(&host);
    // Delivering on an async task lets a self-wait show up as a timeout and not hang the test.
    auto done = std::async(std::launch::async, [&] { adapter.sonvarDidReceiveStatusMessageWithMessage("{}"); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // The first call already cleared the delegate, so this call is dropped and calls stays at 1.
    adapter.sonvarDidReceiveStatusMessageWithMessage("{}");
    EXPECT_EQ(host.calls.load(), 1);
    EXPECT_EQ(adapter.cppDelegate(), nullptr);
}

// A host whose microphone and system-audio callbacks each wait until both are running, then install
// `replacement` from inside themselves, each on its own target adapter.
class CrossReplacingHost : public MacSonvarCppDelegate {
public:
    void onMicrophoneData(const float*, size_t) override { meetAndReplace(*microphoneTarget); }
    void onSystemAudioData(const float*, size_t) override { meetAndReplace(*systemAudioTarget); }
    CppMacSonvarDelegate* microphoneTarget = nullptr;
    CppMacSonvarDelegate* systemAudioTarget = nullptr;
    MacSonvarCppDelegate* replacement = nullptr;

private:
    // Counts itself in, then waits until both callbacks are inside. Each replacement therefore
    // happens while the other callback is still running. The lock is released before
    // setCppDelegate, so the meeting point itself cannot block the replacement.
    void meetAndReplace(CppMacSonvarDelegate& target) {
        {
            std::unique_lock lock(mutex_);
            ++inside_;
            met_.notify_all();
            // The predicate guards against spurious wakeups and lets the second callback to arrive
            // pass without waiting.
            met_.wait(lock, [&] { return inside_ >= 2; });
        }
        target.setCppDelegate(replacement);
    }
    std::mutex mutex_;
    std::condition_variable met_;
    int inside_ = 0;
};

TEST(Adapter, TwoCallbacksReplacingDelegatesFromInsideThemselvesOnTwoThreadsDoNotWaitForEachOther) {
    // With one adapter, both callbacks replace that adapter's delegate. With two, the microphone
    // callback on the first adapter targets the second, and the system-audio callback on the
    // second targets the first. A replacement that waited for the other running callback would
    // leave both threads waiting forever.
    for (const bool twoAdapters : {false, true}) {
        SCOPED_TRACE(twoAdapters ? "each replaces the delegate of the other's adapter" : "one adapter");
        // Shared with the delivery threads, which a deadlocked trial leaves behind still using them.
        struct Trial {
            CppMacSonvarDelegate first, second;
            CrossReplacingHost host;
            HostRecorder other;
            std::promise<void> done[2];
        };
        auto trial = std::make_shared<Trial>();
        CppMacSonvarDelegate* first = &trial->first;
        CppMacSonvarDelegate* second = twoAdapters ? &trial->second : first;
        trial->host.replacement = &trial->other;
        trial->host.microphoneTarget = second;
        trial->host.systemAudioTarget = first;
        first->setCppDelegate(&trial->host);
        second->setCppDelegate(&trial->host);
        std::thread microphone([trial, first] {
            first->sonvarWithDidReceiveMicrophoneData(std::vector<float>(512));
            trial->done[0].set_value();
        });
        std::thread systemAudio([trial, second] {
            second->sonvarWithDidReceiveSystemAudioData(std::vector<float>(512));
            trial->done[1].set_value();
        });
        bool finished = true;
        // Each thread has ten seconds to finish. Because of the &&, once one wait times out the
        // other is not waited for.
        for (auto& done : trial->done) finished = finished && done.get_future().wait_for(10s) == std::future_status::ready;
        if (!finished) {
            // Detaching, not joining, lets the test fail instead of hanging. The threads keep
            // their own copy of trial alive.
            microphone.detach();
            systemAudio.detach();
            FAIL() << "the two callbacks wait for each other";
        }
        microphone.join();
        systemAudio.join();
        // Both pointers end at the replacement; with one adapter they are the same adapter.
        EXPECT_EQ(first->cppDelegate(), &trial->other);
        EXPECT_EQ(second->cppDelegate(), &trial->other);
    }
}

// A host whose every callback throws.
class ThrowingHost : public MacSonvarCppDelegate {
public:
    void onMicrophoneData(const float*, size_t) override { throw std::runtime_error("microphone boom"); }
    void onSystemAudioData(const float*, size_t) override { throw std::runtime_error("system audio boom"); }
    void onMessage(const std::string&) override { throw std::runtime_error("devices boom"); }
    // Throws an int, so the log text for an exception that is not a std::exception is covered too.
    void onStatusMessage(const std::string&) override { throw 42; }
    void onEvent(const std::string&, EventLevel, EventProcess) override { throw std::logic_error("event boom"); }
};

TEST(Adapter, WhatAHostCallbackThrowsIsLoggedOnceWithTheCallbacksNameAndGoesNoFurther) {
    testing::LogCapture log;
    CppMacSonvarDelegate adapter;
    ThrowingHost host;
    adapter.setCppDelegate(&host);
    // Each call must swallow what the host throws. The loop below requires one Error line per
    // callback, naming it and quoting the exception's text.
    EXPECT_NO_THROW(adapter.sonvarWithDidReceiveMicrophoneData(std::vector<float>(512)));
    EXPECT_NO_THROW(adapter.sonvarWithDidReceiveSystemAudioData(std::vector<float>(512)));
    EXPECT_NO_THROW(adapter.sonvarDidReceiveMessageWithMessage("[]"));
    EXPECT_NO_THROW(adapter.sonvarDidReceiveStatusMessageWithMessage("{}"));
    EXPECT_NO_THROW(adapter.sonvarDidReceiveEventWithMessage("m", "error", "MicrophoneAudioCapture"));
    for (const char* line : {"The host's onMicrophoneData threw: microphone boom",
                             "The host's onSystemAudioData threw: system audio boom",
                             "The host's onMessage threw: devices boom",
                             "The host's onStatusMessage threw: an exception that is not a std::exception",
                             "The host's onEvent threw: event boom"})
        EXPECT_EQ(log.count("Error", "Executable", line), 1u) << line;
}

// Repeated trial: blocks keep coming on two threads while the host installs, removes and destroys
// delegates; no call may reach a delegate after its removal returned.
TEST(Adapter, NoCallbackReachesADelegateOnceItsRemovalHasReturned) {
    auto adapter = std::make_shared<CppMacSonvarDelegate>();
    std::atomic<bool> stop{false};
    const std::vector<float> block(512);
    // Each delivery thread calls the adapter in a tight loop until stop, racing the installs and
    // removals below.
    auto deliver = [&](bool microphone) {
        while (!stop.load()) {
            if (microphone) adapter->sonvarWithDidReceiveMicrophoneData(block);
            else adapter->sonvarWithDidReceiveSystemAudioData(block);
        }
    };
    std::thread microphone(deliver, true), systemAudio(deliver, false);
    int reached = 0;
    for (int trial = 0; trial < 300; ++trial) {
        auto host = std::make_unique<HostRecorder>();
        adapter->setCppDelegate(host.get());
        // On even trials removal waits until at least one block has reached the host, so calls are
        // in flight. On odd trials the host is removed right after it is installed.
        if (trial % 2 == 0) host->microphoneBlockSizes.waitForCount(1);
        adapter->setCppDelegate(nullptr);
        // retire and afterRetirement come from HostRecorder. A nonzero count means a call reached
        // this host after setCppDelegate(nullptr) had returned.
        host->retire();
        // The host is destroyed at the end of each pass, so a removal must not return while a call
        // to it is still running.
        reached += host->afterRetirement.load();
    }
    stop.store(true);
    microphone.join();
    systemAudio.join();
    EXPECT_EQ(reached, 0);
}

}  // namespace
}  // namespace audrel
