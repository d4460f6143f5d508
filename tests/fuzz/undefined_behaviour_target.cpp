// A fuzz target with undefined behaviour on purpose: a signed overflow for an input starting
// with "!". Built with the fuzz targets' sanitizer settings, its run has to stop there.

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == '!') {
        volatile int largest = INT32_MAX;
        volatile int one = size > 0 ? 1 : 0;
        std::printf("%d\n", largest + one);
    }
    return 0;
}
