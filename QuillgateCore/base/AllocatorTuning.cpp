#include "QuillgateCore/base/AllocatorTuning.h"

#include <cstdlib> // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qg {

void keepFreedMemoryForReuse()
{
#if defined(__GLIBC__)
    // Blocks below 4 MiB come from the heap and are reused; a heap gives memory back once 16 MiB
    // at its top are free. Each loop's heap holds the captures of its clients' responses in
    // flight, a dozen 1 MiB bodies under load: at 8 MiB its top went back to the system and was
    // faulted in again many times a second (40 to 60 page faults per 1 MiB response, a fifth of
    // the proxy's CPU); at 16 MiB few remain, for some 20 MiB more kept after a burst. Fixed
    // values, so that the library's own adjustment (which lowers the trim point again as it
    // goes) is off.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
}

} // namespace qg
