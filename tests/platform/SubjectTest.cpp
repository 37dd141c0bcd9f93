#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/DispatchQueue.h"
#include "platform/core/Subject.h"

using namespace audrel::platform;
using namespace std::chrono_literals;

namespace {

// Waits for a predicate with a generous timeout; never sleeps for a fixed time.
template <class Pred>
bool eventually(std::mutex& m, std::condition_variable& cv, Pred pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, pred);
}

}  // namespace

TEST(PassthroughSubject, DeliversSynchronouslyOnTheSendingThreadInOrder) {
    PassthroughSubject<int> subject;
    std::vector<int> got;
    std::thread::id where;
    auto c = subject.sink([&](const int& v) {
        got.push_back(v);
        where = std::this_thread::get_id();
    });
    subject.send(1);
    subject.send(2);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(PassthroughSubject, DropsValuesSentWithoutSubscribersAndReplaysNothing) {
    PassthroughSubject<int> subject;
    subject.send(7);
    std::vector<int> got;
    auto c = subject.sink([&](const int& v) { got.push_back(v); });
    subject.send(8);
    EXPECT_EQ(got, (std::vector<int>{8}));
}

TEST(PassthroughSubject, EverySubscriberPresentReceivesTheValue) {
    PassthroughSubject<int> subject;
    int a = 0, b = 0;
    auto ca = subject.sink([&](const int& v) { a += v; });
    auto cb = subject.sink([&](const int& v) { b += v; });
    subject.send(3);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 3);
}

TEST(PassthroughSubject, CancelOrReleaseEndsTheSubscription) {
    PassthroughSubject<int> subject;
    int a = 0, b = 0;
    auto ca = subject.sink([&](const int&) { ++a; });
    {
        auto cb = subject.sink([&](const int&) { ++b; });
        subject.send(0);
    }
    ca.cancel();
    ca.cancel();  // idempotent
    subject.send(0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(subject.subscriberCount(), 0u);
}

TEST(PassthroughSubject, HandlerMayCancelItsOwnSubscription) {
    PassthroughSubject<int> subject;
    auto holder = std::make_unique<Cancellable>();
    int calls = 0;
    *holder = subject.sink([&](const int&) {
        ++calls;
        holder.reset();  // destroys the handle, and with it the subscription, from inside the handler
    });
    subject.send(1);
    subject.send(2);
    EXPECT_EQ(calls, 1);
}

TEST(PassthroughSubject, CancellingAnotherSubscriberMidSendStopsItsDelivery) {
    PassthroughSubject<int> subject;
    Cancellable second;
    int secondCalls = 0;
    auto first = subject.sink([&](const int&) { second.cancel(); });
    second = subject.sink([&](const int&) { ++secondCalls; });
    subject.send(1);
    EXPECT_EQ(secondCalls, 0);
}

TEST(PassthroughSubject, SinkOnMainDeliversOnTheMainQueue) {
    PassthroughSubject<int> subject;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> got;
    bool onMain = true;
    auto c = subject.sinkOnMain([&](const int& v) {
        std::lock_guard lock(m);
        onMain = onMain && DispatchQueue::main().isCurrent();
        got.push_back(v);
        cv.notify_all();
    });
    subject.send(1);
    subject.send(2);
    ASSERT_TRUE(eventually(m, cv, [&] { return got.size() == 2; }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(PassthroughSubject, SinkOnMainDropsValuesStillQueuedWhenCancelled) {
    PassthroughSubject<int> subject;
    std::promise<void> release;
    auto gate = release.get_future().share();
    DispatchQueue::main().async([gate] { gate.wait(); });  // hold the main queue
    std::atomic<int> calls{0};
    auto c = subject.sinkOnMain([&](const int&) { ++calls; });
    subject.send(1);
    c.cancel();
    release.set_value();
    DispatchQueue::main().sync([] {});
    EXPECT_EQ(calls.load(), 0);
}

TEST(PassthroughSubject, ConcurrentSendersAndSubscribersLoseNothingForLiveSubscribers) {
    PassthroughSubject<int> subject;
    std::atomic<int> total{0};
    auto c = subject.sink([&](const int& v) { total += v; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                subject.send(1);
                auto churn = subject.sink([](const int&) {});
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(total.load(), 4000);
}
