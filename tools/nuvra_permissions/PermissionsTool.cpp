/*
 * Turns the command line into one permission report and, optionally, a request or a reset, writing
 * every line through printLine. runPermissionsTool takes the permission from words[1] and the
 * action from words[2], prints the current state, then hands off to a request or reset helper. The
 * exit callback is reached at the end of runPermissionsTool, through an early return, or, for a
 * microphone request, from requestMicrophoneAccess once the answer has come. Exceptions thrown by
 * platform calls are written to standard error before the program ends.
 */
#include "PermissionsTool.h"

#include <exception>
#include <future>
#include <iostream>
#include <memory>

#include "SystemAudioPrompt.h"
#include "platform/Platform.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/Executor.h"

namespace audrel::permissions {

using platform::capture::AuthorizationStatus;

namespace {

constexpr std::string_view kNoArguments =
    R"(No arguments found. Add either "audio", "screen" or "system_audio" argument.)";
constexpr std::string_view kInvalidArgument =
    R"(Invalid argument. Use "audio", "screen" or "system_audio" as a first argument.)";
constexpr std::string_view kSystemAudioUnsupported = "System audio only capture is supported on macOS 14.2 and later";

// Builds the whole line first so that it reaches the stream in a single write, as printLine does.
void reportFailure(const std::exception& error) {
    std::cerr << ("nuvra_permissions: " + std::string(error.what()) + '\n') << std::flush;
}

enum class Action : std::uint8_t { none, request, reset };

// Example: {"prog", "screen", "reset", "<id>"} gives reset. A missing or unrecognised third word
// gives none, so only the state is printed.
Action actionOf(const Words& words) {
    if (words.size() < 3) return Action::none;
    if (words[2] == "request") return Action::request;
    if (words[2] == "reset") return Action::reset;
    return Action::none;
}

}  // namespace

// One write for the whole line: the library's log lines go to standard output from other threads.
void printLine(std::ostream& out, std::string_view text) {
    std::string line(text);
    line += '\n';
    out << line << std::flush;
}

std::string_view microphoneStateText(AuthorizationStatus status) {
    switch (status) {
        case AuthorizationStatus::notDetermined: return "not determined";
        case AuthorizationStatus::restricted: return "restricted";
        case AuthorizationStatus::denied: return "denied";
        case AuthorizationStatus::authorized: return "authorized";
    }
    // Reached only for a value outside the four named enumerators.
    return "unknown";
}

std::string_view screenStateText(bool allowed) { return allowed ? "authorized" : "denied"; }

void runPermissionsTool(const Words& words, std::ostream& out, std::function<void()> exit) {
    try {
        if (words.size() < 2) {
            printLine(out, kNoArguments);
            // Returning here skips the exit() call at the end, so exit runs just once on this
            // path.
            return exit();
        }
        const std::string& permission = words[1];
        const Action action = actionOf(words);
        if (permission == "audio") {
            auto& capture = platform::captureSystem();
            // The state is read and printed before any request, and the same value is passed on
            // for the closing line.
            const AuthorizationStatus first = capture.authorizationStatus();
            printLine(out, microphoneStateText(first));
            if (action == Action::request) {
                printLine(out, "Requesting microphone permissions");
                // The request finishes asynchronously and takes over exit, so this path returns
                // without reaching the final exit() call.
                return requestMicrophoneAccess(first, capture, out, std::move(exit));
            }
            if (action == Action::reset) {
                printLine(out, "Resseting microphone permissions");
                resetAudioPermission(out);
            }
        } else if (permission == "screen") {
            auto& system = platform::systemServices();
            printLine(out, screenStateText(system.screenCaptureAccessPreflight()));
            if (action == Action::request) {
                printLine(out, "Requesting screen capture permissions");
                (void)system.requestScreenCaptureAccess();
            } else if (action == Action::reset) {
                printLine(out, "Resetting screen capture permissions");
                // words[3] supplies the bundle identifier. Without it the helper only prints a
                // notice.
                resetScreenCapturePermission(words, out);
            }
        } else if (permission == "system_audio") {
            // Without process-tap support nothing else is printed, not even a state.
            if (!platform::systemServices().processTapsAvailable()) {
                printLine(out, kSystemAudioUnsupported);
                return exit();
            }
            // Nothing is queried: the capability is all this platform knows about the permission.
            printLine(out, "authorized");
            if (action == Action::request) {
                printLine(out, "Requesting system audio capture permissions");
                // Tap errors are absorbed inside this call. Any other exception reaches the
                // handler below.
                triggerSystemAudioPrompt(platform::hardware());
            } else if (action == Action::reset) {
                printLine(out, "Resetting system audio capture permissions");
                resetSystemAudioCapturePermission(out);
            }
        } else {
            printLine(out, kInvalidArgument);
        }
    } catch (const std::exception& error) {
        // After the report, control falls through to exit(), so a failure still ends the program.
        reportFailure(error);
    }
    exit();
}

void requestMicrophoneAccess(AuthorizationStatus firstState, platform::capture::CaptureSystem& capture,
                             std::ostream& out, std::function<void()> exit) {
    // capture and out are captured by reference, so both must outlive the task. exit is moved in
    // because this call now owns the ending.
    platform::runTask([firstState, &capture, &out, exit = std::move(exit)] {
        try {
            // Held by a shared pointer so that the callback's copy keeps the promise alive,
            // however late the answer comes.
            auto answered = std::make_shared<std::promise<void>>();
            auto answer = answered->get_future();
            // The granted flag is not used: the status read afterwards tells.
            capture.requestAccess([answered](bool) { answered->set_value(); });
            // Blocks this task's thread, not the main queue, until the request callback fires.
            answer.wait();
            printLine(out, microphoneStateText(capture.authorizationStatus()));
        } catch (const std::exception& error) {
            reportFailure(error);
            // On failure the closing line is skipped, but exit is still posted to the main queue.
            return platform::DispatchQueue::main().async(exit);
        }
        // The closing line reports the state from before the request, not the one just printed.
        platform::DispatchQueue::main().async([firstState, &out, exit] {
            printLine(out, std::string("Microphone permission status is set as: ") +
                               std::string(microphoneStateText(firstState)));
            exit();
        });
    });
}

void resetAudioPermission(std::ostream& out) { printLine(out, "resetAudioPermission()"); }

void resetScreenCapturePermission(const Words& words, std::ostream& out, const Launcher& launch) {
    // Example: "prog screen reset" has three words, so no launch is attempted.
    if (words.size() < 4) {
        printLine(out, "No bundle identifier found.");
        return;
    }
    // The identifier goes to kResetTool as a single element of the argument list.
    const auto result = launch(std::string(kResetTool), {"reset", "ScreenCapture", words[3]});
    // A launch error is reported with its description. Any other result counts as success.
    if (const auto* error = std::get_if<platform::system::LaunchError>(&result)) {
        printLine(out, "Failed to reset permissions: " + error->description);
    } else {
        // The tool's exit status is not looked at.
        printLine(out, "Screen capture permissions reset.");
    }
}

void resetSystemAudioCapturePermission(std::ostream& out) { printLine(out, "resetSystemAudioCapturePermission()"); }

}  // namespace audrel::permissions
