#pragma once

#include "QuillgateCore/session/BodySource.h"
#include "QuillgateCore/session/SessionReader.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace qg {

// One session's reader shared by the body sources made over it, read from any thread. A
// SessionReader serves one thread at a time, so reads take turns under a lock: a window is a
// pread of a few KB, and nothing else of the reader is used, so they never wait long.
class SessionBodyReader
{
  public:
    // Give it a reader of its own (SessionReader::open): the caller's reader stays on its
    // thread, this one serves the viewer's pool.
    explicit SessionBodyReader(std::unique_ptr<SessionReader> reader);
    ~SessionBodyReader();
    SessionBodyReader(const SessionBodyReader&) = delete;
    SessionBodyReader& operator=(const SessionBodyReader&) = delete;

    Result<Bytes> read(const BodyRef& body, std::uint64_t offset, std::uint64_t length);

  private:
    std::mutex mutex_;
    std::unique_ptr<SessionReader> reader_;
};

// A body stored in the session that reader reads; the source keeps the reader alive.
BodySourcePtr storedBodySource(std::shared_ptr<SessionBodyReader> reader, BodyRef body);

// The bodies of a record that the record itself left out (larger than the cap it was read
// with), as sources over the session; null for a side whose bytes the record holds whole, or
// that has no body.
struct StoredBodySources
{
    BodySourcePtr request;
    BodySourcePtr response;
};
StoredBodySources storedBodySources(const std::shared_ptr<SessionBodyReader>& reader,
                                    const SessionRecord& record);

} // namespace qg
