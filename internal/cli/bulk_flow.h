// One zarn bulk invocation from its parsed flags to the printed report.
#ifndef ZARN_CLI_BULK_FLOW_H_
#define ZARN_CLI_BULK_FLOW_H_

#include <cstddef>

#include "bulk/scan.h"
#include "cli/bulk_flags.h"

namespace cli::detail {

void printCollisions(const bulk::Scan& sc, size_t limit);

bulkStatus bulkMain(bulkFlags& f, bool colour);

}  // namespace cli::detail

#endif  // ZARN_CLI_BULK_FLOW_H_
