// Environment, integer and sleep helpers.
#include "base/sleep.h"
#include "util/file_util.h"
#include "util/utils.h"

#include <cstdlib>

const char *genv2(const char *name, const char *fallback)
{
    // getenv must not be given a null pointer, so a null name counts as unset.
    const char *value = name ? std::getenv(name) : nullptr;
    return value ? value : fallback;
}

const char *genv3(const char *name1, const char *name2, const char *fallback)
{
    // The inner lookup serves as the fallback: name1 wins over name2, and a variable set to empty
    // text still counts as set.
    return genv2(name1, genv2(name2, fallback));
}

int32_t imin(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t imax(int32_t a, int32_t b) { return a > b ? a : b; }

char *itos(char *buf, const char *format, int32_t value) { return utils_internal::format_into(buf, format, value); }

void msleep(int32_t ms) { base::sleep_ms(ms); }
