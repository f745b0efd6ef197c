// Pieces of libfennic shared between its files and reached by the tests and fuzz targets
// (through the static library qw_fennic); none of these is exported by libfennic.so.1.
#pragma once

#include "libfennic/fennic.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Paths fixed on the router, moved below $FENNIC_ROOT for tests.
std::string fennicPath(const char *fixed);

// The result of planning a channel plan, before anything is written.
struct FennicPlan {
    int count = 0; // planned concentrators
    fennic_sx130x_conf conf[8] = {};
};

// Parses and plans a channel plan (stderr diagnostics as dev_set_packet_forwarder_conf_json).
// 0, or -1 when the text is not a plan.
int fennicPlanChannels(const char *json, FennicPlan *plan);

// System information from an E-Info record (539 bytes).
void fennicSystemInfoFromEinfo(const uint8_t *einfo, fennic_system_info *info);

// Replaces the /dev/plinth reader (tests): `reader(cmd, buf, ctx)` answers like ioctl. Null
// restores the device.
using FennicPlinthReader = int (*)(unsigned long cmd, void *buf, void *ctx);
void fennicSetPlinthReader(FennicPlinthReader reader, void *ctx);

// The UCI path functions behind the exported names, so that callers inside the library never
// reach another definition of uci_get_config_option.
char *fennicUciPathGet(const char *path);
int fennicUciPathSet(const char *path, const char *value);
