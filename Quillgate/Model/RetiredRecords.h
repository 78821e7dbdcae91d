#pragma once

#include "Model/TrafficFilter.h" // TransactionPtr

#include <chrono>
#include <cstdint>
#include <vector>

namespace qg {

// Lets go of records on the pool instead of the calling thread. A durable record swapped for
// its summary, or a row the table forgets, may be the last holder of its heads and bodies:
// freeing a commit's worth of them (tens of thousands, hundreds of megabytes) where they were
// swapped held the main thread for a tenth of a second and more. The records are immutable, so
// the last reference may go on any thread.
//
// After freeing, the same pool task gives the memory the allocator keeps free inside its heaps
// back to the system (see FreedMemoryReturns), at most once per kReturnInterval.
//
// Any thread; an empty list costs nothing.
void retireOnPool(std::vector<TransactionPtr>&& records);

// Giving freed memory back. The records of a session on disk are made on the loops' threads and
// the writer copies them on its own, so their bytes sit in many of the allocator's heaps (one
// per thread that allocates); a heap gives memory back only from its top, and the records freed
// in the middle of it stay resident as free space: at 200,000 rows 366 MB of the window's
// 694 MB. Asking the allocator to return every free page of every heap costs a walk of its free
// lists per heap, with that heap's lock held (the main thread's allocations wait meanwhile for
// the main heap's), and the pages given back are faulted in again when reused: hence on the
// pool, never twice at once, and at most once per interval, counted from the end of the last.
struct FreedMemoryReturns
{
    static constexpr std::chrono::milliseconds kReturnInterval{250};

    std::uint64_t count = 0;
    std::chrono::nanoseconds longest{0};
    std::chrono::nanoseconds total{0};
};
// So far in this process; any thread.
FreedMemoryReturns freedMemoryReturns();

} // namespace qg
