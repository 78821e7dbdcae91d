#include "QuillgateCore/session/StoredBodySource.h"

namespace qg {

SessionBodyReader::SessionBodyReader(std::unique_ptr<SessionReader> reader)
    : reader_(std::move(reader))
{
}

SessionBodyReader::~SessionBodyReader() = default;

Result<Bytes>
SessionBodyReader::read(const BodyRef& body, std::uint64_t offset, std::uint64_t length)
{
    std::lock_guard lock(mutex_);
    return reader_->readBody(body, offset, length);
}

namespace {

class StoredBodySource final : public BodySource
{
  public:
    StoredBodySource(std::shared_ptr<SessionBodyReader> reader, BodyRef body)
        : reader_(std::move(reader)), body_(std::move(body))
    {
    }

    std::uint64_t size() const noexcept override { return body_.size(); }

    Result<Bytes> read(std::uint64_t offset, std::uint64_t length) const override
    {
        if (offset >= body_.size() || length == 0)
            return Bytes();
        return reader_->read(body_, offset, std::min(length, body_.size() - offset));
    }

    bool sameBody(const BodySource& other) const noexcept override
    {
        const auto* stored = dynamic_cast<const StoredBodySource*>(&other);
        return stored && stored->reader_ == reader_ && stored->body_ == body_;
    }

  private:
    std::shared_ptr<SessionBodyReader> reader_;
    BodyRef body_;
};

// The record holds a side whole when its body has as many bytes as the stored one.
BodySourcePtr
leftOut(const std::shared_ptr<SessionBodyReader>& reader, const BodyRef& ref, std::size_t held)
{
    if (ref.where == BodyRef::Where::none || ref.size() == 0 || held == ref.size())
        return nullptr;
    return storedBodySource(reader, ref);
}

} // namespace

BodySourcePtr storedBodySource(std::shared_ptr<SessionBodyReader> reader, BodyRef body)
{
    return std::make_shared<const StoredBodySource>(std::move(reader), std::move(body));
}

StoredBodySources storedBodySources(const std::shared_ptr<SessionBodyReader>& reader,
                                    const SessionRecord& record)
{
    const HTTPTransaction& t = record.transaction;
    StoredBodySources sources;
    sources.request = leftOut(reader, record.requestBody, t.request.body.size());
    if (t.response)
        sources.response = leftOut(reader, record.responseBody, t.response->body.size());
    return sources;
}

} // namespace qg
