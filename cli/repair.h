// --repair-from: a checked file whose listed leaves locate damaged blocks
// takes those blocks from copies of it (the same name under other
// directories), each checked against its listed leaf before it is written
// in place and checked again once on the disk.
//
// Never worse than before: nothing is written that does not match its leaf;
// the file is opened for writing only once a good block is in hand, and
// only while it is the file the check read (same device, inode, size and
// times). Each block is one positional write of the block's good bytes in
// ascending order, so that a kill at any moment leaves each block as it was
// or good, but for the one being written, whose bytes are each old or new:
// it was bad and stays bad (torn) until the next run repairs it. A file
// shorter than listed is completed; a longer one is repaired in its listed
// part alone and never cut. Lines whose leaves do not fold to their root, and
// files whose time moved past their listed one (an edit), are not repaired.
#pragma once

#include <string>
#include <vector>

#include "console.h"
#include "engine.h"
#include "outcome.h"
#include "plan.h"

namespace tth::cli {

// Repairs the file of it from the copies under dirs (tried in order, each
// block from the first copy that has it good) when *o, judged from r, is a
// failed file with damaged blocks located; any other outcome is left alone.
// Afterwards *o says what became of it: status::repaired with the blocks
// written, or still failed with the blocks still bad (every_copy, when
// every copy was looked at), what was repaired, and why it was not
// (not_repaired). A line with a time has it set back on the file, so that
// the list stays true. A copy that cannot be read (for another reason than
// being absent) is told on stderr as "DIR/NAME: TEXT".
void repair_file(console* con, const std::vector<std::string>& dirs, const item& it, const result& r, outcome* o);

}  // namespace tth::cli
