// Recording a session from the start: --record FILE or VORNSIM_RECORD.
#include "simulator/program.h"

#include "simulator/record/recording.h"

#include <string>

void vorn_record_keep_options(int argc, char **argv) { vorn_recording_set_options(argc, argv); }

VornStart vorn_record_from_start(const VornOptions &opt)
{
    if (opt.record == nullptr)
        return {};
    // Kept for the refusal's line, which comes after this returns.
    static std::string why;
    why = vorn_recording_start(opt.record, true);
    if (why.empty())
        return {};
    return {.refused = VornRefused::record, .text = opt.record, .from = opt.record_from, .reason = why.c_str()};
}
