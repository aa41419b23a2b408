// Preloaded into a program under test (LD_PRELOAD): tarvik_subscribe()
// returns only once the receiver has delivered the stream's first message,
// so the program meets its on_connect before the call's return, every time.
// A window that the scheduler opens only now and then is open on each run.
#include <tarvik.h>

#include <ctime>
#include <dlfcn.h>

namespace {

using Subscribe = int (*)(tarvik_t *);

bool delivered(tarvik_t *tarvik) {
    tarvik_statistics counted{};
    counted.size = sizeof counted;
    return tarvik_get_statistics(tarvik, &counted) == 0 && counted.messages > 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int tarvik_subscribe(tarvik_t *tarvik) noexcept {
    static const auto next = reinterpret_cast<Subscribe>(dlsym(RTLD_NEXT, "tarvik_subscribe"));
    const int result = next(tarvik);
    if (result != 0)
        return result;
    // A stream that brings nothing for 10 s lets the call return as usual.
    const timespec step{0, 1'000'000};
    for (int waited_ms = 0; waited_ms < 10'000 && !delivered(tarvik); ++waited_ms)
        nanosleep(&step, nullptr);
    return result;
}
