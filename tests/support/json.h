// Test helpers: the values the tests read from the control channel's JSON
// replies. Header-only and free of GoogleTest, so the fuzz targets use it too.
#ifndef VORNSIM_TESTS_SUPPORT_JSON_H
#define VORNSIM_TESTS_SUPPORT_JSON_H

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// The integer after "name": in a JSON reply, or -1 when there is none.
inline long json_number(const std::string &json, const std::string &name)
{
    const std::string head = "\"" + name + "\":";
    size_t at = json.find(head);
    return at == std::string::npos ? -1 : std::strtol(json.c_str() + at + head.size(), nullptr, 10);
}

// The bytes of every string value of `key`, in order, escapes decoded (\uXXXX
// stands for one byte: the replies escape bytes, not characters).
inline std::vector<std::string> json_strings(const std::string &json, const std::string &key)
{
    std::vector<std::string> values;
    const std::string head = "\"" + key + "\":\"";
    for (size_t at = json.find(head); at != std::string::npos; at = json.find(head, at)) {
        std::string value;
        for (at += head.size(); at < json.size() && json[at] != '"'; ++at) {
            if (json[at] != '\\' || at + 1 == json.size()) {
                value += json[at];
                continue;
            }
            char e = json[++at];
            if (e == 'u') {
                value += static_cast<char>(std::strtol(json.substr(at + 1, 4).c_str(), nullptr, 16));
                at += 4;
            } else {
                value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            }
        }
        values.push_back(value);
    }
    return values;
}

}  // namespace testsupport

#endif
