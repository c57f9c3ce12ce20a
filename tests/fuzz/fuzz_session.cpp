// Fuzzes the session reader with arbitrary lines, each read as line 1 (a
// header) and as a later line (an event); whatever it takes must come back
// the same through the writer, and the writer's lines must be printable
// ASCII with one LF at the end.
#include "protocol/session.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check_written(const std::string &line)
{
    if (line.empty() || line.back() != '\n')
        std::abort();
    for (size_t i = 0; i + 1 < line.size(); ++i)
        if (line[i] < 0x20 || line[i] > 0x7e)
            std::abort();
}

bool same(const VornSessionLine &a, const VornSessionLine &b)
{
    const VornSessionHeader &g = a.header, &h = b.header;
    return a.kind == b.kind && a.line == b.line && a.conn == b.conn && a.peer_port == b.peer_port &&
           a.request == b.request && a.reply == b.reply && a.fault == b.fault && a.power_on == b.power_on &&
           a.control == b.control && g.version == h.version && g.program == h.program &&
           g.program_version == h.program_version && g.seed == h.seed && g.options == h.options && g.start == h.start &&
           g.proxy == h.proxy && g.seed_from == h.seed_from;
}

void round_trip(std::string_view text, long number)
{
    VornSessionLine read;
    std::string error;
    if (!vorn_session_parse(text, number, &read, &error)) {
        if (error.rfind("line " + std::to_string(number) + ": ", 0) != 0)
            std::abort();
        return;
    }
    std::string written = vorn_session_line(read);
    check_written(written);
    VornSessionLine again;
    if (!vorn_session_parse(std::string_view(written).substr(0, written.size() - 1), number, &again, &error))
        std::abort();
    // Every field comes back; t as written, to the millisecond.
    if (!same(read, again) || vorn_session_line(again) != written)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    for (std::string_view rest = input; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        round_trip(line, 1);
        round_trip(line, 2);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // The whole input as a file: read whole, or refused at a line.
    VornSession session;
    std::string error;
    if (!vorn_session_read(input, &session, &error) && error.rfind("line ", 0) != 0)
        std::abort();
    return 0;
}
