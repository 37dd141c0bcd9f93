// Under a sanitizer an allocation that cannot be served comes back null, as it does without one, so the
// tests of failed allocations run in every build. Options given in the environment still take precedence.
// A data race ends the test program at the first report with a failing status, so no report passes unseen.
// Visible by name: the sanitizer runtime looks these up, and the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "allocator_may_return_null=1:halt_on_error=1:exitcode=66";
}
