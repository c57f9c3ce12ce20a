// Splitting a command line into program arguments, as sysback does.
#include "util/command_line.h"

namespace utils_internal {

std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        // Runs of blanks and tabs collapse here, so no word is empty; trailing ones end the loop.
        size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = line.size();
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    return words;
}

std::vector<std::string> group_arguments(const std::vector<std::string> &words)
{
    std::vector<std::string> args;
    std::string group;
    bool open = false;
    for (const auto &word : words) {
        bool quoted = word.find('\'') != std::string::npos;
        if (open) {
            group += ' ';
            group += word;
            if (quoted) {
                args.push_back(group);
                open = false;
            }
        } else if (quoted) {
            group = word;
            open = true;
        } else {
            args.push_back(word);
        }
    }
    return args;
}

}  // namespace utils_internal
