// Fuzzes the command-line splitter behind sysback.
#include "util/command_line.h"

#include <cstdint>
#include <cstdlib>
#include <string>

// The size is passed on, so NUL bytes reach the splitter too; a broken rule aborts, which the
// fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    auto words = utils_internal::split_words(line);
    for (const auto &w : words)
        if (w.empty() || w.find_first_of(" \t") != std::string::npos)
            std::abort();
    // Grouping may merge words but must not yield more than it got.
    auto args = utils_internal::group_arguments(words);
    if (args.size() > words.size())
        std::abort();
    return 0;
}
