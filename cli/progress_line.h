// The progress line and the --speed lines, on standard error: the two
// observers of the engine's runs. The engine says where a run stands, and
// how often; these decide what to draw.
#pragma once

#include "console.h"
#include "engine.h"

namespace tth::cli {

// The progress line, redrawn each time the engine shows where the run
// stands: "[k/N files, X of Y MiB, p%, M:SS left] NAME", a '+' on N and Y
// while more may come; no percentage while the total is unknown or empty,
// no time left in the first second. Cleared at the end of each run.
run_observer progress_observer(console* con);

// --speed in the progress line's units: "NAME: X MiB in S s, R MiB/s" for
// each file read and hashed, "total: N files, X MiB in S s, R MiB/s" at the
// end of a run that was not cut short.
run_observer speed_observer(console* con);

}  // namespace tth::cli
