// The command word of a command-port request, as vornsim reads it and vornctl
// checks it: the request's first word, delimited by blanks, tabs and line
// feeds. Carriage returns delimit nothing, so "version\r\n" is no "version".
#ifndef VORNSIM_PROTOCOL_COMMAND_WORD_H
#define VORNSIM_PROTOCOL_COMMAND_WORD_H

#include <array>
#include <string_view>

// The bytes that delimit the words of a request.
inline constexpr char kVornWordDelimiters[] = " \t\n";

// The same as a table of every byte value, for the scan below.
inline constexpr auto kVornIsWordDelimiter = [] {
    std::array<bool, 256> is{};
    for (char d : std::string_view(kVornWordDelimiters))
        is[static_cast<unsigned char>(d)] = true;
    return is;
}();

// The first word of request; empty when it holds none. Looked for on every
// request, so byte by byte in the table: find_first_of would look each byte
// up in the delimiters with a call of its own.
constexpr std::string_view vorn_command_word(std::string_view request)
{
    auto delimits = [](char c) { return kVornIsWordDelimiter[static_cast<unsigned char>(c)]; };
    size_t start = 0;
    while (start < request.size() && delimits(request[start]))
        ++start;
    size_t end = start;
    while (end < request.size() && !delimits(request[end]))
        ++end;
    return request.substr(start, end - start);
}

#endif
