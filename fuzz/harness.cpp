// One libFuzzer harness per reader: ORVALIS_FUZZ_CHECK names its check.
#include <cstddef>
#include <cstdint>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    orvalis::fuzz::ORVALIS_FUZZ_CHECK({reinterpret_cast<const char *>(data), size});
    return 0;
}
