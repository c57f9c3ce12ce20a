// Fuzzes admission-list files and the address check against the result.
#include "net/tcpip.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string path = [] {
        // Under TMPDIR, which scripts/fuzz points at a folder it removes afterwards.
        const char *tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornsim-fuzz-XXXXXX";
        return std::string(mkdtemp(dir.data())) + "/ok.list";
    }();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    TcpipOkEntry *list = TCPIP_LoadOkList(path.c_str());
    if (list == nullptr)
        std::abort();
    for (size_t i = 0; list[i].address[0] != 0; ++i)
        if (list[i].host[127] != '\0')
            std::abort();
    TcpipOkEntry client{};
    for (size_t i = 0; i < 4 && i < size; ++i)
        client.address[i] = data[i];
    TCPIP_AddressCheck(&client, list);
    std::free(list);
    return 0;
}
