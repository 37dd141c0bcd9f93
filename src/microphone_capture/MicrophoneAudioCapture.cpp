#include "microphone_capture/MicrophoneAudioCapture.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "audio_processing/AudioProcessing.h"
#include "audio_processing/FloatText.h"
#include "platform/Platform.h"
#include "platform/capture/CallStack.h"
#include "platform/core/Executor.h"

namespace audrel {

namespace capture = platform::capture;
using platform::DispatchQueue;

namespace {

// Runtime errors of a device that went away or is not there; the device notifications cover them.
constexpr std::int64_t kIgnoredRuntimeErrorCodes[] = {capture::errorCode::deviceWasDisconnected,
                                                     capture::errorCode::deviceNotConnected};

NuvraAudioEvent info(std::string message) {
    return NuvraAudioEvent(std::nullopt, std::move(message), NuvraAudioEventLevel::info);
}

// Runs `work` on the shared background executor and waits for it. Its known errors come back as values
// and are thrown afresh here, so that no exception object is shared between the two threads.
void runOnExecutor(std::function<void()> work) {
    using Outcome = std::variant<std::monostate, MicrophoneAudioCaptureError, platform::PlatformError, std::exception_ptr>;
    auto done = std::make_shared<std::promise<Outcome>>();
    auto future = done->get_future();
    platform::runTask([work = std::move(work), done] {
        Outcome outcome;
        try {
            work();
        } catch (const MicrophoneAudioCaptureError& e) {
            outcome = e;
        } catch (const platform::PlatformError& e) {
            outcome = e;
        } catch (...) {
            outcome = std::current_exception();
        }
        done->set_value(std::move(outcome));
    });
    const Outcome outcome = future.get();
    if (auto* e = std::get_if<MicrophoneAudioCaptureError>(&outcome)) throw MicrophoneAudioCaptureError(*e);
    if (auto* e = std::get_if<platform::PlatformError>(&outcome)) throw platform::PlatformError(*e);
    if (auto* e = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*e);
}

// Unlocks a device locked for configuration when it goes out of scope.
struct ConfigurationLock {
    capture::CaptureDevice& device;
    ~ConfigurationLock() { device.unlockForConfiguration(); }
};

}  // namespace

struct MicrophoneAudioCapture::Impl : std::enable_shared_from_this<Impl> {
    std::shared_ptr<capture::CaptureSession> captureSession = platform::captureSystem().makeSession();
    mutable std::mutex deviceMutex;  // captureDevice is set on the executor and read on the main queue
    std::shared_ptr<capture::CaptureDevice> captureDevice;
    std::shared_ptr<DispatchQueue> audioSessionQueue = DispatchQueue::makeSerial("AudioSessionQueue");
    std::shared_ptr<capture::AudioDataOutput> audioOutput = std::make_shared<capture::AudioDataOutput>();
    std::atomic<bool> logBufferInfo{false};
    std::vector<platform::Cancellable> cancellables;
    AudioBuffer audioBuffer;  // only on audioSessionQueue
    // Reused from one delivery to the next, so that a delivery allocates nothing; only on audioSessionQueue.
    std::shared_ptr<platform::media::PCMBuffer> pcmBuffer;
    std::vector<float> floatSamples;
    SampleBlock block;
    platform::PassthroughSubject<SampleBlock> audioBufferStream;
    platform::PassthroughSubject<NuvraAudioEvent> eventStream;
    CoreAudioInputMonitor inputMonitor;
    // Changed only between sessions, while nothing is being delivered: see start().
    std::atomic<std::uint64_t> session{0};
    std::atomic<bool> isRestarting{false};  // decided on the main queue, cleared there when a restart ends
    // The owner's start holds: set by a start that went through, cleared only by the owner's stop. While
    // it holds and the session is down (it failed, the server went away), the next change of the default
    // input device (also the server's return) starts it again.
    std::atomic<bool> wanted{false};
    // A change of the default input came while a restart ran and was dropped; on the main queue.
    bool changedDuringRestart = false;
    // One start, stop or restart at a time: two overlapping starts would both pass the running check and
    // configure the session twice.
    std::mutex lifecycleMutex;
    mutable std::mutex settingsMutex;
    capture::AudioSettings audioSettings{
        {std::string(capture::kSampleRateKey), std::int64_t{48000}},
        {std::string(capture::kNumberOfChannelsKey), std::int64_t{1}},
        {std::string(capture::kFormatIDKey), platform::media::kLinearPCMFormatID},
    };

    void send(NuvraAudioEvent event) const { eventStream.send(event); }
    bool isRunning() const { return captureSession->isRunning(); }
    capture::AuthorizationStatus authorizationStatus() const {
        return platform::captureSystem().authorizationStatus();
    }
    std::shared_ptr<capture::CaptureDevice> currentDevice() const {
        std::lock_guard lock(deviceMutex);
        return captureDevice;
    }
    capture::AudioSettings currentSettings() const {
        std::lock_guard lock(settingsMutex);
        return audioSettings;
    }

    // Construction steps that need the object to be shared already (the handlers hold it weakly).
    void setUp() {
        addNotificationObservers();
        std::weak_ptr<Impl> weak = weak_from_this();
        cancellables.push_back(AudioProcessing::eventStream().sink([weak](const NuvraAudioEvent& event) {
            if (auto self = weak.lock()) self->send(event);
        }));
        obtainMicrophoneAccessIfNeeded([weak](bool granted) {
            if (auto self = weak.lock())
                self->send(info(std::string("Requesting microphone access result: ") + (granted ? "Success" : "Failed")));
        });
    }

    void obtainMicrophoneAccessIfNeeded(std::function<void(bool)> completion) {
        switch (authorizationStatus()) {
            case capture::AuthorizationStatus::notDetermined:
                send(info("Requesting microphone access..."));
                platform::captureSystem().requestAccess(std::move(completion));
                return;
            case capture::AuthorizationStatus::authorized: completion(true); return;
            case capture::AuthorizationStatus::denied:
            case capture::AuthorizationStatus::restricted: completion(false); return;
        }
    }

    void addNotificationObservers() {
        std::weak_ptr<Impl> weak = weak_from_this();
        // The capture layer sends every notification from the main queue.
        cancellables.push_back(platform::captureSystem().notifications().sink(
            [weak](const capture::CaptureNotification& note) {
                if (auto self = weak.lock()) self->handleNotification(note);
            }));
        inputMonitor.setOnConfigurationChanged([weak] {
            DispatchQueue::main().async([weak] {
                if (auto self = weak.lock()) self->restartIfRunning();
            });
        });
    }

    void handleNotification(const capture::CaptureNotification& note) {
        using Kind = capture::NotificationKind;
        const bool fromOurSession = note.session == captureSession.get();
        switch (note.kind) {
            case Kind::sessionRuntimeError:
                if (fromOurSession) handleRuntimeError(note);
                return;
            case Kind::sessionDidStartRunning:
                if (fromOurSession) send(info("Started microphone capture"));
                return;
            case Kind::sessionDidStopRunning:
                if (fromOurSession) send(info("Stopped microphone capture"));
                return;
            case Kind::deviceWasConnected:
                send(info("Connected capture device " + (note.device ? note.device->uniqueID() : std::string())));
                return;
            case Kind::deviceWasDisconnected: handleDisconnection(note); return;
        }
    }

    void handleRuntimeError(const capture::CaptureNotification& note) {
        if (!note.error || note.error->domain() != capture::kErrorDomain) return;
        if (std::ranges::find(kIgnoredRuntimeErrorCodes, note.error->code()) != std::end(kIgnoredRuntimeErrorCodes))
            return;
        std::string stack;
        for (const auto& frame : platform::callStackSymbols()) {
            if (!stack.empty()) stack += "\n";
            stack += frame;
        }
        send(nuvraAudioEvent(MicrophoneAudioCaptureError::Case::sessionRuntimeFailed,
                             note.error->description() + "\n" + stack));
    }

    void handleDisconnection(const capture::CaptureNotification& note) {
        const std::string uid = note.device ? note.device->uniqueID() : std::string();
        send(info("Disconnected capture device with ID " + uid));
        auto inUse = currentDevice();
        if (isRunning() && note.device && inUse && inUse->uniqueID() == uid)
            send(NuvraAudioEvent(std::nullopt, "Disconnected device with ID " + uid + " that was in use",
                                 NuvraAudioEventLevel::warning));
    }

    // On the main queue. Changes that arrive while a restart runs are dropped, unless the session is down
    // when that restart ends: the dropped change may have been the server's return, its only way back.
    void restartIfRunning() {
        if (!isRunning() && !wanted.load()) return;
        if (isRestarting.load()) {
            changedDuringRestart = true;
            return;
        }
        isRestarting.store(true);
        platform::runTask([self = shared_from_this()] {
            std::lock_guard lifecycle(self->lifecycleMutex);
            // A stop that came between the decision and this task wins: restarting now would turn the
            // microphone back on after its owner stopped it.
            const bool running = self->isRunning();
            bool started = running || self->wanted.load();
            if (started) {
                if (running) {
                    try {
                        self->stop(false);
                    } catch (...) {
                    }
                }
                try {
                    self->start();
                } catch (...) {
                    started = false;
                }
            }
            DispatchQueue::main().async([self, started] {
                if (started) {
                    self->send(info("Input device changed from " +
                                    self->inputMonitor.previousInputDeviceName().value_or("Unknown") + " to " +
                                    self->inputMonitor.inputDeviceName().value_or("Unknown")));
                } else {
                    self->send(info("mic_restart_failed"));
                }
                self->isRestarting.store(false);
                if (std::exchange(self->changedDuringRestart, false) && !self->isRunning()) self->restartIfRunning();
            });
        });
    }

    // On the executor, under lifecycleMutex.
    void start() {
        logBufferInfo.store(true);
        send(info("Starting microphone capture"));
        if (isRunning()) throw MicrophoneAudioCaptureError(MicrophoneAudioCaptureError::Case::alreadyRunning);
        configureAudioInput();
        // Listening before the session runs: a change right after it starts (the server gone and back)
        // must not be taken as the monitor's starting point.
        inputMonitor.startMonitoring();
        // Numbered once the last session's buffers have all been sent (one that went down by itself was
        // not drained by a stop), so that a block read on the delivery queue names its own session.
        audioSessionQueue->sync([] {});
        session.fetch_add(1);
        captureSession->startRunning();  // a failure to start arrives as a runtime-error notification
        wanted.store(true);
    }

    // On the executor, under lifecycleMutex. The owner's stop also reaches a session that went down by
    // itself: it stays down, and its owner hears that it was not running.
    void stop(bool byOwner) {
        if (byOwner && wanted.exchange(false) && !isRunning()) inputMonitor.stopMonitoring();
        if (!isRunning()) throw MicrophoneAudioCaptureError(MicrophoneAudioCaptureError::Case::notRunning);
        send(info("Stopping microphone capture"));
        inputMonitor.stopMonitoring();
        captureSession->stopRunning();
        // A buffer that found the session running is sent before the stop returns, so that no block of
        // this session reaches a subscription made after it (the next start's).
        audioSessionQueue->sync([] {});
    }

    void configureAudioInput() {
        if (authorizationStatus() != capture::AuthorizationStatus::authorized) {
            send(nuvraAudioEvent(MicrophoneAudioCaptureError::Case::accessDenied));
            throw MicrophoneAudioCaptureError(MicrophoneAudioCaptureError::Case::accessDenied);
        }
        auto device = platform::captureSystem().defaultAudioDevice();
        if (!device) throw MicrophoneAudioCaptureError(MicrophoneAudioCaptureError::Case::noDevicesFound);
        setCaptureDevice(device);
        audioOutput->setAudioSettings(currentSettings());
        captureSession->removeOutput(*audioOutput);
        if (!captureSession->canAddOutput(*audioOutput))
            throw MicrophoneAudioCaptureError(MicrophoneAudioCaptureError::Case::invalidOutput);
        send(info("Adding audio output to microphone capture sessions"));
        std::weak_ptr<Impl> weak = weak_from_this();
        audioOutput->setSampleBufferDelegate(
            [weak](const platform::media::SampleBuffer& buffer) {
                if (auto self = weak.lock()) self->captureOutput(buffer);
            },
            audioSessionQueue);
        captureSession->addOutput(audioOutput);
    }

    void setCaptureDevice(const std::shared_ptr<capture::CaptureDevice>& device) {
        send(info("Setting a new capture device with identifier: " + device->uniqueID()));
        device->lockForConfiguration();  // its PlatformError passes through as it is
        std::shared_ptr<capture::DeviceInput> input;
        {
            ConfigurationLock locked{*device};  // spans the input's creation only
            send(info("Creating a new capture device input"));
            try {
                input = platform::captureSystem().makeDeviceInput(device);
            } catch (const platform::PlatformError&) {
                // Only whether an input was made counts.
            }
        }
        if (!input) throw MicrophoneAudioCaptureError(MicrophoneAudioCaptureError::Case::audioInputNotInitialized);
        send(info("Removing existing capture device inputs"));
        for (const auto& old : captureSession->inputs()) captureSession->removeInput(*old);
        if (!captureSession->canAddInput(*input))
            throw MicrophoneAudioCaptureError(MicrophoneAudioCaptureError::Case::invalidInput);
        send(info("Adding newly created capture device as session input"));
        captureSession->addInput(input);
        std::lock_guard lock(deviceMutex);
        captureDevice = device;
    }

    // On audioSessionQueue.
    void captureOutput(const platform::media::SampleBuffer& sampleBuffer) {
        // Taken at the start, so that a start during this buffer still marks the next one.
        const bool describe = logBufferInfo.exchange(false);
        std::shared_ptr<platform::media::PCMBuffer> pcm;
        try {
            pcm = AudioProcessing::createPCMBuffer(sampleBuffer, describe, pcmBuffer);
        } catch (const AudioProcessingError& error) {
            send(NuvraAudioEvent(error));
            return;
        }
        if (!pcm) return;
        // Mono float samples (what the microphone delivers) go to the chunker straight from the PCM buffer;
        // anything else is converted first.
        std::span<const float> samples;
        const auto floats = pcm->floatChannelData();
        if (pcm->format().channelCount() == 1 && !floats.empty() && floats[0] != nullptr && pcm->stride() == 1) {
            samples = std::span<const float>(floats[0], pcm->frameLength());
        } else {
            if (!AudioProcessing::pcmBufferFloatData(*pcm, floatSamples)) return;
            samples = floatSamples;
        }
        if (isRunning()) {
            audioBuffer.addSamples(samples);
            while (audioBuffer.getSamples(block)) audioBufferStream.send(block);
        } else {
            send(NuvraAudioEvent(std::nullopt,
                                 "Microphone audio capture is not running, but it's trying to stream this data: " +
                                     floatListText(samples),
                                 NuvraAudioEventLevel::warning));
        }
    }
};

MicrophoneAudioCapture::MicrophoneAudioCapture() : impl_(std::make_shared<Impl>()) { impl_->setUp(); }

// Ends the subscriptions at once, even while a restart task still holds the internals.
MicrophoneAudioCapture::~MicrophoneAudioCapture() {
    for (auto& c : impl_->cancellables) c.cancel();
}

const platform::PassthroughSubject<SampleBlock>& MicrophoneAudioCapture::audioBufferStream() const {
    return impl_->audioBufferStream;
}
const platform::PassthroughSubject<NuvraAudioEvent>& MicrophoneAudioCapture::eventStream() const {
    return impl_->eventStream;
}
bool MicrophoneAudioCapture::isRunning() const { return impl_->isRunning(); }
std::uint64_t MicrophoneAudioCapture::session() const { return impl_->session.load(); }

void MicrophoneAudioCapture::startCapturing() {
    runOnExecutor([impl = impl_] {
        std::lock_guard lifecycle(impl->lifecycleMutex);
        impl->start();
    });
}
void MicrophoneAudioCapture::stopCapturing() { stopCapturing(true); }
void MicrophoneAudioCapture::stopCapturing(bool) {
    runOnExecutor([impl = impl_] {
        std::lock_guard lifecycle(impl->lifecycleMutex);
        impl->stop(true);
    });
}

capture::AuthorizationStatus MicrophoneAudioCapture::authorizationStatus() const { return impl_->authorizationStatus(); }

void MicrophoneAudioCapture::setCaptureDevice(const std::shared_ptr<capture::CaptureDevice>& device) {
    impl_->setCaptureDevice(device);
}

void MicrophoneAudioCapture::setAudioSettings(capture::AudioSettings settings) {
    std::lock_guard lock(impl_->settingsMutex);
    impl_->audioSettings = std::move(settings);
}
capture::AudioSettings MicrophoneAudioCapture::audioSettings() const { return impl_->currentSettings(); }

// The chunker belongs to "AudioSessionQueue": a call from elsewhere is run there (inline when already on it).
void MicrophoneAudioCapture::captureOutput(const platform::media::SampleBuffer& sampleBuffer) {
    impl_->audioSessionQueue->sync([&] { impl_->captureOutput(sampleBuffer); });
}

bool MicrophoneAudioCapture::isRestarting() const { return impl_->isRestarting.load(); }

bool MicrophoneAudioCapture::awaitsRestart() const {
    return impl_->isRestarting.load() || (impl_->wanted.load() && !impl_->isRunning());
}

CoreAudioInputMonitor& MicrophoneAudioCapture::inputMonitor() { return impl_->inputMonitor; }

}  // namespace audrel
