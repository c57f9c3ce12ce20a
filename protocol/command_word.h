// The command word of a command-port request, as vornsim reads it and vornctl
// checks it: the request's first word, delimited by blanks, tabs and line
// feeds. Carriage returns delimit nothing, so "version\r\n" is no "version".
#ifndef VORNSIM_PROTOCOL_COMMAND_WORD_H
#define VORNSIM_PROTOCOL_COMMAND_WORD_H

#include <string_view>

// The bytes that delimit the words of a request.
inline constexpr char kVornWordDelimiters[] = " \t\n";

// The first word of request; empty when it holds none.
constexpr std::string_view vorn_command_word(std::string_view request)
{
    size_t start = request.find_first_not_of(kVornWordDelimiters);
    if (start == std::string_view::npos)
        return {};
    return request.substr(start, request.find_first_of(kVornWordDelimiters, start) - start);
}

#endif
