#pragma once

#include "Model/TrafficFilter.h" // TransactionPtr

#include <vector>

namespace qg {

// Lets go of records on the pool instead of the calling thread. A durable record swapped for
// its summary, or a row the table forgets, may be the last holder of its heads and bodies:
// freeing a commit's worth of them (tens of thousands, hundreds of megabytes) where they were
// swapped held the main thread for a tenth of a second and more. The records are immutable, so
// the last reference may go on any thread.
//
// Any thread; an empty list costs nothing.
void retireOnPool(std::vector<TransactionPtr>&& records);

} // namespace qg
