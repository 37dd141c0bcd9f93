/*
 * Checks the recording side of the tap capture. With the recording switch on, converted samples
 * are written to a WAV file in a Documents folder that the fixture points the platform at. Files
 * are read back as bytes, and the RIFF size at offset 4 and the data size at offset 40 are checked
 * against the float bytes written. The tests cover the log lines of starting and stopping a
 * recording, and turning the switch off from the test thread, a worker thread and a block
 * subscriber. They also cover failing starts and a restart on an output change.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "TapFixture.h"

namespace audrel::testing {
namespace {

namespace fs = std::filesystem;

// A Documents folder of the test's own (XDG_DOCUMENTS_DIR is the first place the platform looks).
class Recording : public TapFixture {
protected:
    void SetUp() override {
        // The process ID in the folder name keeps concurrent test processes apart, and remove_all
        // clears a leftover folder.
        documents = fs::temp_directory_path() / ("audrel-docs-" + std::to_string(::getpid()));
        fs::remove_all(documents);
        fs::create_directories(documents);
        ::setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
        file = documents / "coreaudio_recording.wav";
        // The environment variable is set before the base SetUp builds the source.
        TapFixture::SetUp();
    }
    void TearDown() override {
        // The source is torn down before its folder is removed.
        TapFixture::TearDown();
        ::unsetenv("XDG_DOCUMENTS_DIR");
        fs::remove_all(documents);
    }

    std::vector<char> fileBytes() const {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The 32-bit field is copied in host byte order.
    static std::uint32_t u32(const std::vector<char>& bytes, std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    // Pushes `frames` samples and waits until the blocks they complete have been sent (the file is
    // written before the blocks are cut).
    void pushAndWait(std::size_t frames, std::size_t blocksAfter) {
        ASSERT_EQ(pushFloats(frames), 1u);
        ASSERT_TRUE(blocks.waitForCount(blocksAfter));
    }

    fs::path documents;
    fs::path file;
};

TEST_F(Recording, SwitchOffRecordsNothing) {
    source->startCapturing();
    pushAndWait(512, 1);
    source->stopCapturing();
    EXPECT_EQ(messages(), (std::vector<std::string>{"Starting global audio tap capture", "Stopping global audio tap capture",
                                                   "Tearing down global audio tap capture",
                                                   "Global audio tap capture stopped and turn down"}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(source->recordingPath(), std::nullopt);
}

TEST_F(Recording, SwitchOnRecordsEveryConvertedSampleUntilTheStop) {
    source->setIsRecordingEnabled(true);
    source->startCapturing();
    const std::string path = file.string();
    EXPECT_EQ(messages(), (std::vector<std::string>{"Starting global audio tap capture", "Will attempt to record to: " + path,
                                                   "Attempting to start recording to " + path,
                                                   "Successfully started recording to " + path}));
    EXPECT_EQ(source->recordingPath(), path);
    EXPECT_TRUE(source->isRecording());
    EXPECT_TRUE(source->wavWriter());
    ASSERT_EQ(pushFloats(0), 1u);  // an empty cycle writes nothing
    // 1000 samples yield one block. The file is written before the blocks are cut, so it also
    // receives the 488 samples that are still waiting.
    pushAndWait(1000, 1);
    source->stopCapturing();
    EXPECT_FALSE(source->isRecording());
    EXPECT_FALSE(source->wavWriter());
    // The skip of four passes over the start line and the three recording lines.
    EXPECT_EQ(messagesAfter(4), (std::vector<std::string>{"Stopping global audio tap capture", "Stopped recording",
                                                         "Tearing down global audio tap capture",
                                                         "Global audio tap capture stopped and turn down"}));
    const auto bytes = fileBytes();
    // 1000 float samples take 4000 bytes, after the 44-byte header.
    ASSERT_EQ(bytes.size(), 44u + 4000u);
    // The RIFF size is the file size minus 8: 4044 - 8 = 4036.
    EXPECT_EQ(u32(bytes, 4), 4036u);
    EXPECT_EQ(u32(bytes, 40), 4000u);
    float sample = 0;
    // Sample 999 starts at byte 44 + 4 * 999.
    std::memcpy(&sample, bytes.data() + 44 + 4 * 999, 4);
    EXPECT_FLOAT_EQ(sample, 999e-4f);
}

TEST_F(Recording, TurningTheSwitchOffClosesTheFileAndCaptureGoesOn) {
    source->setIsRecordingEnabled(true);
    source->startCapturing();
    pushAndWait(512, 1);
    source->setIsRecordingEnabled(false);
    EXPECT_EQ(messages().back(), "Stopped recording");
    EXPECT_FALSE(source->isRecording());
    // The second 512 samples arrive after the switch was turned off, so the file keeps only the
    // first 2048 bytes.
    pushAndWait(512, 2);
    EXPECT_TRUE(source->isRunning());
    const auto bytes = fileBytes();
    EXPECT_EQ(bytes.size(), 44u + 2048u);
    EXPECT_EQ(u32(bytes, 40), 2048u);
}

// Again and again, the switch turned off while another thread keeps cycles coming: the writer leaves the IO
// procedure without a race, every file is complete, and capture goes on.
TEST_F(Recording, TurningTheSwitchOffWhileCyclesArriveLeavesACompleteFileEveryTime) {
    source->startCapturing();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path roundFile = documents / ("round" + std::to_string(round) + ".wav");
        source->setIsRecordingEnabled(true);
        // Each round records to its own file.
        source->startRecording(roundFile);
        ASSERT_TRUE(source->isRecording());
        std::atomic<bool> done{false};
        // One cycle at a time, the next once the last one's block is out: the stop meets a cycle being
        // written, and the queue never piles up behind an unbounded producer.
        std::thread cycles([&] {
            while (!done.load()) {
                const std::size_t before = blocks.size();
                if (pushFloats(512) != 1u || !blocks.waitForCount(before + 1)) return;
            }
        });
        // Waiting for two more blocks ensures the recording took at least one block before the
        // switch goes off.
        ASSERT_TRUE(blocks.waitForCount(blocks.size() + 2));
        source->setIsRecordingEnabled(false);
        done.store(true);
        cycles.join();
        EXPECT_FALSE(source->isRecording());
        std::ifstream in(roundFile, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_GE(bytes.size(), 44u + 2048u);  // more than one block of this recording
        // Both header sizes must match the bytes actually on disk, which shows the header was
        // finished after the last write.
        EXPECT_EQ(u32(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(u32(bytes, 40), bytes.size() - 44);
    }
    // Capture must go on delivering after the 50 rounds.
    pushAndWait(512, blocks.size() + 1);
    EXPECT_TRUE(source->isRunning());
}

TEST_F(Recording, TheSwitchCanBeTurnedOffFromABlockSubscriber) {
    source->setIsRecordingEnabled(true);
    source->startCapturing();
    std::promise<void> turnedOff;
    // This subscriber turns the switch off from inside the block callback on the capture queue.
    auto turnOff = source->audioBufferStream().sink([&](const SampleBlock&) {
        source->setIsRecordingEnabled(false);
        turnedOff.set_value();
    });
    pushAndWait(512, 1);
    // The fixture's own block counter may see the block before this subscriber has run.
    ASSERT_EQ(turnedOff.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(source->isRecording());
    // Only the first block's 512 samples, 2048 bytes, reach the file.
    EXPECT_EQ(u32(fileBytes(), 40), 2048u);
}

TEST_F(Recording, AStartWhileRecordingOrWithTheSwitchOffDoesNothing) {
    source->startCapturing();
    source->startRecording(documents / "other.wav");
    // Apart from the start line, nothing is logged.
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_FALSE(fs::exists(documents / "other.wav"));
}

TEST_F(Recording, StartingARecordingOfAStoppedSourceFails) {
    // The call without a path logs the path it would use and then throws notRunning. The call with
    // an explicit path throws without logging.
    EXPECT_EQ(failureOf([&] { source->startRecording(); }), Case::notRunning);
    EXPECT_EQ(messages(), std::vector<std::string>{"Will attempt to record to: " + file.string()});
    EXPECT_EQ(failureOf([&] { source->startRecording(file); }), Case::notRunning);
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Recording, StoppingWithNothingOpenOnlyWarns) {
    source->stopRecording();
    EXPECT_EQ(lines(), (std::vector<Line>{{"Warning", "Attempted to stop recording but not recording"}}));
}

TEST_F(Recording, AWriterThatCannotBeMadeFailsTheStartButTheCaptureRuns) {
    // With the Documents folder gone, the writer cannot be made.
    fs::remove_all(documents);
    source->setIsRecordingEnabled(true);
    // The start throws unknownError, yet capture keeps running and the recording path stays set.
    EXPECT_EQ(failureOf([&] { source->startCapturing(); }), Case::unknownError);
    EXPECT_TRUE(source->isRunning());
    EXPECT_FALSE(source->isRecording());
    EXPECT_EQ(lines().back(), (Line{"Error", "Failed to create WAV writer"}));
    EXPECT_EQ(source->recordingPath(), file.string());
    // Blocks keep flowing without a recording.
    pushAndWait(512, 1);
}

TEST_F(Recording, ARestartOnAnOutputChangeStartsTheFileOver) {
    machine->connect(sim::SimDevice{"hdmi-uid", "HDMI", {}, {2}, true, false});
    source->setIsRecordingEnabled(true);
    source->startCapturing();
    // 1024 samples are written before the output change.
    pushAndWait(1024, 2);
    machine->setDefaultOutput("hdmi-uid");
    ASSERT_TRUE(eventually([&] { return logged("Output device changed from Speakers (spk-uid) to HDMI (hdmi-uid)"); }));
    EXPECT_TRUE(source->isRecording());
    pushAndWait(512, 3);
    source->stopCapturing();
    // After the restart, the file holds only the 512 samples pushed since then (2048 bytes), not
    // the 1024 from before it.
    EXPECT_EQ(u32(fileBytes(), 40), 2048u);
}

}  // namespace
}  // namespace audrel::testing
