// The one line that refuses a start, whichever step refused it: every
// start-up message of the program is here.
#include "simulator/program.h"

#include "base/errno_text.h"
#include "base/stderr_writer.h"
#include "protocol/version.h"

#include <unistd.h>

int vorn_refuse(const VornStart &why)
{
    const char *name = VORNSIM_NAME;
    char reason[128];
    switch (why.refused) {
    case VornRefused::nothing:
        return 0;
    case VornRefused::option:
        base::diagnostic("%s: option '-%c' unknown or parameter missing\n", name, why.number);
        break;
    case VornRefused::port:
        base::diagnostic("%s: port '%s' out of range 0..%d\n", name, why.text, why.bound);
        break;
    case VornRefused::control_port:
        base::diagnostic("%s: %s '%s' is not a number in 0..%d\n", name, "control port", why.text, why.bound);
        break;
    case VornRefused::control_port_variable:
        base::diagnostic("%s: %s '%s' is not a number in 0..%d\n", name, "VORNSIM_CONTROL_PORT", why.text, why.bound);
        break;
    case VornRefused::ports_shared:
        base::diagnostic("%s: control port %d is also the command port\n", name, why.number);
        break;
    case VornRefused::font_height:
        base::diagnostic("%s: font height %d does not give a usable panel (use -h 1 to %d)\n", name, why.number,
                         why.bound);
        break;
    case VornRefused::display:
        base::diagnostic("QWK_InitXlib(%s) failed\n", why.text);
        break;
    case VornRefused::control_channel:
        base::diagnostic("%s: control port %d: %s() failed (%s)\n", name, why.number, why.call,
                         base::errno_text(why.error, reason, sizeof reason));
        break;
    case VornRefused::command_server:
        base::diagnostic("%s: creating TCPIP-server thread failed (err=%d)\n", name, why.error);
        // The look-up reads /etc/protocols, which minimal systems lack.
        if (why.error == TCPIP_ERR_PROTOCOL)
            base::diagnostic("%s: the protocol 'tcp' is unknown: /etc/protocols %s (Debian package netbase)\n", name,
                             access("/etc/protocols", F_OK) == 0 ? "does not name it" : "is missing");
        break;
    case VornRefused::ready_file:
        base::diagnostic("%s: VORNSIM_READY_FILE '%s': %s() failed (%s)\n", name, why.text, why.call,
                         base::errno_text(why.error, reason, sizeof reason));
        break;
    case VornRefused::record:
    case VornRefused::proxy:
        base::diagnostic("%s: %s '%s': %s\n", name, why.from, why.text, why.reason);
        break;
    case VornRefused::proxy_timeout:
        base::diagnostic("%s: --proxy-timeout '%s' is not a number of milliseconds in 1..%d\n", name, why.text,
                         why.bound);
        break;
    case VornRefused::proxy_with_panel:
        base::diagnostic("%s: %s runs headless only: start it with -X\n", name, why.from);
        break;
    case VornRefused::proxy_without_port:
        base::diagnostic("%s: %s needs the command port: not with -p 0\n", name, why.from);
        break;
    }
    return 1;
}
