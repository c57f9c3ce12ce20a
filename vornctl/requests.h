// The requests of a run: the arguments, checked before anything is sent, or
// the lines of standard input, checked one by one as they are read.
#ifndef VORNSIM_VORNCTL_REQUESTS_H
#define VORNSIM_VORNCTL_REQUESTS_H

#include <cstddef>
#include <string>
#include <vector>

namespace vornctl {

struct Options;

// The requests named by the arguments (with -c, the one command line their
// words make), every one checked; false after a refusal, said already.
bool collect(const Options &o, int argc, char **argv, std::vector<std::string> &requests);

// Standard input line by line, holding one line of at most longest + 1
// bytes: a longer line is returned cut there, so that it is refused without
// reading the rest of it.
class LineReader {
public:
    enum class Result { kLine, kEnd, kFailed };
    // The next line without its LF and a CR before it.
    Result next(std::string &line, size_t longest);
    long number() const { return number_; }  // of the last line, from 1
    int error() const { return error_; }

private:
    bool fill();
    char buffer_[4096];
    size_t at_ = 0, end_ = 0;
    long number_ = 0;
    int error_ = 0;
};

enum class Got { kRequest, kEnd, kRefused };  // kRefused: the reason is said already

// The requests of a run: the checked arguments, or the lines of standard
// input checked one by one as a round asks for them; what was sent before a
// bad line stays sent. A watch keeps the lines for its later rounds.
class Requests {
public:
    Requests(const Options &o, std::vector<std::string> listed, bool from_input);
    void rewind() { at_ = 0; }
    Got next(std::string &request);

private:
    Got take_line(std::string &request);
    const Options &o_;
    std::vector<std::string> listed_;
    size_t at_ = 0;
    bool reading_, any_ = false;
    LineReader input_;
};

}  // namespace vornctl

#endif
