// Uses only the installed public headers, as any client program would.
#include <net/tcpip.h>
#include <util/utils.h>

#include <cstdio>
#include <cstring>

int main()
{
    char host[16];
    TCPIP_HostName(host);
    std::printf("%s %s %d\n", host, tcpip_errstr[TCPIP_ERR_TIMEOUT - 10000], imax(1, -4));
    return std::strcmp(host, "localhost") == 0 ? 0 : 1;
}
