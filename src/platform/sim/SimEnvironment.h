#pragma once

#include <functional>

namespace audrel::platform::sim {

class SimMachine;
class SimSystem;

// Looks a variable up; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// Sets the simulated machine up from the environment, so that a program run under AUDREL_PLATFORM=sim
// meets the machine its caller wants. An unset or empty variable leaves that setting as it is.
//   AUDREL_SIM_MICROPHONE         authorized | denied | restricted | notDetermined   microphone permission
//   AUDREL_SIM_MICROPHONE_ANSWER  grant | deny     answers a microphone request made while not determined
//                                                  (without it such a request waits for answerAccessRequest)
//   AUDREL_SIM_SCREEN             authorized | denied   screen-capture access
//   AUDREL_SIM_SCREEN_ANSWER      grant | deny     what a screen-capture access request answers
//   AUDREL_SIM_PROCESS_TAPS       1 | 0            whether process taps are available
// Throws std::runtime_error naming the variable and the allowed values when a value is not one of them.
void applyEnvironment(SimMachine& machine, SimSystem& system, const EnvironmentLookup& lookup = nullptr);

}  // namespace audrel::platform::sim
