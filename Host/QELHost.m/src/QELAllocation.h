// The allocation-failure test switch, shared by every host allocation that
// it counts: the class-level allocations of commands and notifications and
// the state of each thread message queue.
#pragma once

namespace qelhost {

// Counts one allocation; false when the switch says that this one must fail.
// Any thread.
bool CountAllocation();

}  // namespace qelhost
