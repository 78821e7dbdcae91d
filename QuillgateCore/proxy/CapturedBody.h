#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/model/StreamedBody.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qg {

class EventSink;

// The part of a response body the record keeps, at most `limit` bytes, taken as it passes.
//
// The spool is the sink's (EventSink::bodySpool), asked for once, when the body first outgrows
// kChunk. Without one (no session is written) the bytes gather in memory, as they always did.
// With one, a body that outgrows kChunk goes to the spool in chunks of kChunk as it arrives: at
// most one chunk of it is in memory here at any time, and the record keeps only its first
// kShownBytes with a StreamedBody saying how large it was and which spool holds it. A chunk the
// spool refuses (its hand-off stayed full) ends the streaming: the spool drops the body, and the
// record keeps the first bytes marked truncated and its StreamedBody marked not kept.
//
// A body that stays within kChunk never touches the spool: the small responses that make most
// of the traffic travel in their record exactly as without a session.
//
// Threads and lifetime: the exchange's loop only. A body streamed and never taken (the exchange
// went before its end) is dropped from the spool by the destructor.
class CapturedBody
{
  public:
    static constexpr std::size_t kChunk = 256 * 1024;
    static constexpr std::size_t kShownBytes = 64 * 1024;

    // A null sink never streams.
    CapturedBody(std::int64_t limit, std::shared_ptr<const EventSink> events);
    ~CapturedBody();
    CapturedBody(const CapturedBody&) = delete;
    CapturedBody& operator=(const CapturedBody&) = delete;

    // A declared length: room for it at once when it will stay in memory.
    void expect(std::int64_t declared);
    // Takes what fits within the limit; the rest only marks the capture truncated.
    void append(std::string_view bytes);
    // The limit is reached: whatever follows can only be counted as cut.
    bool full() const noexcept { return static_cast<std::int64_t>(size_) >= limit_; }
    // What follows goes by without being offered here.
    void markTruncated() noexcept { truncated_ = true; }

    struct Taken
    {
        Bytes body; // the whole capture, or its first bytes when streamed
        bool truncated = false;
        std::shared_ptr<const StreamedBody> streamed;
    };
    // Once, at the end: hands the last chunk to the spool and the record its part.
    Taken take();

  private:
    // Whether this body goes to a spool, asked once it outgrows a chunk.
    bool streams();
    void handOff();
    void refused();

    std::int64_t limit_;
    std::shared_ptr<const EventSink> events_;
    std::shared_ptr<BodySpool> spool_;
    bool asked_ = false;
    std::string pending_; // the bytes not handed off yet (all of them while not streaming)
    std::string shown_;   // the first bytes, once streaming
    std::uint64_t size_ = 0;
    std::uint64_t expected_ = 0; // the declared length within the limit, when known
    std::uint64_t number_ = 0;   // the spool's number for this body, once streaming
    bool streaming_ = false;
    bool notKept_ = false;
    bool truncated_ = false;
};

} // namespace qg
