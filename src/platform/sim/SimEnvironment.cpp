/*
 * Reads the simulator's setup variables through a lookup function and applies them to the
 * simulated machine and system. Each variable is matched exactly against a fixed table of accepted
 * strings. All five are parsed before any setter runs, so a bad value throws without leaving the
 * machine half configured.
 */
#include "platform/sim/SimEnvironment.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sim/SimMachine.h"
#include "platform/sim/SimSystem.h"

namespace audrel::platform::sim {

namespace {

// Returns the value paired with the exact text of variable `name`, or nullopt when it is unset or
// empty. The allowed list is built during the scan and used only when nothing matches. Example:
// with kAnswer and the value "yes", the message ends with: is "yes"; use one of "grant", "deny".
template <class T, std::size_t N>
std::optional<T> choice(const EnvironmentLookup& lookup, const char* name,
                        const std::pair<std::string_view, T> (&choices)[N]) {
    const char* value = lookup(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string allowed;
    for (const auto& [text, result] : choices) {
        if (text == value) return result;
        allowed += (allowed.empty() ? "\"" : ", \"") + std::string(text) + "\"";
    }
    throw std::runtime_error(std::string(name) + " is \"" + value + "\"; use one of " + allowed);
}

using capture::AuthorizationStatus;

constexpr std::pair<std::string_view, AuthorizationStatus> kMicrophone[] = {
    {"authorized", AuthorizationStatus::authorized},
    {"denied", AuthorizationStatus::denied},
    {"restricted", AuthorizationStatus::restricted},
    {"notDetermined", AuthorizationStatus::notDetermined},
};
constexpr std::pair<std::string_view, bool> kAnswer[] = {{"grant", true}, {"deny", false}};
constexpr std::pair<std::string_view, bool> kScreen[] = {{"authorized", true}, {"denied", false}};
constexpr std::pair<std::string_view, bool> kFlag[] = {{"1", true}, {"0", false}};

}  // namespace

void applyEnvironment(SimMachine& machine, SimSystem& system, const EnvironmentLookup& lookup) {
    // The conditional yields a temporary bound to this reference, which keeps it alive until the
    // function returns.
    const EnvironmentLookup& get = lookup ? lookup : EnvironmentLookup([](const char* name) { return std::getenv(name); });
    // Every value is checked before any is applied, so a mistake changes nothing.
    const auto microphone = choice(get, "AUDREL_SIM_MICROPHONE", kMicrophone);
    const auto microphoneAnswer = choice(get, "AUDREL_SIM_MICROPHONE_ANSWER", kAnswer);
    const auto screen = choice(get, "AUDREL_SIM_SCREEN", kScreen);
    const auto screenAnswer = choice(get, "AUDREL_SIM_SCREEN_ANSWER", kAnswer);
    // Matching is exact text, so for this flag only "1" and "0" pass; "true" or "yes" throws.
    const auto taps = choice(get, "AUDREL_SIM_PROCESS_TAPS", kFlag);

    // Only variables that were set reach a setter; every other setting keeps what the machine
    // already had.
    if (microphone) machine.setAuthorizationStatus(*microphone);
    if (microphoneAnswer) machine.setAutomaticAccessAnswer(*microphoneAnswer);
    if (screen) system.setScreenCaptureAccess(*screen);
    if (screenAnswer) system.setScreenCaptureRequestAnswer(*screenAnswer);
    if (taps) system.setProcessTapsAvailable(*taps);
}

}  // namespace audrel::platform::sim
