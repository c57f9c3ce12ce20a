// "vornctl replay FILE": a recorded session played again against a
// simulator or a unit, each reply compared with the one recorded.
//
// The events go in file order: an "open" connects, a "close" closes, a
// request is sent in one write and its reply read as vornctl reads every
// reply of the command port. With -c the control commands are sent to the
// control channel at their place, and the channel also tells the replay what
// the line cannot: that a request the session saw go unanswered has been
// dealt with and no reply is coming, and when the power is back after a
// power-off that ended by itself.
#include "vornctl/replay.h"

#include "protocol/json.h"
#include "protocol/numbers.h"
#include "protocol/session.h"
#include "vornctl/compare.h"
#include "vornctl/options.h"
#include "vornctl/transport.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vornctl {
namespace {

using Clock = std::chrono::steady_clock;
using Event = VornSessionLine;
using Kind = VornSessionKind;

constexpr std::string_view kOkReply = R"({"ok":true})";
// How often the control channel is asked while the replay waits on it: a
// first look soon, then less often, never so often that it loads the channel.
constexpr auto kFirstLook = std::chrono::milliseconds(1), kLongestLook = std::chrono::milliseconds(50);
// The longest gap --pace recorded keeps: a year.
constexpr std::chrono::duration<double> kLongestPace{365.0 * 86400};
// Entries of the history read to find the newest request: power events may
// have come after it.
constexpr int kHistoryLooked = 4;

std::string quoted(std::string_view bytes)
{
    std::string out;
    vorn_json_string(out, bytes);
    return out;
}

std::string counted(long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A JSON text written compact, as the session keeps a control reply; the
// text itself when it is not JSON.
std::string compact(const std::string &json, bool *valid = nullptr)
{
    VornJsonValue value;
    std::string why, out;
    bool parsed = vorn_json_parse(json, &value, &why);
    if (valid)
        *valid = parsed;
    if (!parsed)
        return json;
    vorn_json_write(out, value);
    return out;
}

// The words of a control command: whether it switches the power on (a
// "power on", or a "reset", which starts afresh with the power on) or off.
bool switches_power(const Event &e, bool on)
{
    std::vector<std::string_view> words;
    std::string_view line = e.control;
    for (size_t at = 0; (at = line.find_first_not_of(" \t", at)) != std::string_view::npos;) {
        size_t end = std::min(line.find_first_of(" \t", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    if (e.reply != kOkReply || words.empty())
        return false;
    if (on)
        return words[0] == "reset" || (words[0] == "power" && words.size() == 2 && words[1] == "on");
    return words[0] == "power" && words.size() >= 2 && words[1] == "off";
}

// A connection of the session, by its number.
struct Line {
    std::unique_ptr<Connection> c;
    bool ended = false;  // closed by the other side, or given up after a reply without end
    // The last exchange on it, when it matched: bytes that come after it
    // make it differ after all.
    const Event *matched = nullptr;
};

class Replay {
public:
    Replay(const Options &o, VornSession session)
        : o_(o), events_(std::move(session.events)), claims_(events_.size(), kFree),
          limit_(wait_of(o.seconds)), positions_{o.tolerance, o.ignore_positions}
    {
    }

    int run();

private:
    // Each returns false after a failure of a connection, said already: the
    // replay ends with it.
    bool connect_control();
    bool open(const Event &e);
    bool request(const Event &e);
    bool control(const Event &e);
    bool power(size_t i);
    // The control command that made the power event at i: the nearest one
    // that switches the power that way, ahead (direction 1) or back (-1),
    // over what may lie between: closes, requests that got nothing, other
    // control commands. events_.size() when there is none.
    size_t maker(size_t i, int direction) const;
    void late_bytes(Line &line);
    // After a request the session saw go unanswered, sent when the channel
    // had counted `before` requests: waits for the reply to start, for word
    // from the channel that none is coming (got.ending silent), or for the
    // time limit (timed_out); *read_on tells whether a reply is to be read.
    bool await_silence(Connection &c, long before, Got &got, bool *read_on);
    bool ask(const std::string &command, std::string &reply);
    bool ask_number(const std::string &command, const char *name, long *value);
    bool newest_reply(std::string *reply, bool *found);
    bool wait_power_on(const Event &e);

    void differs_request(const Event &e, const std::string &got, const std::string &why);
    void differs_control(const Event &e, const std::string &got, const std::string &why);
    void differs_event(const Event &e, const char *event, const std::string &why);
    void print_summary() const;

    const Options &o_;
    std::vector<Event> events_;
    // Control commands that made a power event: found for it, or run for it already.
    enum Claim : char { kFree, kFound, kRun };
    std::vector<Claim> claims_;
    std::map<long, Line> lines_;
    std::unique_ptr<Connection> control_;
    Wait limit_;
    Positions positions_;
    long exchanges_ = 0, differ_ = 0, control_exchanges_ = 0, control_skipped_ = 0, power_noted_ = 0;
};

int Replay::run()
{
    if (o_.control_port != 0 && !connect_control())
        return kFailed;
    Clock::time_point start = Clock::now();
    double first = events_.empty() ? 0 : events_.front().t;
    for (size_t i = 0; i < events_.size(); ++i) {
        const Event &e = events_[i];
        if (o_.pace_recorded) {
            // A time from a damaged file is not waited for beyond all reason.
            double since = std::clamp(e.t - first, 0.0, kLongestPace.count());
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(since)));
        }
        bool ok = true;
        switch (e.kind) {
        case Kind::open:
            ok = open(e);
            break;
        case Kind::close:
            lines_.erase(e.conn);
            break;
        case Kind::request:
            ok = request(e);
            break;
        case Kind::control:
            if (claims_[i] != kRun)
                ok = control(e);
            break;
        case Kind::power:
            ok = power(i);
            break;
        case Kind::header:
            break;
        }
        if (!ok)
            return kFailed;
    }
    print_summary();
    return differ_ == 0 ? kOk : kErrorReply;
}

bool Replay::connect_control()
{
    base::UniqueFd sock = connect_to(o_.host, static_cast<uint16_t>(o_.control_port));
    if (!sock.valid())
        return false;
    control_ = std::make_unique<Connection>(std::move(sock));
    return true;
}

bool Replay::open(const Event &e)
{
    base::UniqueFd sock = connect_to(o_.host, static_cast<uint16_t>(o_.port));
    if (!sock.valid())
        return false;
    lines_[e.conn] = Line{std::make_unique<Connection>(std::move(sock))};
    return true;
}

// Bytes waiting before a request belong to none of it: a reply that came
// after its time limit, or more than a reply. They are read away, so that
// every later reply is not one out of step, and the exchange they follow
// differs.
void Replay::late_bytes(Line &line)
{
    std::string late;
    while (!line.ended) {
        char byte;
        int32_t code = line.c->read_byte(&byte, Wait(0));
        if (code != 0) {
            line.ended = code != TCPIP_ERR_TIMEOUT;
            break;
        }
        late += byte;
        // A server that never stops sending: the connection is given up.
        line.ended = late.size() > kCommandPort.longest_reply;
    }
    if (!late.empty() && line.matched != nullptr) {
        bool silent = line.matched->reply.empty();
        differs_request(*line.matched, late,
                        silent ? "a reply came after the time limit" : "more bytes came after the reply");
    }
    line.matched = nullptr;
}

bool Replay::request(const Event &e)
{
    Line &line = lines_[e.conn];  // the file was checked: it is open
    late_bytes(line);
    // With the control channel a recorded silence need not cost the whole
    // time limit: the channel counts the request once it is dealt with.
    bool confirm = control_ != nullptr && e.reply.empty() && !line.ended;
    long before = 0;
    if (confirm && !ask_number("get requests", "requests", &before))
        return false;
    Got got;
    int32_t code = line.ended ? TCPIP_ERR_CLOSED : line.c->send(e.request);
    bool read_on = code == 0;
    if (read_on && confirm && !await_silence(*line.c, before, got, &read_on))
        return false;
    if (read_on)
        code = kCommandPort.read(*line.c, limit_, kCommandPort.longest_reply, e.request, got.bytes);
    if (read_on || code != 0) {
        got.ending = code == 0                   ? Ending::reply
                     : code == TCPIP_ERR_TIMEOUT ? Ending::timed_out
                     : code == TCPIP_ERR_CLOSED  ? Ending::closed
                     : code == kReplyTooLong     ? Ending::too_long
                                                 : Ending::failed;
    }
    line.ended = line.ended || got.ending == Ending::closed || got.ending == Ending::failed;
    if (got.ending == Ending::too_long)
        line.ended = true;  // what follows is no reply of any request
    ++exchanges_;
    std::string why = compare_reply(e.reply, got, positions_, o_.seconds);
    if (why.empty())
        line.matched = &e;
    else
        differs_request(e, got.bytes, why);
    return true;
}

bool Replay::await_silence(Connection &c, long before, Got &got, bool *read_on)
{
    Clock::time_point until = Clock::now() + limit_;
    Wait look = kFirstLook;
    for (;;) {
        Wait left = std::chrono::duration_cast<Wait>(until - Clock::now());
        int32_t code = c.wait_readable(std::clamp(left, Wait(0), look));
        if (code != TCPIP_ERR_TIMEOUT)
            return true;  // a byte, the end, or a failure: the read tells which
        if (Clock::now() >= until) {
            got.ending = Ending::timed_out;
            *read_on = false;
            return true;
        }
        long now = 0;
        if (!ask_number("get requests", "requests", &now))
            return false;
        if (now > before) {
            // Dealt with: its reply is on its way, or the history says none is coming.
            std::string reply;
            bool found = false;
            if (!newest_reply(&reply, &found))
                return false;
            if (found && reply.empty()) {
                got.ending = Ending::silent;
                *read_on = false;
            }
            return true;
        }
        look = std::min(look * 2, Wait(kLongestLook));
    }
}

bool Replay::ask(const std::string &command, std::string &reply)
{
    int32_t code = control_->send(command + "\n");
    if (code == 0)
        code = kControlChannel.read(*control_, limit_, kControlChannel.longest_reply, command, reply);
    if (code != 0) {
        fail(code, kControlChannel);
        return false;
    }
    return true;
}

// A whole number of a control reply ({"requests":7}); -1 when it has none.
bool Replay::ask_number(const std::string &command, const char *name, long *value)
{
    std::string reply, why;
    if (!ask(command, reply))
        return false;
    VornJsonValue json;
    const VornJsonValue *number = nullptr;
    if (vorn_json_parse(reply, &json, &why))
        number = json.find(name);
    if (number == nullptr || number->kind != VornJsonValue::number ||
        !vorn_parse_whole(number->text, -1, LONG_MAX, value))
        *value = -1;
    return true;
}

bool Replay::newest_reply(std::string *reply, bool *found)
{
    std::string history, why;
    if (!ask("history " + std::to_string(kHistoryLooked), history))
        return false;
    VornJsonValue entries;
    *found = false;
    if (!vorn_json_parse(history, &entries, &why) || entries.kind != VornJsonValue::array)
        return true;
    for (auto entry = entries.items.rbegin(); entry != entries.items.rend(); ++entry) {
        const VornJsonValue *request = entry->find("request"), *got = entry->find("reply");
        if (request == nullptr)
            continue;  // a power event
        *found = got != nullptr && got->kind == VornJsonValue::string && vorn_json_bytes(got->text, reply);
        return true;
    }
    return true;
}

bool Replay::control(const Event &e)
{
    if (control_ == nullptr) {
        ++control_skipped_;
        return true;
    }
    std::string reply;
    if (!ask(e.control, reply))
        return false;
    ++exchanges_;
    ++control_exchanges_;
    if (compact(reply) != e.reply)
        differs_control(e, reply, "the control channel replied otherwise");
    return true;
}

size_t Replay::maker(size_t i, int direction) const
{
    const bool on = events_[i].power_on;
    const auto count = static_cast<ptrdiff_t>(events_.size());
    for (auto j = static_cast<ptrdiff_t>(i) + direction; j >= 0 && j < count; j += direction) {
        const Event &e = events_[static_cast<size_t>(j)];
        if (e.kind == Kind::control) {
            if (claims_[static_cast<size_t>(j)] == kFree && switches_power(e, on))
                return static_cast<size_t>(j);
            continue;
        }
        bool between = e.kind == Kind::close || (e.kind == Kind::request && e.reply.empty());
        if (!between)
            break;
    }
    return events_.size();
}

// A power switch: the control command that made it is re-run with -c. A
// power-off is recorded before the command's own line (the command replies
// once it is done) and before the requests it cut off, so that command runs
// here, ahead of them; a power-on's command runs at its own place. A
// power-on with no command is the end of a "power off MS": awaited.
bool Replay::power(size_t i)
{
    const Event &e = events_[i];
    if (control_ == nullptr) {
        ++power_noted_;
        return true;
    }
    size_t ahead = maker(i, 1), behind = maker(i, -1);
    if (ahead < events_.size()) {
        claims_[ahead] = e.power_on ? kFound : kRun;
        return e.power_on || control(events_[ahead]);
    }
    if (behind < events_.size()) {
        claims_[behind] = kRun;
        return true;
    }
    if (!e.power_on) {
        ++power_noted_;  // made by nothing in the file: a recording begun in the middle
        return true;
    }
    return wait_power_on(e);
}

bool Replay::wait_power_on(const Event &e)
{
    Clock::time_point until = Clock::now() + limit_;
    Wait look = kFirstLook;
    for (;;) {
        long power = 0;
        if (!ask_number("get power", "power", &power))
            return false;
        if (power == 1)
            return true;
        if (Clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::min(look, std::chrono::duration_cast<Wait>(until - Clock::now())));
        look = std::min(look * 2, Wait(kLongestLook));
    }
    char why[96];
    std::snprintf(why, sizeof why, "the power was still off after the time limit (%g s)", o_.seconds);
    differs_event(e, "power on", why);
    return true;
}

void Replay::differs_request(const Event &e, const std::string &got, const std::string &why)
{
    ++differ_;
    if (o_.json) {
        std::string out;
        VornJson json(out);
        json.open_object().key("line").integer(e.line).key("request").string(e.request);
        json.key("recorded").string(e.reply).key("got").string(got).key("why").string(why).close_object();
        std::printf("%s\n", out.c_str());
    } else {
        std::printf("line %ld: request %s recorded %s got %s: %s\n", e.line, quoted(e.request).c_str(),
                    quoted(e.reply).c_str(), quoted(got).c_str(), why.c_str());
    }
    std::fflush(stdout);
}

void Replay::differs_control(const Event &e, const std::string &got, const std::string &why)
{
    ++differ_;
    bool valid = false;
    std::string got_json = compact(got, &valid);
    if (o_.json) {
        std::string out;
        VornJson json(out);
        json.open_object().key("line").integer(e.line).key("control").string(e.control);
        json.key("recorded").raw(e.reply).key("got");
        if (valid)
            json.raw(got_json);
        else
            json.string(got);
        json.key("why").string(why).close_object();
        std::printf("%s\n", out.c_str());
    } else {
        std::printf("line %ld: control %s recorded %s got %s: %s\n", e.line, quoted(e.control).c_str(), e.reply.c_str(),
                    valid ? got_json.c_str() : quoted(got).c_str(), why.c_str());
    }
    std::fflush(stdout);
}

void Replay::differs_event(const Event &e, const char *event, const std::string &why)
{
    ++differ_;
    if (o_.json) {
        std::string out;
        VornJson(out)
            .open_object()
            .key("line")
            .integer(e.line)
            .key("event")
            .string(event)
            .key("why")
            .string(why)
            .close_object();
        std::printf("%s\n", out.c_str());
    } else {
        std::printf("line %ld: %s: %s\n", e.line, event, why.c_str());
    }
    std::fflush(stdout);
}

void Replay::print_summary() const
{
    if (o_.json) {
        std::string out;
        VornJson(out)
            .open_object()
            .key("exchanges")
            .integer(exchanges_)
            .key("differ")
            .integer(differ_)
            .key("control_exchanges")
            .integer(control_exchanges_)
            .key("control_skipped")
            .integer(control_skipped_)
            .key("power_noted")
            .integer(power_noted_)
            .close_object();
        std::printf("%s\n", out.c_str());
        std::fflush(stdout);
        return;
    }
    std::string summary = counted(exchanges_, "exchange", "exchanges") + ", " + std::to_string(differ_) + " differ";
    if (control_exchanges_ > 0)
        summary += " (" + std::to_string(control_exchanges_) + " on the control channel)";
    std::string skipped;
    if (control_skipped_ > 0)
        skipped = counted(control_skipped_, "control command", "control commands") + " skipped (no -c)";
    if (power_noted_ > 0)
        skipped += (skipped.empty() ? "" : ", ") + counted(power_noted_, "power switch", "power switches") +
                   " noted, not made";
    if (!skipped.empty())
        summary += "; " + skipped;
    std::printf("%s\n", summary.c_str());
    std::fflush(stdout);
}

// What the session reader leaves to the replay: requests that can be sent,
// on connections that are open when they come.
bool replayable(const std::vector<Event> &events, std::string *why, long *line)
{
    std::map<long, bool> open;  // by number: open, or closed
    for (const Event &e : events) {
        *line = e.line;
        std::string conn = "connection " + std::to_string(e.conn);
        if (e.kind == Kind::open && open[e.conn]) {
            *why = conn + " is open already";
            return false;
        }
        if (e.kind == Kind::open)
            open[e.conn] = true;
        if ((e.kind == Kind::request || e.kind == Kind::close) && !open[e.conn]) {
            *why = conn + " was closed on an earlier line";
            return false;
        }
        if (e.kind == Kind::close)
            open[e.conn] = false;
        if (e.kind == Kind::request && e.request.empty()) {
            *why = "the request is empty: one receive of the command port takes a byte at least";
            return false;
        }
    }
    return true;
}

}  // namespace

int replay(const Options &o, const char *path)
{
    VornSession session;
    std::string why;
    if (!vorn_session_load(path, &session, &why)) {
        std::fprintf(stderr, "vornctl: %s\n", why.c_str());
        return kFailed;
    }
    long line = 0;
    if (!replayable(session.events, &why, &line)) {
        std::fprintf(stderr, "vornctl: %s: line %ld: %s\n", path, line, why.c_str());
        return kFailed;
    }
    return Replay(o, std::move(session)).run();
}

}  // namespace vornctl
