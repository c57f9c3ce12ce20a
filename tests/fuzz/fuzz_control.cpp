// Fuzzes the control channel's commands, one per line of the input, and the
// history's JSON strings with whatever bytes a command-port request holds.
#include "simulator/control/commands.h"
#include "simulator/control/history.h"
#include "tests/support/json.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One reply line: printable ASCII only, an object or an array.
void check_reply(const std::string &reply)
{
    if (reply.empty() || (reply[0] != '{' && reply[0] != '['))
        std::abort();
    for (unsigned char c : reply)
        if (c < 0x20 || c > 0x7e)
            std::abort();
}

// "record FILE" is the one command that writes files: never where a made-up
// path points. Its refusals of other arguments are still fuzzed.
bool records_to_a_path(std::string_view line)
{
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line.substr(at, 6) != "record")
        return false;
    size_t arg = line.find_first_not_of(" \t", at + 6);
    return arg != std::string_view::npos && arg > at + 6 && line[arg] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string_view line = std::string_view(input).substr(start, end - start);
        check_reply(vorn_control_command(records_to_a_path(line) ? "record off" : line));
        start = end + 1;
    }
    // A command-port request is a C string of at most 255 bytes.
    std::string request = input.substr(0, 255).c_str();
    VornRecord record;
    record.t = 1.5;
    record.request = record.reply = request.c_str();
    vorn_record(record);
    std::string history = vorn_control_command("history 1");
    check_reply(history);
    if (testsupport::json_strings(history, "request") != std::vector<std::string>{request} ||
        testsupport::json_strings(history, "reply") != std::vector<std::string>{request})
        std::abort();
    return 0;
}
