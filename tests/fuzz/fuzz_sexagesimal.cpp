// Fuzzes sexagesimal parsing of right ascensions and declinations.
#include "util/utils.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Copying into a string adds the terminating NUL that raw fuzz bytes lack; a NUL inside the
    // input ends the text early for both parsers.
    std::string text(reinterpret_cast<const char *>(data), size);
    double a = d_alpha(text.c_str());
    double d = d_delta(text.c_str());
    char buf[64];
    if (std::isfinite(a))
        alpha_str(buf, a);
    if (std::isfinite(d))
        delta_str(buf, d);
    return 0;
}
