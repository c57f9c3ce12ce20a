// The requests of a run: the arguments, checked before anything is sent, or
// the lines of standard input, checked one by one as they are read.
#include "vornctl/requests.h"

#include "base/errno_text.h"
#include "vornctl/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace vornctl {
namespace {

// Checks one request (with -c, one command line) named by `what`, as
// "request 2" or "request on line 2"; refuses it with one line if it is bad.
bool acceptable(const Mode &m, const std::string &r, const std::string &what)
{
    if (r.empty() || r.size() > m.longest_request) {
        refuse_usage(what + " must be 1 to " + std::to_string(m.longest_request) + " bytes long");
        return false;
    }
    if (m.line_based && r.find('\n') != std::string::npos) {
        refuse_usage(what + " holds a line feed: one command a line");
        return false;
    }
    if (r.find('\0') != std::string::npos) {
        refuse_usage(what + " holds a NUL byte");
        return false;
    }
    return true;
}

}  // namespace

bool collect(const Options &o, int argc, char **argv, std::vector<std::string> &requests)
{
    if (o.mode->line_based) {
        // The words make one command line.
        std::string line;
        for (int i = 0; i < argc; ++i) {
            if (i > 0)
                line += ' ';
            line += argv[i];
        }
        requests.push_back(line);
    } else {
        requests.assign(argv, argv + argc);
    }
    for (size_t i = 0; i < requests.size(); ++i)
        if (!acceptable(*o.mode, requests[i], std::string(o.mode->request_name) + " " + std::to_string(i + 1)))
            return false;
    return true;
}

LineReader::Result LineReader::next(std::string &line, size_t longest)
{
    line.clear();
    bool started = false;
    for (;;) {
        if (at_ == end_ && !fill()) {
            if (error_ != 0)
                return Result::kFailed;
            // A last line without its LF counts; one cut by an interrupt does not.
            return started && !interrupted.load() ? Result::kLine : Result::kEnd;
        }
        char c = buffer_[at_++];
        if (!started) {
            started = true;
            ++number_;
        }
        if (c == '\n') {
            if (line.ends_with('\r'))
                line.pop_back();
            return Result::kLine;
        }
        if (line.size() > longest)
            return Result::kLine;
        line += c;
    }
}

// False at the end of the input, on a failure (error_ set) or once a watch
// is interrupted.
bool LineReader::fill()
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer_, sizeof buffer_);
        if (n > 0) {
            at_ = 0;
            end_ = static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR && !interrupted.load())
            continue;
        if (n < 0 && errno != EINTR)
            error_ = errno;
        return false;
    }
}

Requests::Requests(const Options &o, std::vector<std::string> listed, bool from_input)
    : o_(o), listed_(std::move(listed)), reading_(from_input)
{
}

Got Requests::next(std::string &request)
{
    if (at_ < listed_.size()) {
        request = listed_[at_++];
        return Got::kRequest;
    }
    if (!reading_)
        return Got::kEnd;
    Got got = take_line(request);
    if (got != Got::kRequest)
        reading_ = false;
    else if (o_.watch != 0) {
        listed_.push_back(request);
        ++at_;
    }
    return got;
}

Got Requests::take_line(std::string &request)
{
    const Mode &m = *o_.mode;
    for (;;) {
        switch (input_.next(request, m.longest_request)) {
        case LineReader::Result::kEnd:
            if (any_ || interrupted.load())
                return Got::kEnd;
            refuse_usage("no request on standard input");
            return Got::kRefused;
        case LineReader::Result::kFailed: {
            char text[128];
            std::fprintf(stderr, "vornctl: standard input: read() failed: %s\n",
                         base::errno_text(input_.error(), text, sizeof text));
            return Got::kRefused;
        }
        case LineReader::Result::kLine:
            if (request.empty())
                continue;
            if (!acceptable(m, request, std::string(m.request_name) + " on line " + std::to_string(input_.number())))
                return Got::kRefused;
            any_ = true;
            return Got::kRequest;
        }
    }
}

}  // namespace vornctl
