// Null records given to the primitives: refused with the usual failure
// result (-1, 0, or nothing done) and nothing created on the way. Each case
// runs in a child process of its own, so that every crash is reported.
#include "ipc/ptlib.h"
#include "tests/ipc/scratch_set.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using Case = testsupport::NamedCheck;

TEST(PtlibNulls, RefusedWithTheUsualFailureResult)
{
    ipctest::ScratchSet set;
    // One case a line, as a table reads.
    // clang-format off
    std::vector<Case> cases = {
        {"ip_mutex_init(null)", [&] { return ip_mutex_init(nullptr, set.number(), 0) == -1 && errno == EINVAL; }},
        {"ip_mutex_trylock(null)", [] { return ip_mutex_trylock(nullptr) == -1; }},
        {"ip_mutex_lock(null)", [] { return ip_mutex_lock(nullptr) == -1; }},
        {"ip_mutex_unlock(null)", [] { return ip_mutex_unlock(nullptr) == -1; }},
        {"ip_mutex_remove(null)", [] { return ip_mutex_remove(nullptr) == -1; }},
        {"thread_create(null)", [] { return thread_create(nullptr, nullptr, nullptr) == EINVAL; }},
        {"thread_detach(null)", [] { return thread_detach(nullptr, nullptr) == EINVAL; }},
        {"SemaphoreInit(null)", [] { SemaphoreInit(nullptr, 1); return true; }},
        {"SemaphoreInc(null)", [] { return SemaphoreInc(nullptr, 0) == 0; }},
        {"SemaphoreExc(null)", [] { return SemaphoreExc(nullptr, 0) == 0; }},
        {"SemaphoreDec(null)", [] { SemaphoreDec(nullptr); return true; }},
        {"SemaphoreGet(null)", [] { return SemaphoreGet(nullptr) == 0; }},
        {"SemaphoreGetAdd(null)", [] { return SemaphoreGetAdd(nullptr, 1) == 0; }},
        {"SemaphoreDestroy(null)", [] { SemaphoreDestroy(nullptr); return true; }},
        {"StackInit(null)", [] { return StackInit(nullptr, 4) == -1; }},
        {"StackPush(null)", [] { return StackPush(nullptr, 1) == -1; }},
        {"StackPull(null)", [] { return StackPull(nullptr, nullptr) == -1; }},
        {"StackDestroy(null)", [] { StackDestroy(nullptr); return true; }},
    };
    // clang-format on
    EXPECT_EQ(testsupport::failing_in_children(cases), "");
    // A refused init makes no system-wide set on the way.
    EXPECT_EQ(set.id(), -1);
}

}  // namespace
