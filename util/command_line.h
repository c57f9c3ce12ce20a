// Internal to utils (not installed): the command-line splitter behind
// sysback, kept apart so it can be tested and fuzzed on its own.
#ifndef VORNSIM_UTIL_COMMAND_LINE_H
#define VORNSIM_UTIL_COMMAND_LINE_H

#include <string>
#include <vector>

namespace utils_internal {

// Words separated by blanks and tabs.
std::vector<std::string> split_words(const std::string &line);
// Words that contain a single quote open and close groups that make one
// argument, quotes kept: a word with a quote opens a group (one holding two,
// as 'x', too) that takes in the words up to and including the next word
// with a quote. A group still open at the end of the line is left out.
std::vector<std::string> group_arguments(const std::vector<std::string> &words);

}  // namespace utils_internal

#endif
