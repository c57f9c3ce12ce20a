// Fuzzes parameter-file reading and rewriting: after put_string the key
// reads back its value and every other readable key keeps its own.
#include "util/utils.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string path = [] {
        // Under TMPDIR, which scripts/fuzz points at a folder it removes afterwards.
        const char *tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornsim-fuzz-XXXXXX";
        return std::string(mkdtemp(dir.data())) + "/params.ini";
    }();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    char before[128], after[128], value[128];
    const char *other = get_string(path.c_str(), "other", before, nullptr);
    get_long(path.c_str(), "key", 0);
    get_double(path.c_str(), "key", 0.0);
    std::snprintf(value, sizeof value, "v%zu", size);
    if (put_string(path.c_str(), "key", value) == 0) {
        if (get_string(path.c_str(), "key", after, nullptr) == nullptr || std::strcmp(after, value) != 0)
            std::abort();
        char again[128];
        const char *still = get_string(path.c_str(), "other", again, nullptr);
        if ((other == nullptr) != (still == nullptr) || (other && std::strcmp(before, again) != 0))
            std::abort();
    }
    return 0;
}
