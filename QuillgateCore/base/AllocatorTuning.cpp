#include "QuillgateCore/base/AllocatorTuning.h"

#include <cstdlib> // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qg {

void keepFreedMemoryForReuse()
{
#if defined(__GLIBC__)
    // Blocks below 4 MiB come from the heap and are reused; a heap gives memory back once 8 MiB
    // at its top are free. Fixed values, so that the library's own adjustment (which lowers the
    // trim point again as it goes) is off.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
}

} // namespace qg
