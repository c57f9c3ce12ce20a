// Test helpers: a plain loopback TCP client with time limits.
#ifndef VORNSIM_TESTS_SUPPORT_CLIENT_H
#define VORNSIM_TESTS_SUPPORT_CLIENT_H

#include "tests/support/free_port.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Connects to 127.0.0.1:port, retrying until the limit (the server may be starting).
    bool connect(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool send(const std::string &text);
    // Reads until at least `bytes` bytes arrived, the peer closed or the limit passed.
    std::string receive(size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads until the text ends with CR LF (or closes / times out).
    std::string receive_line(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads until `lines` line feeds arrived (or closes / times out).
    std::string receive_lines(size_t lines, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // One request, one CR LF terminated reply.
    std::string request(const std::string &text);
    // True when the peer has closed the connection (waits up to the limit).
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5));
    void close();
    int fd() const { return fd_; }
    // This end's port: the peer port the server sees (0 when not connected).
    uint16_t own_port() const;

private:
    // Reads until complete(text) holds (or the peer closes / the limit passes).
    std::string receive_until(const std::function<bool(const std::string &)> &complete,
                              std::chrono::milliseconds limit);
    int fd_ = -1;
};

// What a command client sees of one request on its connection: each
// receive's bytes and when it came (ms after the request went out), and how
// it ended.
struct Seen {
    enum End { reply, closed, failed, silent };  // CR LF, the peer's close, a failed receive, nothing more
    std::vector<std::string> pieces;
    std::vector<double> at_ms;
    End end = silent;
    int error = 0;        // errno of the failed send or receive
    double ended_ms = 0;  // when it ended, after the request went out
    std::string whole() const;
};

// Sends request on fd and reads until the reply ends with CR LF, the
// connection ends or the limit passes.
Seen observe(int fd, const std::string &request, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport

#endif
