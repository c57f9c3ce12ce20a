// Session files: the lines built by VornJson and read back by vorn_json_parse.
#include "protocol/session.h"

#include "base/errno_text.h"
#include "base/unique_file.h"
#include "protocol/control_channel.h"  // kVornControlLongestLine
#include "protocol/json.h"
#include "protocol/numbers.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unordered_set>

namespace {

// The latest time a session reaches, about 31 years: a double keeps its
// milliseconds exact far beyond, and three decimals of it fit any buffer.
constexpr long kLongestSeconds = 1000000000;

// Every event starts with its time, with three decimals as printf's "%.3f"
// writes it (and the history): to_chars rounds alike, at a fraction of the
// cost, which a simulator recording every request pays each time.
VornJson event(std::string &out, double t)
{
    VornJson json(out);
    json.open_object().key("t");
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, t, std::chars_format::fixed, 3);
    if (error == std::errc{})
        json.raw(std::string_view(text, static_cast<size_t>(end - text)));
    else
        json.number(t, "%.3f");
    return json;
}

std::string ended(std::string line)
{
    line += '\n';
    return line;
}

}  // namespace

std::string vorn_session_header(const VornSessionHeader &h)
{
    std::string out;
    VornJson json(out);
    json.open_object().key("format").string(kVornSessionFormat).key("version").integer(kVornSessionVersion);
    json.key("program").string(h.program).key("program_version").string(h.program_version);
    json.key("seed").integer(h.seed);
    if (!h.seed_from.empty())
        json.key("seed_from").string(h.seed_from);
    json.key("options").open_array();
    for (const std::string &option : h.options)
        json.string(option);
    json.close_array().key("start").string(h.start);
    if (!h.proxy.empty())
        json.key("proxy").string(h.proxy);
    json.close_object();
    return ended(std::move(out));
}

std::string vorn_session_open(double t, long conn, long peer_port)
{
    std::string out;
    VornJson json = event(out, t);
    json.key("event").string("open").key("conn").integer(conn).key("peer_port").integer(peer_port).close_object();
    return ended(std::move(out));
}

std::string vorn_session_close(double t, long conn)
{
    std::string out;
    event(out, t).key("event").string("close").key("conn").integer(conn).close_object();
    return ended(std::move(out));
}

std::string vorn_session_request(double t, long conn, std::string_view request, std::string_view reply,
                                 std::string_view fault)
{
    std::string out;
    out.reserve(64 + request.size() + reply.size() + fault.size());  // once, for the usual printable bytes
    VornJson json = event(out, t);
    json.key("conn").integer(conn).key("request").string(request).key("reply").string(reply);
    if (!fault.empty())
        json.key("fault").string(fault);
    json.close_object();
    return ended(std::move(out));
}

std::string vorn_session_power(double t, bool on)
{
    std::string out;
    event(out, t).key("event").string(on ? "power on" : "power off").close_object();
    return ended(std::move(out));
}

std::string vorn_session_control(double t, std::string_view command, std::string_view reply_json)
{
    std::string out;
    event(out, t).key("control").string(command).key("reply").raw(reply_json).close_object();
    return ended(std::move(out));
}

std::string vorn_session_line(const VornSessionLine &l)
{
    switch (l.kind) {
    case VornSessionKind::header:
        return vorn_session_header(l.header);
    case VornSessionKind::open:
        return vorn_session_open(l.t, l.conn, l.peer_port);
    case VornSessionKind::close:
        return vorn_session_close(l.t, l.conn);
    case VornSessionKind::request:
        return vorn_session_request(l.t, l.conn, l.request, l.reply, l.fault);
    case VornSessionKind::power:
        return vorn_session_power(l.t, l.power_on);
    case VornSessionKind::control:
        return vorn_session_control(l.t, l.control, l.reply);
    }
    return {};
}

std::string vorn_session_time(std::chrono::system_clock::time_point when)
{
    auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Floor division, so that a moment before 1970 still gets 0..999 ms.
    long long seconds = ms / 1000 - (ms % 1000 < 0);
    time_t whole = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&whole, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms - seconds * 1000));
    return text;
}

namespace {

// A key as the messages quote it: "t".
std::string quoted(std::string_view bytes)
{
    std::string out;
    vorn_json_string(out, bytes);
    return out;
}

// The members of one line's object, each read as the kind it must be; the
// first that is not sets why.
class Members {
public:
    explicit Members(const VornJsonValue &object) : object_(object) {}

    const std::string &why() const { return why_; }
    bool has(const char *key) const { return object_.find(key) != nullptr; }

    // A string's bytes, at most `most` of them (by default as many as a line holds).
    bool bytes(const char *key, std::string *out, size_t most = kVornSessionLongestLine)
    {
        const VornJsonValue *v = need(key, VornJsonValue::string, "a string");
        if (!v || !bytes_of(key, *v, out))
            return false;
        if (out->size() > most)
            return fail(quoted(key) + " holds " + std::to_string(out->size()) + " bytes, more than the " +
                        std::to_string(most) + " it can");
        return true;
    }
    bool optional_bytes(const char *key, std::string *out)
    {
        if (!has(key)) {
            out->clear();
            return true;
        }
        return bytes(key, out);
    }

    // range: how the message names low..high ("from 1"), or nothing.
    bool whole(const char *key, long low, long high, std::string_view range, long *out)
    {
        const VornJsonValue *v = object_.find(key);
        if (v && v->kind == VornJsonValue::number && vorn_parse_whole(v->text, low, high, out))
            return true;
        if (!v)
            return missing(key);
        return fail(quoted(key) + " must be a whole number" + (range.empty() ? "" : " ") + std::string(range));
    }

    bool seconds(const char *key, double *out)
    {
        const VornJsonValue *v = object_.find(key);
        if (v && v->kind == VornJsonValue::number && vorn_parse_decimal(v->text, out) && *out >= 0 &&
            *out <= kLongestSeconds)
            return true;
        return v ? fail(quoted(key) + " must be a number of seconds, 0 to " + std::to_string(kLongestSeconds))
                 : missing(key);
    }

    // An object or an array, written back compact.
    bool json(const char *key, std::string *out)
    {
        const VornJsonValue *v = object_.find(key);
        if (!v)
            return missing(key);
        if (v->kind != VornJsonValue::object && v->kind != VornJsonValue::array)
            return fail(quoted(key) + " must be a JSON object or array");
        out->clear();
        vorn_json_write(*out, *v);
        return true;
    }

    bool strings(const char *key, std::vector<std::string> *out)
    {
        const VornJsonValue *v = need(key, VornJsonValue::array, "an array of strings");
        if (!v)
            return false;
        out->clear();
        for (const VornJsonValue &item : v->items) {
            if (item.kind != VornJsonValue::string)
                return fail(quoted(key) + " must be an array of strings");
            out->emplace_back();
            if (!bytes_of(key, item, &out->back()))
                return false;
        }
        return true;
    }

    bool fail(std::string why)
    {
        why_ = std::move(why);
        return false;
    }

private:
    bool bytes_of(const char *key, const VornJsonValue &string, std::string *out)
    {
        unsigned long beyond = 0;
        if (vorn_json_bytes(string.text, out, &beyond))
            return true;
        char code[16];
        std::snprintf(code, sizeof code, "U+%04lX", beyond);
        return fail(quoted(key) + " holds " + code +
                    ", which stands for no byte: its characters are bytes, U+0000 to U+00FF");
    }
    const VornJsonValue *need(const char *key, VornJsonValue::Kind kind, const char *what)
    {
        const VornJsonValue *v = object_.find(key);
        if (!v)
            missing(key);
        else if (v->kind != kind)
            fail(quoted(key) + " must be " + what);
        return v && v->kind == kind ? v : nullptr;
    }
    bool missing(const char *key) { return fail(quoted(key) + " is missing"); }

    const VornJsonValue &object_;
    std::string why_;
};

// "2026-12-31T04:07:15.123Z": the digits where they belong, each field in its range.
bool utc_time(std::string_view text)
{
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != sizeof kShape - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (kShape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != kShape[i])
            return false;
    auto field = [text](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    return field(5) >= 1 && field(5) <= 12 && field(8) >= 1 && field(8) <= 31 && field(11) <= 23 && field(14) <= 59 &&
           field(17) <= 60;
}

bool read_header(VornSessionHeader *h, Members &m)
{
    if (!m.has("format"))
        return m.fail("not a session header (it has no \"format\"): a session starts with one");
    std::string format;
    if (!m.bytes("format", &format))
        return false;
    if (format != kVornSessionFormat)
        return m.fail("not a " + std::string(kVornSessionFormat) + " file: \"format\" is " + quoted(format));
    if (!m.whole("version", LONG_MIN, LONG_MAX, "", &h->version))
        return false;
    if (h->version > kVornSessionVersion)
        return m.fail("session format version " + std::to_string(h->version) + " is newer than this vornctl reads (" +
                      std::to_string(kVornSessionVersion) + ")");
    if (h->version < 1)
        return m.fail("session format version " + std::to_string(h->version) + " does not exist: they count from 1");
    if (!m.bytes("program", &h->program) || !m.bytes("program_version", &h->program_version) ||
        !m.whole("seed", LONG_MIN, LONG_MAX, "(a 64-bit integer)", &h->seed) || !m.strings("options", &h->options) ||
        !m.bytes("start", &h->start) || !m.optional_bytes("proxy", &h->proxy) ||
        !m.optional_bytes("seed_from", &h->seed_from))
        return false;
    if (!utc_time(h->start))
        return m.fail("\"start\" must be a UTC time to the millisecond, as 2026-12-31T04:07:15.123Z, not " +
                      quoted(h->start));
    std::string_view host;
    long port = 0;
    if (m.has("proxy") && !vorn_parse_host_port(h->proxy, &host, &port))
        return m.fail("\"proxy\" must be HOST:PORT with a PORT in 1..65535, not " + quoted(h->proxy));
    return true;
}

bool read_event(VornSessionLine *l, Members &m)
{
    if (m.has("format"))
        return m.fail("a session header, where an event belongs: one file holds one session");
    const char *kinds[] = {"event", "request", "control"};
    const char *kind = nullptr;
    for (const char *k : kinds) {
        if (!m.has(k))
            continue;
        if (kind)
            return m.fail("both " + quoted(kind) + " and " + quoted(k) + ": a line is one event");
        kind = k;
    }
    if (!kind)
        return m.fail("not a session event: no \"event\", \"request\" or \"control\"");
    if (!m.seconds("t", &l->t))
        return false;
    auto conn = [&] { return m.whole("conn", 1, LONG_MAX, "from 1", &l->conn); };
    if (kind == kinds[1]) {
        l->kind = VornSessionKind::request;
        return conn() && m.bytes("request", &l->request, kVornSessionLongestRequest) && m.bytes("reply", &l->reply) &&
               m.optional_bytes("fault", &l->fault);
    }
    if (kind == kinds[2]) {
        l->kind = VornSessionKind::control;
        if (!m.bytes("control", &l->control, kVornControlLongestLine))
            return false;
        if (l->control.find('\n') != std::string::npos)
            return m.fail("\"control\" holds a line feed: it is one command line");
        return m.json("reply", &l->reply);
    }
    std::string name;
    if (!m.bytes("event", &name))
        return false;
    if (name == "open") {
        l->kind = VornSessionKind::open;
        return conn() && m.whole("peer_port", 1, 65535, "in 1..65535", &l->peer_port);
    }
    if (name == "close") {
        l->kind = VornSessionKind::close;
        return conn();
    }
    if (name == "power on" || name == "power off") {
        l->kind = VornSessionKind::power;
        l->power_on = name == "power on";
        return true;
    }
    return m.fail("unknown event " + quoted(name));
}

}  // namespace

namespace {

// Sets *error to "line N: why"; false.
bool refuse(long number, std::string_view why, std::string *error)
{
    if (error)
        *error = "line " + std::to_string(number) + ": " + std::string(why);
    return false;
}

std::string too_long() { return "longer than " + std::to_string(kVornSessionLongestLine) + " bytes"; }

}  // namespace

bool vorn_session_parse(std::string_view text, long number, VornSessionLine *line, std::string *error)
{
    auto failed = [&](const std::string &why) { return refuse(number, why, error); };
    if (text.size() > kVornSessionLongestLine)
        return failed(too_long());
    if (text.empty())
        return failed("empty: every line holds one JSON object");
    VornJsonValue object;
    std::string why;
    if (!vorn_json_parse(text, &object, &why))
        return failed("not JSON: " + why);
    if (object.kind != VornJsonValue::object)
        return failed("not a JSON object");
    VornSessionLine read;
    read.line = number;
    Members m(object);
    if (number == 1 ? !read_header(&read.header, m) : !read_event(&read, m))
        return failed(m.why());
    *line = std::move(read);
    return true;
}

namespace {

// The lines of a session as they come, each checked on its own and against
// the connections opened before it.
class SessionBuilder {
public:
    bool add(std::string_view text, std::string *error)
    {
        VornSessionLine line;
        if (!vorn_session_parse(text, ++number_, &line, error))
            return false;
        if (line.kind == VornSessionKind::header) {
            session_.header = std::move(line.header);
            return true;
        }
        if (line.kind == VornSessionKind::open) {
            opened_.insert(line.conn);
        } else if ((line.kind == VornSessionKind::request || line.kind == VornSessionKind::close) &&
                   opened_.count(line.conn) == 0) {
            return refuse(number_, "connection " + std::to_string(line.conn) + " was not opened on an earlier line",
                          error);
        }
        session_.events.push_back(std::move(line));
        return true;
    }

    bool finish(VornSession *session, std::string *error)
    {
        if (number_ == 0)
            return refuse(1, "the file is empty: a session starts with its header", error);
        *session = std::move(session_);
        return true;
    }

    // The next line, too long to be read whole.
    bool refuse_long(std::string *error) { return refuse(number_ + 1, too_long(), error); }

private:
    long number_ = 0;
    VornSession session_;
    std::unordered_set<long> opened_;
};

}  // namespace

bool vorn_session_read(std::string_view text, VornSession *session, std::string *error)
{
    SessionBuilder builder;
    while (!text.empty()) {
        size_t end = text.find('\n');
        // The last line may lack its LF: one cut short is not whole JSON.
        if (!builder.add(text.substr(0, end), error))
            return false;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return builder.finish(session, error);
}

bool vorn_session_read(std::FILE *in, VornSession *session, std::string *error)
{
    SessionBuilder builder;
    std::string pending;  // the line read so far, never longer than a line may be
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
        for (std::string_view rest(block, got);;) {
            size_t end = rest.find('\n');
            std::string_view piece = rest.substr(0, end);
            if (pending.size() + piece.size() > kVornSessionLongestLine)
                return builder.refuse_long(error);
            if (end == std::string_view::npos) {
                pending.append(piece);
                break;
            }
            bool added;
            if (pending.empty()) {
                added = builder.add(piece, error);
            } else {
                pending.append(piece);
                added = builder.add(pending, error);
                pending.clear();
            }
            if (!added)
                return false;
            rest.remove_prefix(end + 1);
        }
    }
    if (std::ferror(in)) {
        char buf[128];
        if (error)
            *error = base::errno_text(errno, buf, sizeof buf);
        return false;
    }
    if (!pending.empty() && !builder.add(pending, error))
        return false;
    return builder.finish(session, error);
}

bool vorn_session_load(const char *path, VornSession *session, std::string *error)
{
    base::UniqueFile in(std::fopen(path, "re"));
    std::string why;
    bool read = false;
    if (!in) {
        char buf[128];
        why = base::errno_text(errno, buf, sizeof buf);
    } else {
        read = vorn_session_read(in.get(), session, &why);
    }
    if (!read && error)
        *error = std::string(path) + ": " + why;
    return read;
}
