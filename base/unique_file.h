// Private base layer (header-only, never installed): one owner of a C stream.
#ifndef VORNSIM_BASE_UNIQUE_FILE_H
#define VORNSIM_BASE_UNIQUE_FILE_H

#include <cstdio>
#include <memory>

namespace base {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// A stream closed when its owner goes; null when the open failed.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace base

#endif
