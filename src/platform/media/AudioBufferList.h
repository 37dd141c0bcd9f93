#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audrel::platform::media {

// One buffer of raw sample bytes, not owned.
struct AudioBufferView {
    std::uint32_t numberChannels = 0;
    std::uint32_t byteSize = 0;
    void* data = nullptr;
};

// The buffers of one delivery (one per channel when non-interleaved). Views only: whoever fills the
// list owns the memory.
struct AudioBufferList {
    std::vector<AudioBufferView> buffers;
    // "buffers: N, first buffer: channels C, bytes B, data 0x…"
    std::string description() const;
};

}  // namespace audrel::platform::media
