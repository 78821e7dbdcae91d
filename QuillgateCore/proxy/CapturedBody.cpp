#include "QuillgateCore/proxy/CapturedBody.h"

#include "QuillgateCore/proxy/EventSink.h"

#include <algorithm>
#include <utility>

namespace qg {

CapturedBody::CapturedBody(std::int64_t limit, std::shared_ptr<const EventSink> events)
    : limit_(std::max<std::int64_t>(limit, 0)), events_(std::move(events))
{
}

bool CapturedBody::streams()
{
    if (!asked_) {
        asked_ = true;
        if (events_)
            spool_ = events_->bodySpool();
        events_.reset();
    }
    return spool_ != nullptr;
}

CapturedBody::~CapturedBody()
{
    if (streaming_ && !notKept_)
        spool_->drop(number_);
}

void CapturedBody::expect(std::int64_t declared)
{
    const auto most = std::min(declared, limit_);
    expected_ = static_cast<std::uint64_t>(std::max<std::int64_t>(most, 0));
    // A body that will stream needs only its chunk.
    if (most > 0 && (most <= static_cast<std::int64_t>(kChunk) || !streams()))
        pending_.reserve(static_cast<std::size_t>(most));
}

void CapturedBody::append(std::string_view bytes)
{
    const auto room = limit_ - static_cast<std::int64_t>(size_);
    if (room <= 0) {
        truncated_ = true;
        return;
    }
    if (bytes.size() > static_cast<std::size_t>(room)) {
        truncated_ = true;
        bytes = bytes.substr(0, static_cast<std::size_t>(room));
    }
    size_ += bytes.size();
    if (notKept_) {
        // Only counted: the first bytes are all the record keeps.
        return;
    }
    if (!streaming_ && (pending_.size() + bytes.size() <= kChunk || !streams())) {
        pending_.append(bytes);
        return;
    }
    // Filled to kChunk, handed off, and so on: a chunk never holds more than kChunk.
    while (!bytes.empty() && !notKept_) {
        if (pending_.capacity() < kChunk)
            pending_.reserve(kChunk);
        const auto take = std::min(bytes.size(), kChunk - pending_.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (pending_.size() == kChunk && (!bytes.empty() || streaming_))
            handOff();
    }
}

void CapturedBody::handOff()
{
    if (!streaming_) {
        streaming_ = true;
        number_ = spool_->open(expected_);
        shown_.assign(pending_, 0, std::min(pending_.size(), kShownBytes));
    }
    std::string chunk;
    chunk.reserve(kChunk);
    chunk.swap(pending_);
    if (!spool_->append(number_, Bytes(std::move(chunk))))
        refused();
}

void CapturedBody::refused()
{
    notKept_ = true;
    truncated_ = true;
    pending_ = std::string();
}

CapturedBody::Taken CapturedBody::take()
{
    Taken taken;
    if (streaming_ && !notKept_ && !pending_.empty())
        handOff();
    if (!streaming_) {
        taken.body = Bytes(std::exchange(pending_, {}));
        taken.truncated = truncated_;
        return taken;
    }
    taken.body = Bytes(std::exchange(shown_, {}));
    taken.truncated = truncated_;
    auto streamed = std::make_shared<StreamedBody>();
    streamed->size = size_;
    streamed->owner = spool_->owner();
    streamed->spool = number_;
    streamed->kept = !notKept_;
    taken.streamed = std::move(streamed);
    // From here the record holds it: a drop would come from whoever lets the record go unwritten.
    streaming_ = false;
    return taken;
}

} // namespace qg
