// The batch engine: folder scan, checks before the run, batch run, atomic
// writes and report.
#ifndef ZARN_BULK_BULK_H_
#define ZARN_BULK_BULK_H_

#include "bulk/preflight.h"
#include "bulk/read.h"
#include "bulk/run.h"
#include "bulk/scan.h"

#endif  // ZARN_BULK_BULK_H_
