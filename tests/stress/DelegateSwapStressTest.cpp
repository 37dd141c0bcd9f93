#include <gtest/gtest.h>

#include <thread>

#include "StressSupport.h"

using namespace audrel;
using namespace audrel::testing;

namespace {

// A delegate that knows whether it is still alive when called: a call into a destroyed one is counted
// (and AddressSanitizer would report it as a use after free).
class MortalDelegate final : public MacSonvarDelegate {
  public:
    explicit MortalDelegate(std::atomic<std::size_t>& deadCalls, std::atomic<std::size_t>& blocks)
        : deadCalls_(deadCalls), blocks_(blocks) {}
    ~MortalDelegate() override { alive_ = 0; }

    void sonvarWithDidReceiveMicrophoneData(std::span<const float>) override { block(); }
    void sonvarWithDidReceiveSystemAudioData(std::span<const float>) override { block(); }
    void sonvarDidReceiveMessageWithMessage(const std::string&) override { check(); }
    void sonvarDidReceiveStatusMessageWithMessage(const std::string&) override { check(); }
    void sonvarDidReceiveEventWithMessage(const std::string&, const std::string&, const std::string&) override {
        check();
    }

  private:
    static constexpr std::uint32_t kAlive = 0xA11FE;
    void check() {
        if (alive_ != kAlive) ++deadCalls_;
    }
    void block() {
        check();
        ++blocks_;
    }
    volatile std::uint32_t alive_ = kAlive;
    std::atomic<std::size_t>& deadCalls_;
    std::atomic<std::size_t>& blocks_;
};

class DelegateSwap : public EngineTest {
  protected:
    std::shared_ptr<TapSource> tap = std::make_shared<TapSource>();
};

}  // namespace

// While both channels deliver, another thread keeps installing a new delegate and destroying the old
// one. No call reaches a destroyed delegate, no block is delivered twice, and once the swapping stops
// the last delegate receives every block.
TEST_F(DelegateSwap, DelegateReplacedAndDestroyedDuringDelivery) {
    std::atomic<std::size_t> deadCalls{0}, blocks{0};
    auto current = std::make_shared<MortalDelegate>(deadCalls, blocks);
    installOnWriters(*engine, current);
    engine->setConsoleLogLevel(Sonvar::ConsoleLogLevel::error);
    startAndReachSystemAudio(tap);

    std::atomic<bool> swapping{true};
    std::atomic<std::size_t> swaps{0};
    std::thread swapper([&] {
        while (swapping) {
            auto next = std::make_shared<MortalDelegate>(deadCalls, blocks);
            installOnWriters(*engine, next);
            current = std::move(next);  // the old delegate is destroyed here, unless a call holds it
            ++swaps;
        }
    });
    std::thread statusAsker([&] {
        while (swapping) engine->sendStatus();
    });
    constexpr std::size_t rounds = 3000;
    for (std::size_t i = 0; i < rounds; ++i) {
        microphone.deliverBlock();
        tap->publishBlock(SampleBlock(512, 0.5f));
        if (i % 64 == 0) tap->drain();  // keep the tap's queue short
    }
    tap->drain();
    swapping = false;
    swapper.join();
    statusAsker.join();

    // 2 blocks per round, plus the first one that started capture; a delegate is installed at every
    // moment, so each reaches one. Microphone blocks may still be on their queue: wait for them.
    EXPECT_TRUE(eventually([&] { return blocks.load() == 2 * rounds + 1; })) << blocks.load();
    const auto before = blocks.load();
    microphone.deliverBlock();
    tap->publishBlock(SampleBlock(512, 0.5f));
    tap->drain();
    EXPECT_TRUE(eventually([&] { return blocks.load() == before + 2; }));
    EXPECT_EQ(deadCalls.load(), 0u);
    EXPECT_GT(swaps.load(), 10u);
    std::printf("[stress] %zu delegate swaps during %zu blocks\n", swaps.load(), blocks.load());
}
