// The proxy from the start: --proxy HOST:PORT or VORNSIM_PROXY.
#include "simulator/program.h"

#include "base/stderr_writer.h"
#include "protocol/version.h"
#include "simulator/proxy/proxy.h"
#include "simulator/record/recording.h"

#include <string>

int vorn_proxy_from_start(const VornOptions &opt)
{
    if (opt.proxy == nullptr)
        return 0;
    std::string why = vorn_proxy_start(opt.proxy, opt.proxy_timeout_ms, static_cast<uint16_t>(opt.port));
    if (why.empty()) {
        vorn_recording_set_proxy(vorn_proxy_target());
        return 0;
    }
    base::diagnostic("%s: %s '%s': %s\n", VORNSIM_NAME, opt.proxy_from, opt.proxy, why.c_str());
    return 1;
}
