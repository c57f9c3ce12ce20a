// The floor for a server of the simulator's design: blocking, one client at
// a time, one fixed reply per receive call, nothing else. With "log" it also
// logs each request and its reply on standard error in one write, as the
// simulator's echo does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    bool log = argc == 3 && std::strcmp(argv[2], "log") == 0;
    if (argc != 2 && !log) {
        std::fprintf(stderr, "usage: reference_server PORT [log]\n");
        return 1;
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 128) != 0) {
        std::perror("reference_server");
        return 1;
    }
    static const char reply[] = "2016-09-12\r\n";
    for (;;) {
        int conn = accept(listener, nullptr, nullptr);
        if (conn < 0)
            continue;
        char request[256];
        ssize_t n;
        while ((n = recv(conn, request, sizeof request - 1, 0)) > 0) {
            // Logged before the reply goes, as the simulator's echo is; a log
            // that takes nothing is no reason to stop.
            if (log) {
                char line[600];
                int size = std::snprintf(line, sizeof line, "handle_tcpip_request(%.*s)\n... %s", static_cast<int>(n),
                                         request, reply);
                [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(size));
            }
            send(conn, reply, sizeof reply - 1, MSG_NOSIGNAL);
        }
        close(conn);
    }
}
