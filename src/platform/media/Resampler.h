#pragma once

#include <soxr.h>

namespace audrel::platform::media {

// The one libsoxr set-up of the library, for the converter and for the benchmarks that measure against
// libsoxr driven by hand. One channel of 32-bit float in and out.
//
// High quality (20-bit, 0.913 of the input's Nyquist kept flat), minimum phase: the same magnitude
// response and stop-band rejection as the linear-phase filter, but its delay sits at the front of the
// impulse instead of its middle, so a sound comes out with the input that holds it instead of about
// one 10 ms delivery later. Small DFT blocks (2^10): output comes with every 10 ms of input instead of in
// pieces of about 18 ms every other time.
inline soxr_t makeResampler(double inputRate, double outputRate, soxr_error_t* error) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_large_dft_size = 10;
    return soxr_create(inputRate, outputRate, 1, error, &io, &quality, &runtime);
}

}  // namespace audrel::platform::media
