// A host that holds one plain mutex across each of its commands and takes it in onEvent. It sends two
// starts and a stop under whatever settings the environment holds and prints what it saw; the
// bad-setting test runs it as a child process. An event on the commanding thread is counted rather
// than locked for, so that the fault shows instead of hanging the probe.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audrel/MacSonvarCpp.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

class LockedHost : public MacSonvarCppDelegate {
  public:
    void onEvent(const std::string& message, EventLevel, EventProcess) override {
        if (std::this_thread::get_id() == commandThread_) {
            std::lock_guard lock(state_);
            ++onCommandThread_;
            return;
        }
        std::unique_lock lock(state_);
        const bool overlapping = inside_++ > 0;
        ++entered_;
        changed_.notify_all();
        // The first event waits until every command was sent: one of a later start that came alongside
        // it would overlap it.
        changed_.wait_for(lock, kPatience, [&] { return commandsSent_ == 3; });
        lock.unlock();
        { std::lock_guard held(commands_); }
        lock.lock();
        messages_.push_back(message);
        overlaps_ += overlapping ? 1 : 0;
        --inside_;
        changed_.notify_all();
    }

    template <class Command>
    void send(Command&& command) {
        {
            std::lock_guard held(commands_);
            command();
        }
        std::lock_guard lock(state_);
        ++commandsSent_;
        changed_.notify_all();
    }

    std::size_t eventCount() {
        std::lock_guard lock(state_);
        return messages_.size() + onCommandThread_;
    }

    // Until `count` events have come into onEvent, wherever they were delivered.
    void waitForEntered(int count) {
        std::unique_lock lock(state_);
        changed_.wait_for(lock, kPatience, [&] { return entered_ + onCommandThread_ >= count; });
    }

    void waitForEvents(std::size_t count) {
        std::unique_lock lock(state_);
        changed_.wait_for(lock, kPatience, [&] { return messages_.size() + onCommandThread_ >= count; });
    }

    void print(std::size_t beforeStopCompleted) {
        std::lock_guard lock(state_);
        for (const auto& message : messages_) std::printf("event: %s\n", message.c_str());
        std::printf("on the commanding thread: %d\n", onCommandThread_);
        std::printf("overlapping: %d\n", overlaps_);
        std::printf("before the stop completed: %zu\n", beforeStopCompleted);
    }

  private:
    const std::thread::id commandThread_ = std::this_thread::get_id();
    std::mutex commands_;  // the host's own: held across each command
    std::mutex state_;
    std::condition_variable changed_;
    int commandsSent_ = 0;
    int inside_ = 0;
    int entered_ = 0;
    int overlaps_ = 0;
    int onCommandThread_ = 0;
    std::vector<std::string> messages_;
};

}  // namespace

int main() {
    LockedHost host;
    {
        MacSonvarCpp sonvar;
        sonvar.setDelegate(&host);
        auto stopped = std::make_shared<std::promise<std::size_t>>();
        auto beforeStopCompleted = stopped->get_future();
        host.send([&] { sonvar.startCapture(SystemAudioCaptureMethodCpp::CoreAudioTap, {}); });
        host.waitForEntered(1);
        host.send([&] { sonvar.startCapture(SystemAudioCaptureMethodCpp::CoreAudioTap, {}); });
        host.send(
            [&] { sonvar.stopCapture([&host, stopped](bool) { stopped->set_value(host.eventCount()); }); });
        host.waitForEvents(2);
        const bool completed = beforeStopCompleted.wait_for(kPatience) == std::future_status::ready;
        host.print(completed ? beforeStopCompleted.get() : 0);
        sonvar.setDelegate(nullptr);
    }
    std::puts("done");
    return 0;
}
