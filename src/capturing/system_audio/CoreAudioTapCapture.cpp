#include "capturing/system_audio/CoreAudioTapCapture.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "capturing/system_audio/ReturnAfterFailure.h"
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

    // One start, stop or restart at a time; never taken on the capture queue.
    std::mutex lifecycleMutex;
    // Under lifecycleMutex.
    bool isTapPrepared = false;
    hal::ObjectID aggregateDeviceID = AudioObjectID::unknown;
    std::optional<hal::IOProcID> deviceProcID;
    std::optional<std::string> lastOutputDeviceName;
    // The default output device just before the tap was made: what the tap records.
    std::optional<hal::ObjectID> preparedOnOutput;
    std::uint64_t runs = 0;
    // The restart decided on an output change and not yet ended (0: none). It keeps isRunning up: to
    // its owner the source runs on, and an owner's stop in the meantime cancels it.
    std::uint64_t pendingRestart = 0;
    std::uint64_t restartTickets = 0;
    // pendingRestart != 0, for the listener's look without the lock.
    std::atomic<bool> restarting{false};
    // Stops asked for by the owner (the host's stops and the destruction), counted on entry: a return
    // after a failure decided before one of them must not turn the capture back on after it.
    std::atomic<std::uint64_t> ownerStops{0};
    // Under lifecycleMutex. The run an output-change restart tore down (0: none since the owner's last
    // stop), and why it stopped on its own if it did: a lost server also moves the default output, so its
    // notice may come while that restart is pending, and the restart then fails.
    std::uint64_t tornDownRun = 0;
    std::optional<std::string> tornDownCause;
    // An output change came while a restart ran (and was left to the restart's own look).
    std::atomic<bool> changedDuringRestart{false};
    // Read by the IO procedure: the run whose cycles are taken (0: none); a cycle of an earlier run that
    // was still queued is dropped.
    std::atomic<std::uint64_t> activeRun{0};
    std::atomic<hal::ObjectID> tapID{AudioObjectID::unknown};
    // From a successful start to the owner's stop, through restarts; down after a failed restart.
    std::atomic<bool> isRunning{false};
    // Down because its device stopped on its own (the server went away, the output was removed): the
    // next output change starts it again, unless an owner's stop comes first. Set before isRunning
    // turns false, cleared after it turns true, so a reader that reads isRunning first sees one of them.
    std::atomic<bool> awaitsReturn{false};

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
        startLocked(false);
    }

    // A restart's start also runs under the running flag that the restart kept up.
    void startLocked(bool restart) {
        log("Starting global audio tap capture");
        if (!restart && isRunning.load()) throw Error(Error::Case::alreadyRunning);
        try {
            beginRun();
        } catch (...) {
            isRunning.store(false);
            throw;
        }
        isRunning.store(true);
        awaitsReturn.store(false);
        endRestart();
        followIfOutputMoved();
        if (isRecordingEnabled.load()) startRecordingToDocuments();
    }

    // A failure undoes what this run made, in reverse order: a tap or a private device whose identifier
    // the next start overwrote would be held for the life of the process.
    void beginRun() {
        try {
            prepareCapture();
            startTapCapture();
        } catch (...) {
            destroyRecorded(false);
            throw;
        }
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
        preparedOnOutput = defaultOutputDevice();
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
        const std::uint64_t run = ++runs;
        hal::IOProcID proc = hal::kNoIOProc;
        const hal::Status created = hardware().createIOProcID(
            aggregateDeviceID, *captureQueue,
            [weak, run](const hal::AudioTimeStamp&, const media::AudioBufferList& input, const hal::AudioTimeStamp&,
                        media::AudioBufferList&, const hal::AudioTimeStamp&) {
                if (auto self = weak.lock()) self->ioProc(run, input);
            },
            proc);
        if (created != hal::status::noError || proc == hal::kNoIOProc) throw Error(Error::Case::ioProcCreationFailed);
        deviceProcID = proc;
        // Heard on the capture queue, which never takes the lifecycle lock: handled in a task of its own.
        // A backend that cannot tell leaves the failure unnoticed, as before.
        (void)hardware().setIOProcStoppedHandler(
            aggregateDeviceID, proc, [weak, run](const std::string& cause) {
                platform::runTask([weak, run, cause] {
                    if (auto self = weak.lock()) self->deviceStoppedOnItsOwn(run, cause);
                });
            });
        if (hardware().deviceStart(aggregateDeviceID, proc) != hal::status::noError)
            throw Error(Error::Case::deviceStartFailed);
        activeRun.store(run);
    }

    // The owner's stop. A restart decided before it, not yet begun, gives way: it had already torn the
    // capture down, so the stop succeeds without a second teardown. The completion runs after the lock
    // is released, on this thread.
    void stop(const std::function<void()>& completionHandler) {
        ownerStops.fetch_add(1);
        {
            std::lock_guard lifecycle(lifecycleMutex);
            log("Stopping global audio tap capture");
            // A source down after a failure stays down once its owner stopped it.
            awaitsReturn.store(false);
            tornDownRun = 0;
            if (!isRunning.load()) throw Error(Error::Case::notRunning);
            const bool tornDownForRestart = pendingRestart != 0;
            endRestart();
            isRunning.store(false);
            if (!tornDownForRestart) {
                if (isRecording.load()) stopRecording();
                stopTapCapture();
            }
        }
        if (completionHandler) completionHandler();
    }

    void stopTapCapture() {
        log("Tearing down global audio tap capture");
        if (isRecording.load()) stopRecording();
        destroyRecorded(true);
        log("Global audio tap capture stopped and turn down");
    }

    // Stops and destroys what is recorded, in the fixed order: IO procedure, aggregate device, tap; a
    // failing call does not stop the later ones. Warned about in a teardown, ignored in an undo.
    void destroyRecorded(bool warn) {
        // Cleared first: cycles still queued send nothing once the stop has begun.
        activeRun.store(0);
        auto& hw = hardware();
        const auto check = [&](hal::Status status, const char* failure) {
            if (warn && status != hal::status::noError) log(failure + std::to_string(status), LogLevel::warning);
        };
        if (AudioObjectID(aggregateDeviceID).isValid()) {
            if (deviceProcID) {
                check(hw.deviceStop(aggregateDeviceID, *deviceProcID), "Failed to stop aggregate device: ");
                check(hw.destroyIOProcID(aggregateDeviceID, *deviceProcID), "Failed to destroy device I/O proc: ");
            }
            check(hw.destroyAggregateDevice(aggregateDeviceID), "Failed to destroy aggregate device: ");
            aggregateDeviceID = AudioObjectID::unknown;
            deviceProcID.reset();
        }
        if (const hal::ObjectID tap = tapID.load(); AudioObjectID(tap).isValid()) {
            check(hw.destroyProcessTap(tap), "Failed to destroy audio tap: ");
            tapID.store(AudioObjectID::unknown);
        }
        isTapPrepared = false;
    }

    // The IO procedure of `run` stopped on its own: the source goes down, tells its owner once, and waits
    // for the next output change to come back. An earlier run's failure, or one whose run a restart has
    // already torn down, leaves the source alone.
    void deviceStoppedOnItsOwn(std::uint64_t run, const std::string& cause) {
        std::unique_lock lifecycle(lifecycleMutex);
        if (run != 0 && run == tornDownRun && pendingRestart != 0) {
            tornDownCause = cause;  // the pending restart decides
            return;
        }
        if (!isRunning.load() || pendingRestart != 0 || activeRun.load() != run) return;
        awaitsReturn.store(true);  // before isRunning turns false: a stop that reads both sees one
        isRunning.store(false);
        stopTapCapture();
        goDownLocked(std::move(lifecycle), cause);
    }

    // Under lifecycleMutex, which it releases before telling the owner.
    void goDownLocked(std::unique_lock<std::mutex> lifecycle, const std::string& cause) {
        awaitsReturn.store(true);
        tornDownRun = 0;
        lifecycle.unlock();
        eventStream.send(NuvraAudioEvent(std::nullopt, "System audio capture stopped: " + cause,
                                         NuvraAudioEventLevel::error));
    }

    // On an output change after such a failure: starts again unless an owner's stop came after the decision.
    void resume() {
        startAgainUnlessStopped(weak_from_this(), ownerStops.load(), [](Impl& self) {
            try {
                self.startLocked(false);
            } catch (...) {
                return;  // the failed start undid its work; the next output change tries again
            }
            self.log("Global audio tap capture is back on " + self.currentOutputName().value_or("Unknown"));
        });
    }

    // ---- delivery (capture queue) ------------------------------------------------------------------

    void ioProc(std::uint64_t run, const media::AudioBufferList& input) {
        if (run != activeRun.load()) return;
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
        // The cutter holds 8192 samples and drops its oldest beyond that: a longer delivery goes in by
        // pieces, each emptied of its blocks before the next, so that no sample is lost.
        constexpr auto piece = static_cast<std::size_t>(AudioBuffer::bufferSize - AudioBuffer::sampleLength);
        for (std::size_t at = 0; at < samples.size(); at += piece) {
            audioBuffer.addSamples(samples.subspan(at, std::min(piece, samples.size() - at)));
            while (audioBuffer.getSamples(block)) audioBufferStream.send(block);
        }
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

    // A change that comes while a restart runs is not acted on then: the restart looks once more when it
    // ends. `onlyIfMoved`: that look, which restarts only when the default is not the tap's output.
    void changeAudioFormat(bool onlyIfMoved = false) {
        if (!isRunning.load()) {
            if (awaitsReturn.load()) resume();
            return;
        }
        if (restarting.load()) {
            changedDuringRestart.store(true);
            return;
        }
        std::uint64_t ticket = 0;
        std::optional<std::string> previous;
        {
            std::lock_guard lifecycle(lifecycleMutex);
            if (!isRunning.load() || pendingRestart != 0) return;
            if (onlyIfMoved && defaultOutputDevice() == preparedOnOutput) return;
            previous = lastOutputDeviceName;
            ticket = pendingRestart = ++restartTickets;
            tornDownRun = activeRun.load();
            tornDownCause.reset();
            changedDuringRestart.store(false);
            restarting.store(true);
            log("Stopping global audio tap capture");
            if (isRecording.load()) stopRecording();
            stopTapCapture();
        }
        // Begun from the main queue once the current item is done, so that every other entry of the same
        // listener call still finds the restart pending.
        std::weak_ptr<Impl> weak = weak_from_this();
        DispatchQueue::main().async([weak, ticket, previous] {
            platform::runTask([weak, ticket, previous] {
                if (auto self = weak.lock()) self->restart(ticket, previous);
            });
        });
    }

    void restart(std::uint64_t ticket, const std::optional<std::string>& previous) {
        std::unique_lock lifecycle(lifecycleMutex);
        if (pendingRestart != ticket) return;  // the owner stopped the source meanwhile
        std::optional<std::string> failure;
        try {
            startLocked(true);
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = std::string(Error(Error::Case::unknownError).what());
        }
        if (failure) {
            // A failed capture left the source stopped: it goes down with the reason (the cause the run it
            // replaced stopped for, if it did), and waits for the next output change. A change dropped
            // while this restart ran may be that one: it is looked at once more. Set before the restart
            // ends, so that a stop reading isRunning and then awaitsRestart() sees one of them.
            awaitsReturn.store(true);
            endRestart();
            const bool lookAgain = changedDuringRestart.exchange(false);
            goDownLocked(std::move(lifecycle), tornDownCause.value_or(*failure));
            if (lookAgain) resume();
            return;
        }
        log("Output device changed from " + previous.value_or("Unknown") + " to " +
            currentOutputName().value_or("Unknown"));
    }

    // Under lifecycleMutex.
    void endRestart() {
        pendingRestart = 0;
        restarting.store(false);
    }

    // Under lifecycleMutex, once changes are acted on again (running, no restart pending): a change
    // whose notice came while the capture was being built was dropped, and the server changes its
    // default before it tells anyone, so one look now catches it.
    void followIfOutputMoved() {
        if (defaultOutputDevice() == preparedOnOutput) return;
        std::weak_ptr<Impl> weak = weak_from_this();
        DispatchQueue::main().async([weak] {
            if (auto self = weak.lock()) self->changeAudioFormat(true);
        });
    }

    // One plain read: the comparison needs the identifier only.
    static std::optional<hal::ObjectID> defaultOutputDevice() {
        hal::ObjectID device = AudioObjectID::unknown;
        if (hal::readObjectID(hardware(), AudioObjectID::system,
                              getPropertyAddress(hal::selector::defaultOutputDevice), device) != hal::status::noError)
            return std::nullopt;
        return device;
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
    // An owner's stop: a restart not yet begun gives way to it.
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
bool CoreAudioTapCapture::awaitsRestart() const { return impl_->awaitsReturn.load() || impl_->restarting.load(); }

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
