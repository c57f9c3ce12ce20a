// Admission lists: which client hosts the server accepts.
#include "base/unique_file.h"
#include "net/internal.h"
#include "net/tcpip.h"
#include "util/utils.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kGrowth = 32;
constexpr size_t kLineMax = 1022;  // characters of a list line, its end not counted

void set_host(TcpipOkEntry &entry, const char *host)
{
    // Names are cut to the 127 characters an entry holds.
    std::snprintf(entry.host, sizeof entry.host, "%.127s", host);
}

// Fills entry with the own host's address; false when the name cannot be resolved.
bool own_host_entry(TcpipOkEntry &entry, bool exact)
{
    char host[129] = {};
    if (gethostname(host, 128) != 0)
        return false;
    tcpip::LookupLock lock(5);
    const hostent *found = gethostbyname(host);
    if (found == nullptr || found->h_addrtype != AF_INET || found->h_addr_list[0] == nullptr) {
        char text[192];
        std::snprintf(text, sizeof text, "cannot resolve host '%s'", host);
        tdebug("TcpipLoadOkList()", text);
        return false;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(found->h_addr_list[0]);
    std::memcpy(entry.address, bytes, 3);
    entry.address[3] = exact ? bytes[3] : 0;
    set_host(entry, host);
    return true;
}

// Reads the next line, its end removed, into line; false at the end of the
// file. A line longer than kLineMax characters is consumed whole and comes
// back empty with too_long set, so no piece of it can pass for a line.
bool next_line(std::FILE *file, char (&line)[kLineMax + 1], bool &too_long)
{
    size_t n = 0;
    int c;
    too_long = false;
    while ((c = std::getc(file)) != EOF && c != '\n') {
        if (n < kLineMax)
            line[n++] = static_cast<char>(c);
        else
            too_long = true;
    }
    line[too_long ? 0 : n] = '\0';
    return c != EOF || n > 0;
}

enum class Parsed { kNoEntry, kOutOfRange, kEntry };

// Reads a list line as "%d.%d.%d.%d %s" does, each number checked: kNoEntry
// for fewer than the five items, kOutOfRange when a number lies outside
// 0..255 (or beyond any integer), which would otherwise turn a typing error
// into a wildcard for a whole network.
Parsed parse_entry(const char *line, unsigned char (&address)[4], char (&name)[kLineMax + 1])
{
    bool in_range = true;
    const char *p = line;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.')
            return Parsed::kNoEntry;
        char *end = nullptr;
        errno = 0;
        const long value = std::strtol(p, &end, 10);
        if (end == p)
            return Parsed::kNoEntry;
        in_range = in_range && errno != ERANGE && value >= 0 && value <= 255;
        address[i] = static_cast<unsigned char>(value);
        p = end;
    }
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    size_t n = 0;
    while (p[n] != '\0' && !std::isspace(static_cast<unsigned char>(p[n])) && n < kLineMax)
        ++n;
    if (n == 0)
        return Parsed::kNoEntry;
    std::memcpy(name, p, n);
    name[n] = '\0';
    return in_range ? Parsed::kEntry : Parsed::kOutOfRange;
}

}  // namespace

int32_t TCPIP_AddressCheck(TcpipOkEntry *client, const TcpipOkEntry *list)
{
    if (client == nullptr)
        return 0;
    if (list == nullptr)
        return 1;
    const unsigned char *a = client->address;
    if (a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1)
        return 1;
    for (const TcpipOkEntry *e = list; e->address[0] != 0; ++e) {
        if (std::memcmp(e->address, a, 3) == 0 && (e->address[3] == 0 || e->address[3] == a[3])) {
            set_host(*client, e->host);
            return 1;
        }
    }
    return 0;
}

TcpipOkEntry *TCPIP_LoadOkList(const char *path)
{
    size_t room = kGrowth;
    auto *list = static_cast<TcpipOkEntry *>(std::calloc(room, sizeof(TcpipOkEntry)));
    if (list == nullptr)
        // An empty list still admits only loopback; never fall back to "admit all".
        return static_cast<TcpipOkEntry *>(std::calloc(1, sizeof(TcpipOkEntry)));

    // When the own host cannot be resolved its entry is left out rather than left
    // empty, since an empty entry would end the list before the file's entries.
    size_t used = own_host_entry(list[0], path != nullptr) ? 1 : 0;
    if (path == nullptr)
        return list;
    base::UniqueFile file(std::fopen(path, "re"));
    if (!file)
        return list;

    char line[kLineMax + 1];
    bool too_long = false;
    for (int number = 1; next_line(file.get(), line, too_long); ++number) {
        if (too_long) {
            char text[320];
            std::snprintf(text, sizeof text, "'%.200s' line %d: longer than %zu characters, skipped", path, number,
                          kLineMax);
            tdebug("TcpipLoadOkList()", text);
            continue;
        }
        if (line[0] == ';')
            continue;
        unsigned char address[4];
        char name[kLineMax + 1];
        const Parsed parsed = parse_entry(line, address, name);
        if (parsed == Parsed::kOutOfRange) {
            char text[kLineMax + 320];
            std::snprintf(text, sizeof text, "'%.200s' line %d: number outside 0..255 in '%s', skipped", path, number,
                          line);
            tdebug("TcpipLoadOkList()", text);
        }
        if (parsed != Parsed::kEntry)
            continue;
        TcpipOkEntry &entry = list[used];
        std::memcpy(entry.address, address, sizeof address);
        set_host(entry, name);
        if (++used < room)
            continue;
        auto *grown = static_cast<TcpipOkEntry *>(std::realloc(list, (room + kGrowth) * sizeof(TcpipOkEntry)));
        if (grown == nullptr) {
            // Keep the list terminated: drop the entry that filled the room.
            std::memset(&list[used - 1], 0, sizeof(TcpipOkEntry));
            break;
        }
        list = grown;
        std::memset(&list[room], 0, kGrowth * sizeof(TcpipOkEntry));
        room += kGrowth;
    }
    return list;
}
