#pragma once

namespace qg {

// Makes the C library keep freed memory of up to a few MiB for reuse instead of returning it
// to the system at once. Each forwarded response sizes its capture (up to the capture limit)
// and frees it when the record has been handed on; with the library's adaptive defaults that
// memory kept going back to the system and every page of the next capture was faulted in and
// zeroed again, which cost more CPU than the bytes' own transfer. Call once, at start-up,
// before other threads exist. Without glibc it does nothing.
void keepFreedMemoryForReuse();

} // namespace qg
