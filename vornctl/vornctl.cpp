// vornctl: sends requests to a Vorn-Simulator (or any server speaking its
// protocol) over one connection and prints the replies; with -c, sends
// command lines to the simulator's control channel and prints its JSON
// replies. Every argument is checked before anything is sent; the lines of
// standard input ("-") are checked one by one as they are read.
#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "net/tcpip.h"
#include "protocol/control_channel.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/numbers.h"
#include "protocol/version.h"
#include "util/utils.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;      // bad command line, the connection failed, or a
                                // control channel's error reply without -s
constexpr int kErrorReply = 2;  // an error reply, with -s

constexpr size_t kLongestRequest = TCPIP_REQUEST_SIZE - 1;  // what the server takes in one receive
constexpr long kLargestPort = 65535;
constexpr double kShortestWait = 0.1, kLongestWait = 3600;  // seconds for each byte of a reply (-t)
constexpr long kLongestInterval = 86400;                    // seconds between the rounds of a watch (-w)

struct Options {
    const char *host = "localhost";
    long port = 10001;
    double seconds = 5;
    long control_port = 0;
    long watch = 0;  // seconds between rounds, 0 for one round
    bool decode = false, strict = false, json = false;
};

const char kUsage[] =
    "usage: vornctl [-H host] [-p port] [-t seconds] [-d] [-s] [-j] [-w seconds] REQUEST... | -\n"
    "       vornctl [-H host] -c port [-t seconds] [-j] [-w seconds] COMMAND [ARGUMENT...] | -\n"
    "       vornctl --help | --version\n"
    "  -H host     host name or address (default localhost)\n"
    "  -p port     command port (default 10001)\n"
    "  -c port     talk to the control channel at this port instead\n"
    "  -t seconds  time limit for each byte of a reply, %g..%g, fractions too (default 5)\n"
    "  -d          decode status frames, mark simulated errors and replies to C that are not frames\n"
    "  -s          strict: exit 2 after an error reply (-E..., asdf !!, a reply to C that is not\n"
    "              a frame, or {\"error\":...})\n"
    "  -j          one JSON object per reply\n"
    "  -w seconds  repeat every 1..%ld seconds, on a new connection each time, until interrupted\n"
    "  -           read the requests (command lines with -c) from standard input, one a line,\n"
    "              each sent as it is read; empty lines are skipped\n"
    "Exit status: 0 all answered, 1 bad command line, connection failure or (with -c)\n"
    "an error reply, 2 error reply with -s.\n";

// One line for a refused command line; nothing has been sent.
int refuse_usage(const std::string &why)
{
    std::fprintf(stderr, "vornctl: %s (vornctl --help shows the usage)\n", why.c_str());
    return kFailed;
}

const char *code_text(int32_t code)
{
    return code >= TCPIP_ERR_GENERIC && code <= TCPIP_ERR_LAST ? tcpip_errstr[code - 10000] : "tcpip: unknown error";
}

// Set by SIGINT or SIGTERM while watching: the watch ends with the round.
std::atomic<bool> interrupted{false};

// How a reply ended early: TCPIP_ERR_CLOSED is the server closing the
// connection (vornctl reads its replies itself and says so plainly).
int fail(int32_t code)
{
    if (code == TCPIP_ERR_CLOSED)
        std::fprintf(stderr, "vornctl: the server closed the connection\n");
    else
        std::fprintf(stderr, "vornctl: %s\n", code_text(code));
    return kFailed;
}

// A send or receive that failed because the server had closed the connection.
bool closed_by_server(int error) { return error == ECONNRESET || error == EPIPE; }

using Wait = std::chrono::nanoseconds;

// The -t limit as a wait, to the nanosecond: 0.5 waits half a second.
Wait wait_of(double seconds) { return Wait(std::llround(seconds * 1e9)); }

// Waits up to `limit` (0: only looks) for one byte of a reply. 0, or
// TCPIP_ERR_TIMEOUT, TCPIP_ERR_CLOSED (the server closed the connection),
// TCPIP_ERR_RECV (the receive failed, or the wait was interrupted).
int32_t read_byte(int sock, char *byte, Wait limit)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point until = Clock::now() + limit;
    pollfd waiting{sock, POLLIN, 0};
    for (;;) {
        auto left = std::max(Wait(0), std::chrono::duration_cast<Wait>(until - Clock::now()));
        timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        int ready = ppoll(&waiting, 1, &wait, nullptr);
        if (ready > 0)
            break;
        if (ready == 0)
            return TCPIP_ERR_TIMEOUT;
        if (errno != EINTR || interrupted.load())
            return TCPIP_ERR_RECV;
    }
    ssize_t n;
    do
        n = recv(sock, byte, 1, 0);
    while (n < 0 && errno == EINTR && !interrupted.load());
    if (n == 1)
        return 0;
    return n == 0 || closed_by_server(errno) ? TCPIP_ERR_CLOSED : TCPIP_ERR_RECV;
}

void on_interrupt(int) { interrupted.store(true); }

// The library reports a failed connection attempt on standard error itself;
// vornctl says it once, in one line with the address and the reason.
int connect_to(const Options &o, uint16_t port, int32_t *code)
{
    std::fflush(stderr);
    base::UniqueFd saved(dup(STDERR_FILENO));
    base::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (saved.valid() && null.valid())
        dup2(null.get(), STDERR_FILENO);
    errno = 0;
    int sock = TCPIP_CreateClientSocket(o.host, port, code);
    int reason = errno;
    if (saved.valid())
        dup2(saved.get(), STDERR_FILENO);
    if (sock < 0 && !interrupted.load()) {
        char text[128];
        if (*code == TCPIP_ERR_CONNECT && reason != 0)
            std::fprintf(stderr, "vornctl: %s: %s port %u: %s\n", code_text(*code), o.host, port,
                         base::errno_text(reason, text, sizeof text));
        else
            std::fprintf(stderr, "vornctl: %s: %s port %u\n", code_text(*code), o.host, port);
    }
    return sock;
}

// A reply ends with CR LF once nothing more is waiting: a reply may quote a
// request that itself held CR LF, but the server sends each reply whole. A
// close before the CR LF cuts the reply short, unless the reply is the
// request itself: the stop word's echo, after which the server closes.
int32_t read_reply(int sock, Wait limit, const std::string &request, std::string &reply)
{
    reply.clear();
    for (;;) {
        bool complete = reply.ends_with("\r\n");
        char byte;
        int32_t code = read_byte(sock, &byte, complete ? Wait(0) : limit);
        if (code == TCPIP_ERR_TIMEOUT && complete)
            return 0;
        if (code == TCPIP_ERR_CLOSED && (complete || (!reply.empty() && reply == request)))
            return 0;  // the peer closed after its reply (as after the stop word)
        if (code != 0)
            return code;
        reply += byte;
    }
}

// One reply line of the control channel, without its LF.
int32_t read_line(int sock, Wait limit, std::string &line)
{
    line.clear();
    for (;;) {
        char byte;
        if (int32_t code = read_byte(sock, &byte, limit))
            return code;
        if (byte == '\n')
            return 0;
        line += byte;
    }
}

std::string decoded_text(const VornFrame &f)
{
    const char *shutter = f.shutter_open && f.shutter_closed ? "open+closed"
                          : f.shutter_open                   ? "open"
                          : f.shutter_closed                 ? "closed"
                                                             : "none";
    auto onoff = [](bool on) { return on ? "on" : "off"; };
    char text[160];
    std::snprintf(text, sizeof text, "shutter=%s hc=%s neon=%s hear=%s decker=%d prism=%d", shutter, onoff(f.lamp_hc),
                  onoff(f.lamp_neon), onoff(f.lamp_hear), f.decker, f.prism);
    return text;
}

// The fields under the names the control channel's "get" uses.
void decoded_json(VornJson &json, const VornFrame &f)
{
    json.open_object();
    for (const auto &bit : kVornFrameBits)
        json.key(bit.name).integer(f.*bit.indicator);
    json.key("decker").integer(f.decker).key("prism").integer(f.prism).close_object();
}

// What a reply to the command port is, worked out once for printing and -s.
struct CommandReply {
    VornFrame f{};
    bool frame, simulated_error;
    bool broken;  // a reply to "C" that is neither a frame nor the simulated error
    bool error;   // counts as an error reply for -s

    CommandReply(const std::string &request, const std::string &line)
        : frame(vorn_frame_decode(line, &f)), simulated_error(line == kVornSimulatedError),
          broken(vorn_frame_requested(request) && !frame && !simulated_error),
          error(broken || simulated_error || line.starts_with(kVornErrorPrefix))
    {
    }
};

void print_command_reply(const Options &o, const std::string &request, const std::string &line,
                         const CommandReply &r)
{
    if (o.json) {
        std::string out;
        VornJson json(out);
        json.open_object().key("request").string(request).key("reply").string(line);
        if (r.frame)
            decoded_json(json.key("frame"), r.f);
        else if (r.simulated_error)
            json.key("simulated_error").boolean(true);
        else if (r.broken)
            json.key("not_a_frame").boolean(true);
        json.close_object();
        std::printf("%s\n", out.c_str());
    } else {
        std::printf("%s\n", line.c_str());
        if (o.decode && r.simulated_error)
            std::printf("  simulated error\n");
        else if (o.decode && r.frame)
            std::printf("  %s\n", decoded_text(r.f).c_str());
        else if (o.decode && r.broken)
            std::printf("  not a status frame\n");
    }
    std::fflush(stdout);
}

void print_control_reply(const Options &o, const std::string &request, const std::string &reply)
{
    if (o.json) {
        // The reply is JSON already.
        std::string out;
        VornJson(out).open_object().key("request").string(request).key("reply").raw(reply).close_object();
        std::printf("%s\n", out.c_str());
    } else {
        std::printf("%s\n", reply.c_str());
    }
    std::fflush(stdout);
}

// Checks one request (with -c, one command line) named by `what`, as
// "request 2" or "request on line 2"; refuses it with one line if it is bad.
bool acceptable(const Options &o, const std::string &r, const std::string &what)
{
    bool control = o.control_port != 0;
    size_t longest = control ? kVornControlLongestLine : kLongestRequest;
    if (r.empty() || r.size() > longest) {
        refuse_usage(what + " must be 1 to " + std::to_string(longest) + " bytes long");
        return false;
    }
    if (control && r.find('\n') != std::string::npos) {
        refuse_usage(what + " holds a line feed: one command a line");
        return false;
    }
    if (r.find('\0') != std::string::npos) {
        refuse_usage(what + " holds a NUL byte");
        return false;
    }
    return true;
}

// The requests from the arguments, every one checked before anything is sent.
bool collect(const Options &o, int argc, char **argv, std::vector<std::string> &requests)
{
    bool control = o.control_port != 0;
    if (control) {
        // The words make one command line.
        std::string line;
        for (int i = 0; i < argc; ++i) {
            if (i > 0)
                line += ' ';
            line += argv[i];
        }
        requests.push_back(line);
    } else {
        requests.assign(argv, argv + argc);
    }
    const char *name = control ? "control command " : "request ";
    for (size_t i = 0; i < requests.size(); ++i)
        if (!acceptable(o, requests[i], name + std::to_string(i + 1)))
            return false;
    return true;
}

// Standard input line by line, holding one line of at most longest + 1
// bytes: a longer line is returned cut there, so that it is refused without
// reading the rest of it.
class LineReader {
public:
    enum class Result { kLine, kEnd, kFailed };
    // The next line without its LF and a CR before it.
    Result next(std::string &line, size_t longest)
    {
        line.clear();
        bool started = false;
        for (;;) {
            if (at_ == end_ && !fill()) {
                if (error_ != 0)
                    return Result::kFailed;
                // A last line without its LF counts; one cut by an interrupt does not.
                return started && !interrupted.load() ? Result::kLine : Result::kEnd;
            }
            char c = buffer_[at_++];
            if (!started) {
                started = true;
                ++number_;
            }
            if (c == '\n') {
                if (line.ends_with('\r'))
                    line.pop_back();
                return Result::kLine;
            }
            if (line.size() > longest)
                return Result::kLine;
            line += c;
        }
    }
    long number() const { return number_; }  // of the last line, from 1
    int error() const { return error_; }

private:
    // False at the end of the input, on a failure (error_ set) or once a
    // watch is interrupted.
    bool fill()
    {
        for (;;) {
            ssize_t n = read(STDIN_FILENO, buffer_, sizeof buffer_);
            if (n > 0) {
                at_ = 0;
                end_ = static_cast<size_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR && !interrupted.load())
                continue;
            if (n < 0 && errno != EINTR)
                error_ = errno;
            return false;
        }
    }
    char buffer_[4096];
    size_t at_ = 0, end_ = 0;
    long number_ = 0;
    int error_ = 0;
};

enum class Got { kRequest, kEnd, kRefused };  // kRefused: the reason is printed already

// The requests of a run: the checked arguments, or the lines of standard
// input checked one by one as a round asks for them; what was sent before a
// bad line stays sent. A watch keeps the lines for its later rounds.
class Requests {
public:
    Requests(const Options &o, std::vector<std::string> listed, bool from_input)
        : o_(o), listed_(std::move(listed)), reading_(from_input)
    {
    }
    void rewind() { at_ = 0; }
    Got next(std::string &request)
    {
        if (at_ < listed_.size()) {
            request = listed_[at_++];
            return Got::kRequest;
        }
        if (!reading_)
            return Got::kEnd;
        Got got = take_line(request);
        if (got != Got::kRequest)
            reading_ = false;
        else if (o_.watch != 0) {
            listed_.push_back(request);
            ++at_;
        }
        return got;
    }

private:
    Got take_line(std::string &request)
    {
        bool control = o_.control_port != 0;
        for (;;) {
            switch (input_.next(request, control ? kVornControlLongestLine : kLongestRequest)) {
            case LineReader::Result::kEnd:
                if (any_ || interrupted.load())
                    return Got::kEnd;
                refuse_usage("no request on standard input");
                return Got::kRefused;
            case LineReader::Result::kFailed: {
                char text[128];
                std::fprintf(stderr, "vornctl: standard input: read() failed: %s\n",
                             base::errno_text(input_.error(), text, sizeof text));
                return Got::kRefused;
            }
            case LineReader::Result::kLine:
                if (request.empty())
                    continue;
                std::string what = (control ? "control command on line " : "request on line ") +
                                   std::to_string(input_.number());
                if (!acceptable(o_, request, what))
                    return Got::kRefused;
                any_ = true;
                return Got::kRequest;
            }
        }
    }
    const Options &o_;
    std::vector<std::string> listed_;
    size_t at_ = 0;
    bool reading_, any_ = false;
    LineReader input_;
};

// One connection, every request in turn, made once the first request is at
// hand. Returns the exit status of the round.
int round(const Options &o, Requests &requests)
{
    std::string request;
    Got got = requests.next(request);
    if (got != Got::kRequest)
        return got == Got::kRefused ? kFailed : kOk;
    bool control = o.control_port != 0;
    int32_t code = 0;
    base::UniqueFd sock(connect_to(o, static_cast<uint16_t>(control ? o.control_port : o.port), &code));
    if (!sock.valid())
        return kFailed;
    int status = kOk;
    Wait limit = wait_of(o.seconds);
    do {
        std::string reply;
        code = TCPIP_Send(sock.get(), control ? (request + "\n").c_str() : request.c_str());
        if (code != 0 && closed_by_server(errno))
            code = TCPIP_ERR_CLOSED;
        if (code == 0)
            code = control ? read_line(sock.get(), limit, reply) : read_reply(sock.get(), limit, request, reply);
        // Interrupted, the round ends with what it found so far.
        if (code != 0)
            return interrupted.load() ? status : fail(code);
        if (control) {
            print_control_reply(o, request, reply);
            // The channel's scripts test for any failure; -s tells it apart.
            if (vorn_control_is_error(reply))
                status = o.strict ? kErrorReply : kFailed;
        } else {
            if (reply.ends_with("\r\n"))
                reply.resize(reply.size() - 2);
            CommandReply classified(request, reply);
            print_command_reply(o, request, reply, classified);
            if (o.strict && classified.error)
                status = kErrorReply;
        }
    } while ((got = requests.next(request)) == Got::kRequest);
    return got == Got::kRefused ? kFailed : status;
}

// The options that take a whole number, and the numbers each takes.
struct NumberOption {
    char letter;
    const char *what;  // in the refusal: "<what> 'TEXT' is not <kind> in LOW..HIGH"
    const char *kind;
    long low, high;
    long Options::*value;
};
const NumberOption kNumberOptions[] = {
    {'p', "port", "a number", 1, kLargestPort, &Options::port},
    {'c', "control port", "a number", 1, kLargestPort, &Options::control_port},
    {'w', "interval", "a number of seconds", 1, kLongestInterval, &Options::watch},
};

const char kShortOptions[] = "H:p:t:dc:sjw:";
enum { kHelp = 256, kVersion };  // beyond every letter
const option kLongOptions[] = {{"help", no_argument, nullptr, kHelp},
                               {"version", no_argument, nullptr, kVersion},
                               {nullptr, 0, nullptr, 0}};

// The options of the command line into o; -1 when they are all taken, else
// the exit status (after --help, --version or a refusal).
int parse_options(int argc, char **argv, Options &o)
{
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        if (c == kHelp) {
            std::printf(kUsage, kShortestWait, kLongestWait, kLongestInterval);
            return kOk;
        }
        if (c == kVersion) {
            std::printf("vornctl (%s) %s\n", VORNSIM_NAME, VORNSIM_VERSION);
            return kOk;
        }
        if (c == '?') {
            // A long word that is none of ours (optopt 0), or one of ours
            // given a value: the word is the one just passed over.
            if (optopt == 0 || optopt >= kHelp)
                return refuse_usage(std::string("unknown option '") + argv[optind - 1] + "'");
            std::string letter(1, static_cast<char>(optopt));
            const char *letter_at = std::strchr(kShortOptions, optopt);
            if (letter_at != nullptr && letter_at[1] == ':')
                return refuse_usage("option -" + letter + " needs a value");
            return refuse_usage("unknown option -" + letter);
        }
        switch (c) {
        case 'H':
            o.host = optarg;
            break;
        case 'd':
            o.decode = true;
            break;
        case 's':
            o.strict = true;
            break;
        case 'j':
            o.json = true;
            break;
        case 't':
            // A decimal number of seconds; the wait is that long, fractions and all.
            if (!vorn_parse_decimal(optarg, &o.seconds) || !(o.seconds >= kShortestWait && o.seconds <= kLongestWait)) {
                char range[64];
                std::snprintf(range, sizeof range, "%g..%g", kShortestWait, kLongestWait);
                return refuse_usage(std::string("time limit '") + optarg + "' is not a number of seconds in " + range);
            }
            break;
        default:
            for (const auto &n : kNumberOptions)
                if (c == n.letter && !vorn_parse_whole(optarg, n.low, n.high, &(o.*n.value)))
                    return refuse_usage(std::string(n.what) + " '" + optarg + "' is not " + n.kind + " in " +
                                        std::to_string(n.low) + ".." + std::to_string(n.high));
        }
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (int status = parse_options(argc, argv, o); status >= 0)
        return status;
    if (optind >= argc)
        return refuse_usage(o.control_port ? "no control command given" : "no request given");
    bool from_input = argc - optind == 1 && std::strcmp(argv[optind], "-") == 0;
    std::vector<std::string> listed;
    if (!from_input && !collect(o, argc - optind, argv + optind, listed))
        return kFailed;
    Requests requests(o, std::move(listed), from_input);

    if (o.watch == 0)
        return round(o, requests);
    // Watching: a new connection each round, so that the simulator's one
    // command line is free in between; SIGINT or SIGTERM end the watch.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    for (;;) {
        requests.rewind();
        int status = round(o, requests);
        // Interrupted in the middle of a round is the normal end of a watch.
        if (interrupted.load())
            return status == kErrorReply ? kErrorReply : kOk;
        if (status != kOk)
            return status;
        for (long ms = 0; ms < o.watch * 1000 && !interrupted.load(); ms += 100)
            msleep(100);
        if (interrupted.load())
            return kOk;
    }
}
