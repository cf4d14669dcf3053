// The family of the XID counters, korvane_gpu_xid_errors_total{gpu,uuid,xid},
// which the exposition writes after the device counters: nothing without a
// counter.
#pragma once

#include "exposition.h"
#include "xid.h"

#include <string>
#include <vector>

void appendXidErrors(std::string& out, const std::vector<XidCount>& counts, MetricsFormat format);
