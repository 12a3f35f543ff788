// What --check tells beyond the run's own steps.
#pragma once

#include "outbound/flow_lines.h"
#include "platform/platform.h"

namespace vantrope {

// Lists the mail that waits in the outbound (its zone and point
// directories too) for addresses that no configuration line names, which
// no run would ever move: for each address, in order,
// "mail waiting for <address>, not configured", then each of its packets
// and flow files with its size in bytes. Touches nothing.
void tell_unconfigured_mail(Platform& platform, const RunFlowFiles& flow_files);

}  // namespace vantrope
