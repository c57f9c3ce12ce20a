// vornctl: sends requests to a Vorn-Simulator (or any server speaking its
// protocol) over one connection and prints the replies; with -c, sends one
// command to the simulator's control channel and prints its JSON reply.
#include "net/tcpip.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct UniqueSocket {
    int fd;
    ~UniqueSocket()
    {
        if (fd >= 0)
            close(fd);
    }
};

void usage()
{
    std::fprintf(stderr, "usage: vornctl [-H host] [-p port] [-t seconds] [-d] REQUEST...\n"
                         "       vornctl [-H host] -c port [-t seconds] COMMAND [ARGUMENT...]\n");
}

int fail(int32_t code)
{
    const char *text = code >= TCPIP_ERR_GENERIC && code <= TCPIP_ERR_LAST ? tcpip_errstr[code - 10000]
                                                                           : "tcpip: unknown error";
    std::fprintf(stderr, "vornctl: %s\n", text);
    return 1;
}

// A reply ends with CR LF once nothing more is waiting: a reply may quote a
// request that itself held CR LF, but the server sends each reply whole.
int32_t read_reply(int sock, int32_t seconds, std::string &reply)
{
    reply.clear();
    for (;;) {
        bool complete = reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0;
        char byte;
        int32_t code = TCPIP_ReadByte(sock, &byte, complete ? 0 : seconds);
        if (code == TCPIP_ERR_TIMEOUT && complete)
            return 0;
        if (code == TCPIP_ERR_RECV && !reply.empty())
            return 0;  // the peer closed after its reply (as after the stop word)
        if (code != 0)
            return code;
        reply += byte;
    }
}

// One reply line of the control channel, without its LF.
int32_t read_line(int sock, int32_t seconds, std::string &line)
{
    line.clear();
    for (;;) {
        char byte;
        if (int32_t code = TCPIP_ReadByte(sock, &byte, seconds))
            return code;
        if (byte == '\n')
            return 0;
        line += byte;
    }
}

// The words joined into one control line; prints the reply, 1 for an error reply.
int control(int sock, int32_t seconds, char **words, int count)
{
    std::string line;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            line += ' ';
        line += words[i];
    }
    if (line.size() > 1024) {
        std::fprintf(stderr, "vornctl: a control command is at most 1024 bytes long\n");
        return 1;
    }
    line += '\n';
    if (int32_t code = TCPIP_Send(sock, line.c_str()))
        return fail(code);
    std::string reply;
    if (int32_t code = read_line(sock, seconds, reply))
        return fail(code);
    std::printf("%s\n", reply.c_str());
    return reply.rfind("{\"error\":", 0) == 0 ? 1 : 0;
}

// "SS  DH DL  PH PL !!" in lowercase hex, as the simulator reports its state.
bool decode_frame(const std::string &line, std::string &out)
{
    unsigned status, dh, dl, ph, pl;
    char tail[4] = {};
    int used = 0;
    if (line.size() != 19 ||
        std::sscanf(line.c_str(), "%2x  %2x %2x  %2x %2x %3s%n", &status, &dh, &dl, &ph, &pl, tail, &used) != 6 ||
        used != 19 || std::strcmp(tail, "!!") != 0)
        return false;
    bool open = status & 0x10, closed = status & 0x08;
    const char *shutter = open && closed ? "open+closed" : open ? "open" : closed ? "closed" : "none";
    auto onoff = [](unsigned bit) { return bit ? "on" : "off"; };
    char text[160];
    std::snprintf(text, sizeof text, "shutter=%s hc=%s neon=%s hear=%s decker=%u prism=%u", shutter,
                  onoff(status & 0x04), onoff(status & 0x02), onoff(status & 0x01), dh * 256 + dl, ph * 256 + pl);
    out = text;
    return true;
}

// A whole decimal number within low..high.
bool parse_number(const char *text, long low, long high, long *value)
{
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < low || n > high)
        return false;
    *value = n;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const char *host = "localhost";
    long port = 10001;
    long seconds = 5;
    long control_port = 0;
    bool decode = false;
    int c;
    while ((c = getopt(argc, argv, "H:p:t:dc:")) != -1) {
        switch (c) {
        case 'H':
            host = optarg;
            break;
        case 'p':
            if (!parse_number(optarg, 1, 65535, &port)) {
                std::fprintf(stderr, "vornctl: port '%s' is not a number in 1..65535\n", optarg);
                return 1;
            }
            break;
        case 't':
            if (!parse_number(optarg, 1, 3600, &seconds)) {
                std::fprintf(stderr, "vornctl: time limit '%s' is not a number of seconds in 1..3600\n", optarg);
                return 1;
            }
            break;
        case 'd':
            decode = true;
            break;
        case 'c':
            if (!parse_number(optarg, 1, 65535, &control_port)) {
                std::fprintf(stderr, "vornctl: control port '%s' is not a number in 1..65535\n", optarg);
                return 1;
            }
            break;
        default:
            usage();
            return 1;
        }
    }
    if (optind >= argc) {
        usage();
        return 1;
    }

    int32_t err = 0;
    UniqueSocket sock{TCPIP_CreateClientSocket(host, static_cast<uint16_t>(control_port ? control_port : port), &err)};
    if (sock.fd < 0)
        return fail(err);
    if (control_port)
        return control(sock.fd, static_cast<int32_t>(seconds), argv + optind, argc - optind);
    for (int i = optind; i < argc; ++i) {
        if (std::strlen(argv[i]) == 0 || std::strlen(argv[i]) > 255) {
            std::fprintf(stderr, "vornctl: request %d must be 1 to 255 bytes long\n", i - optind + 1);
            return 1;
        }
        if (int32_t code = TCPIP_Send(sock.fd, argv[i]))
            return fail(code);
        std::string reply;
        if (int32_t code = read_reply(sock.fd, static_cast<int32_t>(seconds), reply))
            return fail(code);
        std::string line = reply;
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
            line.resize(line.size() - 2);
        std::printf("%s\n", line.c_str());
        if (decode) {
            std::string fields;
            if (line == "asdf !!")
                std::printf("  simulated error\n");
            else if (decode_frame(line, fields))
                std::printf("  %s\n", fields.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
