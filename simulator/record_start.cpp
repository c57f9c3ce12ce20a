// Recording a session from the start: --record FILE or VORNSIM_RECORD.
#include "simulator/program.h"

#include "base/stderr_writer.h"
#include "protocol/version.h"
#include "simulator/record/recording.h"

#include <string>

int vorn_record_from_start(const VornOptions &opt, int argc, char **argv)
{
    vorn_recording_set_options(argc, argv);
    if (opt.record == nullptr)
        return 0;
    std::string why = vorn_recording_start(opt.record, true);
    if (why.empty())
        return 0;
    base::diagnostic("%s: %s '%s': %s\n", VORNSIM_NAME, opt.record_from, opt.record, why.c_str());
    return 1;
}
