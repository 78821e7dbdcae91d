#pragma once

#include "QuillgateCore/base/Result.h"
#include "QuillgateCore/base/Uuid.h"
#include "QuillgateCore/model/HTTPTransactionEvent.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qg {

struct SessionWriterOptions
{
    // How often the writer thread commits; a crash loses at most about this much finished
    // traffic (plus the time of one commit).
    std::chrono::milliseconds commitInterval{100};
    std::uint64_t segmentBytes = std::uint64_t{1} << 30;
    // Search text gathered before it is written as one compressed block (a commit writes
    // what is pending as well): the unit a search reads and decompresses.
    std::size_t searchBlockBytes = 1 << 20;
    // Also keep the search text of each text body's first 64 KB (not only its first 4 KB), for
    // a deep search.
    bool deepSearchText = true;
    // The hand-off holds at most this many records; beyond it submit() waits up to maxWait for
    // room and then refuses the record, so a slow disk never stalls the proxy's loops for long.
    // A `started` is refused at once past half of it: its final update follows and replaces it,
    // and that update should find room.
    std::size_t queueLimit = 16384;
    // The body bytes the writer may hold at once (the hand-off and the batch it is writing),
    // under the same wait and refusal: a count alone let 1 MiB bodies arriving faster than the
    // disk takes them pile up to tens of GB. A record larger than this is taken when nothing
    // else is held.
    std::uint64_t heldBodyBytes = std::uint64_t{256} << 20;
    // A finished record whose response body does not fit heldBodyBytes is taken without that
    // body (its response marked bodyTruncated: the bytes reached the client, the session did not
    // keep them) rather than refused, so the session still has its row and the row does not stay
    // in flight after its `started` was written. Off: such a record is refused whole.
    bool keepRowsWithoutBodies = false;
    // Also the longest a body's chunk (bodySpool()) waits for room before its body is dropped.
    std::chrono::milliseconds maxWait{20};
    // Called once, on the writer thread, with "Could not write the session: {reason}. New
    // traffic is kept in memory only." when a write fails; the writer then stops writing.
    std::function<void(const std::string&)> onFailure;
    // Called on the writer thread after each commit with the ids that commit made durable and
    // the time the commit took (forcing the bodies to disk, then the rows).
    struct Commit
    {
        std::vector<Uuid> ids;
        std::chrono::microseconds took{0};
    };
    std::function<void(const Commit&)> onCommitted;
};

// Writes one session folder's records from one thread of its own: each `started` event inserts
// a row, each `updated` replaces the row with that id in place (or inserts it, had its
// `started` been refused). Rows and body extents commit every commitInterval in WAL mode with
// synchronous=FULL, after the body bytes they point at are on the disk. A finished
// transaction's search text (built on a helper thread) commits in the same transaction as its
// row, in the session's search blocks.
//
// WAL checkpoints run on a second connection and thread of their own (passive, after each
// commit), so copying pages back into the database never holds up the rows.
//
// submit() may be called from any thread. The writer does not copy bodies: it keeps the events'
// shared buffers until their bytes are written. Destruction commits what was submitted, then
// joins the thread.
//
// Streamed bodies (bodySpool()): the engine hands a large body over in chunks as it arrives,
// each under the same bound as a record (heldBodyBytes, maxWait, then refused), and the final
// record carries only a StreamedBody naming it. The chunks share the records' hand-off and are
// taken before the records queued with them, so a body's bytes are always written before the
// record that refers to it. This thread appends them to an unnamed spool file per body
// (SpoolFiles, hashed as they come), and the record's apply takes the file into a segment like
// any body (BodySegments::adopt: deduplicated, copied in the kernel). A record that names a body
// this writer does not hold (refused, or another writer's) is written with the first bytes it
// carries, marked truncated.
class SessionWriter
{
  public:
    // Opens a folder made by sessionFolder::create, or one written before (its segments are cut
    // back to what its rows refer to, so appending goes on cleanly after a crash).
    static Result<std::unique_ptr<SessionWriter>> open(const std::filesystem::path& folder,
                                                       SessionWriterOptions options = {});
    ~SessionWriter();
    SessionWriter(const SessionWriter&) = delete;
    SessionWriter& operator=(const SessionWriter&) = delete;

    enum class Submitted {
        queued,
        queuedWithoutBody, // keepRowsWithoutBodies: the row is kept, its response body is not
        full,              // the hand-off stayed full for maxWait: the record is not written
        stopped,           // a write failed earlier: nothing more is written
    };
    Submitted submit(HTTPTransactionEvent event);

    // Where the engine streams the bodies of this session (EventSink::setBodySpool). It outlives
    // the writer safely: once the writer is gone it refuses every chunk.
    std::shared_ptr<BodySpool> bodySpool() const;
    // The streamed body of a record refused for good (full, and not to be submitted again): its
    // file is freed now rather than when the writer closes.
    void giveUp(const StreamedBody& body);

    // Waits until everything submitted before the call is committed (or the writer stopped).
    void flush();
    bool failed() const;

  private:
    struct Impl;
    explicit SessionWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace qg
