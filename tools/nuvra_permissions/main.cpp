#include <csignal>
#include <future>
#include <iostream>

#include "PermissionsTool.h"
#include "platform/core/DispatchQueue.h"

// Prints, requests or resets one capture permission; see PermissionsTool.h. Always exits with status 0.
int main(int argc, char** argv) {
    // A reader that has gone (`nuvra_permissions audio | true`) must not end the program by signal: the
    // write fails, the output is lost, the exit status stays 0.
    std::signal(SIGPIPE, SIG_IGN);
    // Never destroyed, and held from static storage so that leak checkers see them as alive: the main
    // queue's thread may still be leaving its item when main returns.
    static auto* const words = new audrel::permissions::Words(argv, argv + argc);
    static auto* const finished = new std::promise<void>();
    auto done = finished->get_future();
    audrel::platform::DispatchQueue::main().async([] {
        audrel::permissions::runPermissionsTool(*words, std::cout, [] { finished->set_value(); });
    });
    done.wait();
    return 0;
}
