#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <vector>

namespace audrel::testing {

// What the process holds at one moment: resident memory, threads and open descriptors, from /proc.
struct ProcessResources {
    std::size_t rssBytes = 0;
    std::size_t threads = 0;
    std::size_t descriptors = 0;

    static ProcessResources now() {
        ProcessResources r;
        std::ifstream statm("/proc/self/statm");
        std::size_t size = 0, resident = 0;
        statm >> size >> resident;
        r.rssBytes = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++r.threads;
        // The iterator's own descriptor is counted too, the same in every sample.
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            ++r.descriptors;
        return r;
    }
};

// The largest of each figure over a window of samples: pools grow and shrink with the moment's load,
// so a window's peak is what compares between the start and the end of a run.
inline ProcessResources peak(const std::vector<ProcessResources>& window) {
    ProcessResources p;
    for (const auto& r : window) {
        p.rssBytes = std::max(p.rssBytes, r.rssBytes);
        p.threads = std::max(p.threads, r.threads);
        p.descriptors = std::max(p.descriptors, r.descriptors);
    }
    return p;
}

}  // namespace audrel::testing
