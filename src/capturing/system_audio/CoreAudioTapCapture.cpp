#include "capturing/system_audio/CoreAudioTapCapture.h"

#include <atomic>
#include <mutex>
#include <new>

#include "extensions/AudioObjectID.h"
#include "platform/Platform.h"
#include "platform/core/Executor.h"
#include "platform/core/Uuid.h"
#include "platform/media/PCMBuffer.h"
#include "platform/system/DocumentsDirectory.h"
#include "processing/Converter.h"
#include "processing/WAVWriter.h"

namespace audrel {

namespace hal = platform::hal;
namespace media = platform::media;
using platform::DispatchQueue;
using Error = CoreAudioTapCaptureError;
using Process = NuvraLog::NuvraProcess;

const std::vector<hal::ObjectID> CoreAudioTapCapture::Constants::excludedProcessIDs{};

namespace {

constexpr std::string_view kRecordingFileName = "coreaudio_recording.wav";

// Views a tapped buffer list in place, in `reusable` when it is free; none when the list does not fit the
// format, or when the buffer cannot be made, so that a malformed cycle is dropped instead of ending the
// process.
std::shared_ptr<media::PCMBuffer> safeBuffer(const media::AudioFormat& format, const media::AudioBufferList& list,
                                             std::shared_ptr<media::PCMBuffer>& reusable) {
    try {
        return media::PCMBuffer::wrap(format, list, reusable);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool describesPCM(const media::StreamDescription& d) {
    return d.formatID == media::kLinearPCMFormatID && d.channelCount > 0 && d.sampleRate > 0;
}

}  // namespace

struct CoreAudioTapCapture::Impl : std::enable_shared_from_this<Impl> {
    platform::PassthroughSubject<SampleBlock> audioBufferStream;
    platform::PassthroughSubject<NuvraAudioEvent> eventStream;
    AudioBuffer audioBuffer;  // capture queue only
    SampleBlock block;        // reused for every block sent; capture queue only
    NuvraLogger& logger = NuvraLogger::shared();
    std::shared_ptr<DispatchQueue> captureQueue =
        DispatchQueue::makeSerial("CoreAudioTapCaptureQueue", platform::QoS::userInitiated);
    const hal::PropertyAddress outputListAddress =
        getPropertyAddress(hal::selector::defaultOutputDevice, hal::scope::global, hal::kElementMain);
    Converter converter;  // capture queue only
    std::shared_ptr<media::PCMBuffer> wrapped;  // the view of the last cycle, reused; capture queue only

    // One start or stop at a time; never taken on the capture queue.
    std::mutex lifecycleMutex;
    // Under lifecycleMutex.
    bool isTapPrepared = false;
    hal::ObjectID aggregateDeviceID = AudioObjectID::unknown;
    std::optional<hal::IOProcID> deviceProcID;
    std::optional<std::string> lastOutputDeviceName;
    // Stops asked for by the owner (the host's stops and the destruction), counted on entry, also when
    // they fail: a restart decided before one of them must not turn the capture back on after it.
    std::atomic<std::uint64_t> ownerStops{0};
    // Read by the IO procedure.
    std::atomic<hal::ObjectID> tapID{AudioObjectID::unknown};
    std::atomic<bool> isRunning{false};

    // The recording. The IO procedure only loads these; the writer is finished on the capture queue,
    // so no write of a cycle can overlap its finishing and the queue never waits for a host command.
    std::mutex recordingMutex;  // start and stop of a recording, recordingPath; never on the capture queue's path
    std::optional<std::string> recordingPath;
    // Not std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's inner lock with relaxed order after a
    // load, so a later exchange is not ordered after the load's read of the pointer (ThreadSanitizer reports
    // it). This lock only guards copying the pointer, is never held around a write, and the IO procedure
    // takes it only while a recording runs.
    mutable std::mutex writerMutex;
    std::shared_ptr<WAVWriter> wavWriterValue;
    std::shared_ptr<WAVWriter> loadWriter() const {
        std::lock_guard lock(writerMutex);
        return wavWriterValue;
    }
    std::shared_ptr<WAVWriter> exchangeWriter(std::shared_ptr<WAVWriter> writer) {
        std::lock_guard lock(writerMutex);
        wavWriterValue.swap(writer);
        return writer;
    }
    std::atomic<bool> isRecording{false};
    std::atomic<bool> isRecordingEnabled{false};

    mutable std::mutex tokenMutex;
    hal::PropertyListenerRef outputChangedToken;

    void log(const std::string& message, LogLevel level = LogLevel::info) const {
        logger.log(message, level, Process::systemAudioCapture);
    }
    static hal::AudioHardware& hardware() { return platform::hardware(); }

    // ---- start and stop ----------------------------------------------------------------------------

    void start() {
        std::lock_guard lifecycle(lifecycleMutex);
        startLocked();
    }

    // The restart's start: given way to an owner's stop that came after the restart was decided.
    bool restart(std::uint64_t ownerStopsWhenDecided) {
        std::lock_guard lifecycle(lifecycleMutex);
        if (ownerStops.load() != ownerStopsWhenDecided) return false;
        startLocked();
        return true;
    }

    void startLocked() {
        log("Starting global audio tap capture");
        if (isRunning.load()) throw Error(Error::Case::alreadyRunning);
        prepareCapture();
        startTapCapture();
        isRunning.store(true);
        if (isRecordingEnabled.load()) startRecordingToDocuments();
    }

    void prepareCapture() {
        if (isTapPrepared) return;
        auto description = hal::TapDescription::monoGlobalTapExcluding(Constants::excludedProcessIDs);
        description.uuid = platform::makeUuidString();
        description.muteBehavior = hal::TapMuteBehavior::unmuted;
        description.exclusive = true;
        description.mono = true;
        description.mixdown = true;
        description.stream = 0;
        hal::ObjectID tap = AudioObjectID::unknown;
        if (hardware().createProcessTap(description, tap) != hal::status::noError || !AudioObjectID(tap).isValid())
            throw Error(Error::Case::tapCreationFailed);
        tapID.store(tap);

        hal::AggregateDeviceDescription aggregate;
        aggregate.uid = platform::makeUuidString();
        aggregate.name = "GlobalTap-" + aggregate.uid;
        aggregate.isPrivate = true;
        aggregate.isStacked = false;
        aggregate.tapAutoStart = false;
        aggregate.taps = {hal::AggregateSubTap{description.uuid, true}};

        (void)AudioObjectID(tap).readAudioTapStreamBasicDescription();  // only whether the tap has a format

        hal::ObjectID device = AudioObjectID::unknown;
        if (hardware().createAggregateDevice(aggregate, device) != hal::status::noError ||
            !AudioObjectID(device).isValid())
            throw Error(Error::Case::aggregateDeviceCreationFailed);
        aggregateDeviceID = device;
        lastOutputDeviceName = currentOutputName();
        isTapPrepared = true;
    }

    void startTapCapture() {
        std::weak_ptr<Impl> weak = weak_from_this();
        hal::IOProcID proc = hal::kNoIOProc;
        const hal::Status created = hardware().createIOProcID(
            aggregateDeviceID, *captureQueue,
            [weak](const hal::AudioTimeStamp&, const media::AudioBufferList& input, const hal::AudioTimeStamp&,
                   media::AudioBufferList&, const hal::AudioTimeStamp&) {
                if (auto self = weak.lock()) self->ioProc(input);
            },
            proc);
        if (created != hal::status::noError || proc == hal::kNoIOProc) throw Error(Error::Case::ioProcCreationFailed);
        deviceProcID = proc;
        if (hardware().deviceStart(aggregateDeviceID, proc) != hal::status::noError)
            throw Error(Error::Case::deviceStartFailed);
    }

    // The completion runs after the lock is released, on this thread, as the stop's last step: the
    // restart it may begin then finds the source stopped and free to start.
    void stop(const std::function<void()>& completionHandler, bool byOwner = true) {
        if (byOwner) ownerStops.fetch_add(1);
        {
            std::lock_guard lifecycle(lifecycleMutex);
            log("Stopping global audio tap capture");
            if (!isRunning.load()) throw Error(Error::Case::notRunning);
            if (isRecording.load()) stopRecording();
            // Cleared before the teardown: cycles still queued send nothing once the stop has begun.
            isRunning.store(false);
            stopTapCapture();
        }
        if (completionHandler) completionHandler();
    }

    void stopTapCapture() {
        log("Tearing down global audio tap capture");
        if (isRecording.load()) stopRecording();
        auto& hw = hardware();
        if (AudioObjectID(aggregateDeviceID).isValid()) {
            if (deviceProcID) {
                if (const auto status = hw.deviceStop(aggregateDeviceID, *deviceProcID); status != hal::status::noError)
                    log("Failed to stop aggregate device: " + std::to_string(status), LogLevel::warning);
                if (const auto status = hw.destroyIOProcID(aggregateDeviceID, *deviceProcID);
                    status != hal::status::noError)
                    log("Failed to destroy device I/O proc: " + std::to_string(status), LogLevel::warning);
            }
            if (const auto status = hw.destroyAggregateDevice(aggregateDeviceID); status != hal::status::noError)
                log("Failed to destroy aggregate device: " + std::to_string(status), LogLevel::warning);
            aggregateDeviceID = AudioObjectID::unknown;
            deviceProcID.reset();
        }
        if (const hal::ObjectID tap = tapID.load(); AudioObjectID(tap).isValid()) {
            if (const auto status = hw.destroyProcessTap(tap); status != hal::status::noError)
                log("Failed to destroy audio tap: " + std::to_string(status), LogLevel::warning);
            tapID.store(AudioObjectID::unknown);
        }
        isTapPrepared = false;
        log("Global audio tap capture stopped and turn down");
    }

    // ---- delivery (capture queue) ------------------------------------------------------------------

    void ioProc(const media::AudioBufferList& input) {
        if (!isRunning.load()) return;
        media::StreamDescription description;
        try {
            description = AudioObjectID(tapID.load()).readAudioTapStreamBasicDescription();
        } catch (const Error&) {
            return;
        }
        if (!describesPCM(description)) return;
        const media::AudioFormat format(description);
        std::shared_ptr<media::PCMBuffer> converted;
        if (auto view = safeBuffer(format, input, wrapped)) {
            try {
                converted = converter.convertAudioBufferTo48kHz(view);
            } catch (const Error&) {
            }
        }
        if (!converted) {
            log("Failed to convert buffer to 48 KHZ", LogLevel::warning);
            return;
        }
        processBuffer(*converted);
    }

    void processBuffer(const media::PCMBuffer& buffer) {
        const auto channels = buffer.floatChannelData();
        if (channels.empty() || channels[0] == nullptr) return;
        const std::uint32_t frames = buffer.frameLength();
        if (frames == 0) return;
        const std::span<const float> samples(channels[0], frames);
        if (isRecordingEnabled.load() && isRecording.load()) {
            if (auto writer = loadWriter()) writer->write(samples);
        }
        audioBuffer.addSamples(samples);
        while (audioBuffer.getSamples(block)) audioBufferStream.send(block);
    }

    // ---- output-device changes (main queue) -------------------------------------------------------------

    void registerListeners() {
        std::weak_ptr<Impl> weak = weak_from_this();
        auto listener = std::make_shared<const hal::PropertyListener>(
            [weak](std::span<const hal::PropertyAddress> addresses) {
                for (const auto& address : addresses) {
                    if (address.selector != hal::selector::defaultOutputDevice) continue;
                    if (auto self = weak.lock()) self->changeAudioFormat();
                }
            });
        (void)hardware().addPropertyListener(AudioObjectID::system, outputListAddress, DispatchQueue::main(), listener);
        std::lock_guard lock(tokenMutex);
        outputChangedToken = std::move(listener);
    }

    void unregisterListeners() {
        hal::PropertyListenerRef token;
        {
            std::lock_guard lock(tokenMutex);
            token = std::move(outputChangedToken);
            outputChangedToken.reset();
        }
        if (!token) return;
        (void)hardware().removePropertyListener(AudioObjectID::system, outputListAddress, DispatchQueue::main(), token);
    }

    void changeAudioFormat() {
        if (!isRunning.load()) return;
        std::optional<std::string> previous;
        {
            std::lock_guard lifecycle(lifecycleMutex);
            previous = lastOutputDeviceName;
        }
        const std::uint64_t decided = ownerStops.load();
        std::weak_ptr<Impl> weak = weak_from_this();
        try {
            stop(
                [weak, previous, decided] {
                    // Begun from the main queue once the current item is done, so that every other
                    // entry of the same listener call still finds the source stopped.
                    DispatchQueue::main().async([weak, previous, decided] {
                        platform::runTask([weak, previous, decided] {
                            auto self = weak.lock();
                            if (!self) return;
                            try {
                                if (!self->restart(decided)) return;
                            } catch (...) {
                                return;  // the source stays stopped; the start logged what it could
                            }
                            const auto current = self->currentOutputName();
                            self->log("Output device changed from " + previous.value_or("Unknown") + " to " +
                                      current.value_or("Unknown"));
                        });
                    });
                },
                false);
        } catch (const Error&) {
            // Stopped in between: nothing to restart.
        }
    }

    static std::optional<std::string> currentOutputName() {
        AudioObjectID device;
        try {
            device = AudioObjectID::readDefaultOutputDevice();
        } catch (const Error&) {
            return std::nullopt;
        }
        std::string name;
        (void)hal::readString(hardware(), device, getPropertyAddress(hal::selector::name), name);
        try {
            const std::string uid = device.readDeviceUID();
            return name + " (" + uid + ")";
        } catch (const Error&) {
            return name;
        }
    }

    // ---- recording -------------------------------------------------------------------------------------

    void startRecording(const std::filesystem::path& fileURL) {
        std::lock_guard lock(recordingMutex);
        if (!isRunning.load()) throw Error(Error::Case::notRunning);
        if (isRecording.load() || !isRecordingEnabled.load()) return;
        const std::string path = fileURL.string();
        log("Attempting to start recording to " + path);
        recordingPath = path;
        std::shared_ptr<WAVWriter> writer =
            WAVWriter::make(fileURL, static_cast<std::uint32_t>(Constants::sampleRate));
        if (!writer) {
            log("Failed to create WAV writer", LogLevel::error);
            throw Error(Error::Case::unknownError);
        }
        exchangeWriter(std::move(writer));
        isRecording.store(true);
        log("Successfully started recording to " + path);
    }

    void startRecordingToDocuments() {
        const auto documents = platform::documentsDirectory();
        if (!documents) {
            // No home to find a Documents folder in: no file can be made.
            log("Failed to create WAV writer", LogLevel::error);
            throw Error(Error::Case::unknownError);
        }
        const auto fileURL = *documents / kRecordingFileName;
        log("Will attempt to record to: " + fileURL.string());
        startRecording(fileURL);
    }

    void stopRecording() {
        std::shared_ptr<WAVWriter> writer;
        {
            std::lock_guard lock(recordingMutex);
            if (!isRecording.load()) {
                log("Attempted to stop recording but not recording", LogLevel::warning);
                return;
            }
            writer = exchangeWriter(nullptr);
            isRecording.store(false);
        }
        // Finished on the capture queue, after any cycle that is writing: the file's sizes then count
        // every sample it holds. Inline when the switch is turned off from a block subscriber.
        if (writer) captureQueue->sync([&writer] { writer->finalize(); });
        log("Stopped recording");
    }

    void setIsRecordingEnabled(bool enabled) {
        isRecordingEnabled.store(enabled);
        if (!enabled && isRecording.load()) stopRecording();
    }
};

CoreAudioTapCapture::CoreAudioTapCapture() : impl_(std::make_shared<Impl>()) { registerListeners(); }

CoreAudioTapCapture::~CoreAudioTapCapture() {
    // An owner's stop: a restart still under way gives way to it.
    try {
        impl_->stop(nullptr);
    } catch (const Error&) {
    }
    // Not virtual here: a derived class is gone by now, so this is the one the constructor registered.
    CoreAudioTapCapture::unregisterListeners();
}

const platform::PassthroughSubject<SampleBlock>& CoreAudioTapCapture::audioBufferStream() const {
    return impl_->audioBufferStream;
}
const platform::PassthroughSubject<NuvraAudioEvent>& CoreAudioTapCapture::eventStream() const {
    return impl_->eventStream;
}
NuvraLogger& CoreAudioTapCapture::logger() const { return impl_->logger; }
bool CoreAudioTapCapture::isRunning() const { return impl_->isRunning.load(); }

void CoreAudioTapCapture::startCapturing() { impl_->start(); }
void CoreAudioTapCapture::stopCapturing() { impl_->stop(nullptr); }
void CoreAudioTapCapture::stopCapturing(std::function<void()> completionHandler) { impl_->stop(completionHandler); }

void CoreAudioTapCapture::changeAudioFormat() { impl_->changeAudioFormat(); }
std::optional<std::string> CoreAudioTapCapture::currentOutputName() const { return Impl::currentOutputName(); }

void CoreAudioTapCapture::registerListeners() { impl_->registerListeners(); }
void CoreAudioTapCapture::unregisterListeners() { impl_->unregisterListeners(); }
const hal::PropertyAddress& CoreAudioTapCapture::outputListAddress() const { return impl_->outputListAddress; }
hal::PropertyListenerRef CoreAudioTapCapture::outputChangedToken() const {
    std::lock_guard lock(impl_->tokenMutex);
    return impl_->outputChangedToken;
}

bool CoreAudioTapCapture::isRecordingEnabled() const { return impl_->isRecordingEnabled.load(); }
void CoreAudioTapCapture::setIsRecordingEnabled(bool enabled) { impl_->setIsRecordingEnabled(enabled); }
bool CoreAudioTapCapture::isRecording() const { return impl_->isRecording.load(); }
std::optional<std::string> CoreAudioTapCapture::recordingPath() const {
    std::lock_guard lock(impl_->recordingMutex);
    return impl_->recordingPath;
}
std::shared_ptr<WAVWriter> CoreAudioTapCapture::wavWriter() const { return impl_->loadWriter(); }
void CoreAudioTapCapture::startRecording(const std::filesystem::path& fileURL) {
    std::lock_guard lifecycle(impl_->lifecycleMutex);
    impl_->startRecording(fileURL);
}
void CoreAudioTapCapture::startRecording() {
    std::lock_guard lifecycle(impl_->lifecycleMutex);
    impl_->startRecordingToDocuments();
}
void CoreAudioTapCapture::stopRecording() { impl_->stopRecording(); }

}  // namespace audrel
