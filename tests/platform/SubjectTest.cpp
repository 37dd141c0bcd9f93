/*
 * Checks PassthroughSubject and its Cancellable handles. A plain sink is called on the sending
 * thread, in order, by every subscriber present, with no replay of earlier values; sinkOnMain
 * moves delivery to the main queue. Cancellation is tried from inside a handler, from another
 * handler during a send, while values are still queued on main, and while a handler runs on
 * another thread, where cancel must wait for it but close must not. resubscribe must swap a
 * handler in place without losing or repeating a value, and must make a new subscription when the
 * handle belongs to another subject or is empty.
 */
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
    // Returns the predicate's last result, so false means 5 s passed without it holding.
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
    // The handler ran on the test thread itself, so send called it directly.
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
        // cb going out of scope at the closing brace ends its subscription just as cancel does.
        auto cb = subject.sink([&](const int&) { ++b; });
        subject.send(0);
    }
    ca.cancel();
    ca.cancel();  // idempotent
    subject.send(0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // Zero shows that both the released subscription and the cancelled one have left the subject.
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
    // The second send finds no subscriber left, so calls stays at 1.
    EXPECT_EQ(calls, 1);
}

TEST(PassthroughSubject, CancellingAnotherSubscriberMidSendStopsItsDelivery) {
    PassthroughSubject<int> subject;
    Cancellable second;
    int secondCalls = 0;
    // The test expects first to be called before second, in the order they subscribed, so second
    // is cancelled before its turn.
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
    // Main stays blocked until release, so the value sent below is still queued on main when
    // cancel runs.
    DispatchQueue::main().async([gate] { gate.wait(); });  // hold the main queue
    std::atomic<int> calls{0};
    auto c = subject.sinkOnMain([&](const int&) { ++calls; });
    subject.send(1);
    c.cancel();
    release.set_value();
    // An empty sync on main runs after the queued delivery has had its turn, so calls is read only
    // after that.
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
                // churn subscribes and is released each round, changing the subscriber list while
                // other threads send; only c stays live throughout, so total must be exactly 4 ×
                // 1000.
                auto churn = subject.sink([](const int&) {});
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(total.load(), 4000);
}

namespace {

// Gives a faulty cancel() time to come back while the handler still runs; a sound one never does.
void holdBriefly() {
    const auto until = std::chrono::steady_clock::now() + 30ms;
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Runs `cancel` on a thread of its own while a delivery is inside its handler, and tells whether the
// handler had finished when cancel() returned.
template <class Subscribe, class Deliver>
bool handlerFinishedBeforeCancelReturned(Subscribe subscribe, Deliver deliver) {
    std::promise<void> inside;
    std::atomic<bool> cancelling{false};
    std::atomic<bool> finished{false};
    // The body signals that it is inside, spins until the canceller has started, holds for 30 ms,
    // then marks itself finished.
    Cancellable subscription = subscribe([&] {
        inside.set_value();
        while (!cancelling) std::this_thread::yield();
        holdBriefly();
        finished = true;
    });
    deliver();
    // Waiting here ensures cancel starts while a delivery is already inside the handler.
    inside.get_future().wait();
    bool finishedAtReturn = false;
    std::thread canceller([&] {
        cancelling = true;
        subscription.cancel();
        // Read the moment cancel returns, so it is true only if cancel waited for the running
        // handler.
        finishedAtReturn = finished;
    });
    canceller.join();
    return finishedAtReturn;
}

}  // namespace

TEST(PassthroughSubject, CancelReturnsOnlyOnceAHandlerRunningOnAnotherThreadHasFinished) {
    PassthroughSubject<int> subject;
    std::thread sender;
    EXPECT_TRUE(handlerFinishedBeforeCancelReturned(
        [&](std::function<void()> body) { return subject.sink([body](const int&) { body(); }); },
        [&] { sender = std::thread([&] { subject.send(1); }); }));
    sender.join();
}

TEST(PassthroughSubject, CancelOfAMainQueueSubscriptionWaitsForTheDeliveryRunningThere) {
    PassthroughSubject<int> subject;
    EXPECT_TRUE(handlerFinishedBeforeCancelReturned(
        [&](std::function<void()> body) { return subject.sinkOnMain([body](const int&) { body(); }); },
        [&] { subject.send(1); }));
    DispatchQueue::main().sync([] {});
}

TEST(PassthroughSubject, CloseStopsDeliveryAtOnceWithoutWaiting) {
    PassthroughSubject<int> subject;
    std::promise<void> inside;
    std::promise<void> release;
    std::atomic<int> calls{0};
    auto c = subject.sink([&](const int&) {
        if (calls++ == 0) {
            inside.set_value();
            release.get_future().wait();
        }
    });
    std::thread sender([&] { subject.send(1); });
    inside.get_future().wait();
    // Only the first call blocks, so the handler is still inside that first delivery when close is
    // called.
    c.close();  // the handler is still running: close must not wait for it
    EXPECT_FALSE(c.isActive());
    // After close, this value must not reach the handler.
    subject.send(2);
    release.set_value();
    sender.join();
    c.cancel();
    EXPECT_EQ(calls.load(), 1);
}

TEST(PassthroughSubject, ResubscribingHandsEveryValueToExactlyOneHandler) {
    PassthroughSubject<int> subject;
    constexpr int kValues = 20000;
    std::vector<std::atomic<int>> seen(kValues);
    auto record = [&](const int& v) { ++seen[static_cast<std::size_t>(v)]; };
    Cancellable subscription = subject.sink(record);
    std::atomic<bool> sending{true};
    std::atomic<bool> swapping{false};
    std::thread sender([&] {
        while (!swapping) std::this_thread::yield();
        for (int v = 0; v < kValues; ++v) subject.send(v);
        sending = false;
    });
    int swaps = 0;
    while (sending) {
        swapping = true;
        // An inactive handle coming back means the handler was swapped inside the existing
        // subscription rather than a second one made.
        EXPECT_FALSE(subject.resubscribe(subscription, record).isActive());  // swapped in place
        ++swaps;
    }
    sender.join();
    // However many swaps ran, the subject still holds exactly one subscription.
    EXPECT_EQ(subject.subscriberCount(), 1u);
    int lost = 0, repeated = 0;
    for (const auto& n : seen) {
        lost += n == 0;
        repeated += n > 1;
    }
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(repeated, 0);
}

TEST(PassthroughSubject, ResubscribingASubscriptionOfAnotherSubjectMakesANewOne) {
    PassthroughSubject<int> first;
    PassthroughSubject<int> second;
    int fromFirst = 0, fromSecond = 0;
    Cancellable subscription = first.sink([&](const int&) { ++fromFirst; });
    // The handle belongs to first, so second makes a new subscription in it and returns the old
    // one closed; first keeps no subscriber.
    Cancellable displaced = second.resubscribe(subscription, [&](const int&) { ++fromSecond; });
    EXPECT_FALSE(displaced.isActive());  // closed, for the caller to release
    first.send(1);
    second.send(1);
    EXPECT_EQ(fromFirst, 0);
    EXPECT_EQ(fromSecond, 1);
    EXPECT_EQ(first.subscriberCount(), 0u);

    Cancellable empty;
    // An empty handle also gets a new subscription, so second now has two, and its value of 2
    // counts twice: 1 + 2 = 3.
    EXPECT_FALSE(second.resubscribe(empty, [&](const int&) { ++fromSecond; }).isActive());
    second.send(2);
    EXPECT_EQ(fromSecond, 3);  // both subscriptions of the second subject
}
