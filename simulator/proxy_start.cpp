// The proxy from the start: --proxy HOST:PORT or VORNSIM_PROXY.
#include "simulator/program.h"

#include "simulator/proxy/proxy.h"
#include "simulator/record/recording.h"

#include <string>

VornStart vorn_proxy_from_start(const VornOptions &opt)
{
    if (opt.proxy == nullptr)
        return {};
    // Kept for the refusal's line, which comes after this returns.
    static std::string why;
    why = vorn_proxy_start(opt.proxy, opt.proxy_timeout_ms, static_cast<uint16_t>(opt.port));
    if (!why.empty())
        return {.refused = VornRefused::proxy, .text = opt.proxy, .from = opt.proxy_from, .reason = why.c_str()};
    vorn_recording_set_proxy(vorn_proxy_target());
    return {};
}
