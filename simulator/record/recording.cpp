// Session recording: the session file, its connections, and one write(2)
// for each line under the recorder's lock.
#include "simulator/record/recording.h"

#include "base/cut_text.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "protocol/session.h"
#include "protocol/version.h"
#include "simulator/instrument/clock.h"
#include "simulator/instrument/motion.h"
#include "simulator/instrument/state.h"
#include "util/utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using base::UniqueFd;

std::atomic<bool> vorn_recording_detail::on{false};

namespace {

// A connection of the session: its socket while served, and its number.
struct Connection {
    int socket;
    long conn;
};

// The session being recorded, all under the recorder's lock. It is taken
// alone and held for building a line and its write(2), nothing that waits
// longer (docs/ARCHITECTURE.md has every lock in its order).
std::mutex record_lock;
UniqueFd file;
std::string file_path;
double origin = 0;  // the uptime at which the session's times begin
long last_conn = 0;
std::vector<Connection> connections;
// Set once at start, before the other threads: read without the lock.
std::vector<std::string> options;
std::string proxy;

std::string errno_text(int error)
{
    char text[128];
    return base::errno_text(error, text, sizeof text);
}

// Takes the last `bytes` bytes off the file; false when it cannot.
bool take_back(int fd, size_t bytes)
{
    off_t end = lseek(fd, 0, SEEK_CUR);
    return end >= static_cast<off_t>(bytes) && ftruncate(fd, end - static_cast<off_t>(bytes)) == 0;
}

// Writes the line whole, retrying what a signal cut short; 0, or the error
// number of the write that failed, the part of the line that went out taken
// back so that the file keeps whole lines only (should that fail too, a
// reader refuses the file at that line).
int write_line(int fd, const std::string &line)
{
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        int error = n < 0 ? errno : EIO;
        if (done > 0)
            take_back(fd, done);
        return error;
    }
    return 0;
}

// A killed program's last line may be cut after all: the kernel ends a
// write at a page boundary when the kill comes while the line is being
// copied across one. A file that ends there, in a line that begins as the
// session's lines do, has that cut line taken back before anything is
// appended, so that it does not run into the next header. Any other file is
// left as it is.
void take_back_a_cut_line(int fd, off_t size)
{
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || size <= 0 || size % page != 0)
        return;
    // The file is open to write only: read it through a descriptor of its
    // own on the same file, where it may be read at all.
    char self[64];
    base::CutText(self, sizeof self) << "/proc/self/fd/" << std::to_string(fd);
    UniqueFd reader(open(self, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    char last = '\n';
    if (!reader.valid() || pread(reader.get(), &last, 1, size - 1) != 1 || last == '\n')
        return;
    char buf[8192];  // the cut part of most lines; a longer one is left as it is
    off_t from = std::max<off_t>(0, size - static_cast<off_t>(sizeof buf));
    ssize_t n = pread(reader.get(), buf, static_cast<size_t>(size - from), from);
    if (n != size - from)
        return;
    for (ssize_t i = n - 1; i >= 0; --i)
        if (buf[i] == '\n') {
            if (n - i - 1 >= 2 && buf[i + 1] == '{' && buf[i + 2] == '"' && ftruncate(fd, from + i + 1) == 0)
                tdebug(VORNSIM_NAME, "session file: the line a killed program left cut short at its end taken back");
            return;
        }
}

const char *file_kind(mode_t mode)
{
    return S_ISDIR(mode)    ? "a directory"
           : S_ISLNK(mode)  ? "a symbolic link"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "of another kind";
}

std::string not_regular(mode_t mode) { return std::string("not a regular file (") + file_kind(mode) + ")"; }

// The session file at path, opened to append to; invalid with *why set when
// it is not a regular file that can be written. Never waits: a FIFO without
// a reader is refused at once rather than waited on.
UniqueFd open_session_file(const char *path, std::string *why)
{
    UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
    struct stat st {};
    if (!fd.valid()) {
        int error = errno;
        if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
            *why = not_regular(st.st_mode);
        else
            *why = "open() failed (" + errno_text(error) + ")";
        return fd;
    }
    if (fstat(fd.get(), &st) != 0) {
        *why = "fstat() failed (" + errno_text(errno) + ")";
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        *why = not_regular(st.st_mode);
        return UniqueFd();
    }
    fcntl(fd.get(), F_SETFL, O_APPEND);
    take_back_a_cut_line(fd.get(), st.st_size);
    return fd;
}

// What is left to do once the lock is let go: close the file a session
// ended with, and trace why it ended. Made before the lock is taken, so that
// it is done after the lock is released.
struct Aftermath {
    UniqueFd closing;
    std::string why;
    Aftermath() = default;
    Aftermath(const Aftermath &) = delete;
    Aftermath &operator=(const Aftermath &) = delete;
    ~Aftermath()
    {
        closing.reset();
        if (!why.empty())
            tdebug(VORNSIM_NAME, why.c_str());
    }
};

// Ends the session; the caller holds the lock.
void end_locked(Aftermath &after)
{
    vorn_recording_detail::on.store(false, std::memory_order_relaxed);
    after.closing = std::move(file);
    connections.clear();
}

// Puts the line out; a write that fails ends the session. The caller holds
// the lock, and a file is open.
bool put_locked(const std::string &line, Aftermath &after)
{
    int error = write_line(file.get(), line);
    if (error == 0)
        return true;
    after.why = "session file '" + file_path + "': write() failed (" + errno_text(error) + "): recording stopped";
    end_locked(after);
    return false;
}

double since_origin(double uptime) { return std::max(0.0, uptime - origin); }

// The number of the connection on socket; one the session has not seen open
// (it was open as the session began) is opened in it now. 0 when none can be
// had. The caller holds the lock.
long conn_locked(int socket, double t, Aftermath &after)
{
    for (const Connection &c : connections)
        if (c.socket == socket)
            return c.conn;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (socket < 0 || getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.sin_port == 0)
        return 0;
    long conn = ++last_conn;
    if (!put_locked(vorn_session_open(t, conn, ntohs(peer.sin_port)), after))
        return 0;
    connections.push_back({socket, conn});
    return conn;
}

}  // namespace

void vorn_recording_set_options(int argc, char **argv)
{
    options.assign(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0));
}

void vorn_recording_set_proxy(const std::string &target) { proxy = target; }

std::string vorn_recording_start(const char *path, bool from_program_start)
{
    std::string why;
    UniqueFd fd = open_session_file(path, &why);
    if (!fd.valid())
        return why;
    VornSessionHeader header;
    bool separate = false;
    header.seed = vorn_seed_in_force(&separate);
    header.seed_from = separate ? "VORNSIM_SEED" : "clock";
    header.options = options;
    header.proxy = proxy;
    double now = vorn_uptime();
    double from = from_program_start ? 0 : now;
    auto start = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                        std::chrono::duration<double>(now - from));
    header.start = vorn_session_time(start);
    // Nobody else has the new file yet: the header goes first.
    if (int error = write_line(fd.get(), vorn_session_header(header)))
        return "write() failed (" + errno_text(error) + ")";
    Aftermath after;
    std::lock_guard<std::mutex> guard(record_lock);
    after.closing = std::move(file);
    file = std::move(fd);
    file_path = path;
    origin = from;
    last_conn = 0;
    connections.clear();
    vorn_recording_detail::on.store(true, std::memory_order_relaxed);
    return "";
}

void vorn_recording_stop(void)
{
    Aftermath after;
    std::lock_guard<std::mutex> guard(record_lock);
    end_locked(after);
}

void vorn_recording_detail::request(double arrived, std::string_view request, std::string_view reply, const char *fault)
{
    int socket = TCPIP_ServedSocket();
    Aftermath after;
    std::lock_guard<std::mutex> guard(record_lock);
    if (!file.valid())
        return;
    double t = since_origin(arrived);
    if (long conn = conn_locked(socket, t, after))
        put_locked(vorn_session_request(t, conn, request, reply, fault ? fault : ""), after);
}

void vorn_recording_detail::power(bool on)
{
    double now = vorn_uptime();
    Aftermath after;
    std::lock_guard<std::mutex> guard(record_lock);
    if (file.valid())
        put_locked(vorn_session_power(since_origin(now), on), after);
}

void vorn_recording_detail::control(std::string_view command, std::string_view reply)
{
    double now = vorn_uptime();
    Aftermath after;
    std::lock_guard<std::mutex> guard(record_lock);
    if (file.valid())
        put_locked(vorn_session_control(since_origin(now), command, reply), after);
}

void vorn_recording_connection(const TcpipServerInfo *, int socket, const sockaddr_in *peer, int32_t opened)
{
    if (!vorn_recording_on())
        return;
    double now = vorn_uptime();
    Aftermath after;
    std::lock_guard<std::mutex> guard(record_lock);
    if (!file.valid())
        return;
    auto known = std::find_if(connections.begin(), connections.end(),
                              [socket](const Connection &c) { return c.socket == socket; });
    double t = since_origin(now);
    if (opened) {
        if (known != connections.end())
            connections.erase(known);  // a number reused: that one has gone
        // Once the program is ending, a new connection is most likely its
        // own stop request, which is no client's: one that asks something
        // is opened in the session then, as one open when a session began.
        if (read_state(done))
            return;
        long conn = ++last_conn;
        if (put_locked(vorn_session_open(t, conn, ntohs(peer->sin_port)), after))
            connections.push_back({socket, conn});
    } else if (known != connections.end()) {
        long conn = known->conn;
        connections.erase(known);
        put_locked(vorn_session_close(t, conn), after);
    }
}
