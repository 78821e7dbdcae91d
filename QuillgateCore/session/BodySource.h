#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"

#include <cstdint>
#include <memory>

namespace qg {

// Where the body viewer reads a body from: its size, and windows of it by offset. A body held
// in memory and one stored in a session's segments look the same to the viewer, which never
// asks for more than the part it shows (plus a margin), so a body of gigabytes costs a window.
//
// Immutable once made and read from any thread, also at once from several: the viewer reads
// on its pool while the main thread keeps the source. Shared by std::shared_ptr (cheap to copy
// into a job); the source keeps alive whatever it reads from.
class BodySource
{
  public:
    virtual ~BodySource();

    virtual std::uint64_t size() const noexcept = 0;
    // Up to length bytes from offset: fewer at the end of the body, none from its end on.
    virtual Result<Bytes> read(std::uint64_t offset, std::uint64_t length) const = 0;
    // The whole body when it is in memory already, so a small one is shown without a read.
    virtual const Bytes* inMemory() const noexcept { return nullptr; }
    // The same bytes from the same place: a view given it again keeps what it shows.
    virtual bool sameBody(const BodySource& other) const noexcept = 0;
};

using BodySourcePtr = std::shared_ptr<const BodySource>;

// A body already in memory (today's captured bodies); windows share its buffer.
BodySourcePtr memoryBodySource(Bytes bytes);

} // namespace qg
