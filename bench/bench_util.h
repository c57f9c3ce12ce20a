// Small helpers the benchmark programs share.
#ifndef VORNSIM_BENCH_BENCH_UTIL_H
#define VORNSIM_BENCH_BENCH_UTIL_H

// The ports and /proc counts the tests use too (header-only, no GoogleTest).
#include "tests/support/free_port.h"
#include "tests/support/proc.h"

#include <algorithm>
#include <vector>

namespace bench {

// The value at fraction p (0..1) of the sorted values, nearest rank.
inline double quantile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

} // namespace bench

#endif
