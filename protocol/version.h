// The name and version the simulator gives itself: in its messages, trace
// records and window title, and as the reply to "version". vornctl reports
// them with its own --version.
#ifndef VORNSIM_PROTOCOL_VERSION_H
#define VORNSIM_PROTOCOL_VERSION_H

#define VORNSIM_NAME "Vorn-Simulator"
#define VORNSIM_VERSION "2016-09-12"

#endif
