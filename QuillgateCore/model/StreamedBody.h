#pragma once

#include "QuillgateCore/base/Bytes.h"

#include <cstdint>
#include <memory>

namespace qg {

// A captured body that went to a session's spool in chunks as it arrived instead of into the
// record: the record's body holds only its first bytes (for a list or a detail to show before
// the session has it), and this says how large the whole capture was and where it waits.
//
// kept false: a chunk found the hand-off full, so the session has none of it; the record's
// first bytes are all that was captured (its response is marked bodyTruncated).
struct StreamedBody
{
    std::uint64_t size = 0;  // every captured byte, the first bytes included
    std::uint64_t owner = 0; // BodySpool::owner() of the spool that holds it
    std::uint64_t spool = 0; // the spool's own number for it
    bool kept = true;
};

// Where the engine puts the bodies it streams: a session's writer. The engine calls it from its
// loop threads, so no member waits on the disk: append waits at most the writer's bound for
// room, then refuses. Every member may be called from any thread.
class BodySpool
{
  public:
    virtual ~BodySpool() = default;
    // Names this spool in a StreamedBody, so a record that reaches another writer (the session
    // was switched meanwhile) is known not to be its.
    virtual std::uint64_t owner() const noexcept = 0;
    // A number for a new body, unique within this spool; expectedSize is the length it will
    // have when known (a declared Content-Length within the capture's limit), or 0.
    virtual std::uint64_t open(std::uint64_t expectedSize) = 0;
    // The next chunk of body `spool`, in order. False: refused (the hand-off stayed full, or the
    // writer stopped); the body is then dropped whole and takes no more chunks.
    virtual bool append(std::uint64_t spool, Bytes chunk) = 0;
    // The body will not be adopted by a record (refused, or its exchange gave it up).
    virtual void drop(std::uint64_t spool) = 0;
};

} // namespace qg
