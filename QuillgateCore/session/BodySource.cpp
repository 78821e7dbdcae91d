/*
 * Serves a body held in memory through the BodySource interface, clamping each window to the
 * body's end.
 */
#include "QuillgateCore/session/BodySource.h"

#include <algorithm>

namespace qg {

BodySource::~BodySource() = default;

namespace {

class MemoryBodySource final : public BodySource
{
  public:
    explicit MemoryBodySource(Bytes bytes) : bytes_(std::move(bytes)) {}

    std::uint64_t size() const noexcept override { return bytes_.size(); }

    Result<Bytes> read(std::uint64_t offset, std::uint64_t length) const override
    {
        // Checked first so that the subtraction below cannot wrap. For 10 bytes, offset 8 and
        // length 5 give 2 bytes, and offset 10 gives none.
        if (offset >= bytes_.size())
            return Bytes();
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - offset);
        return bytes_.slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
    }

    const Bytes* inMemory() const noexcept override { return &bytes_; }

    bool sameBody(const BodySource& other) const noexcept override
    {
        // A source that isn't in memory returns null here and so never matches.
        const Bytes* theirs = other.inMemory();
        return theirs && *theirs == bytes_;
    }

  private:
    Bytes bytes_;
};

} // namespace

BodySourcePtr memoryBodySource(Bytes bytes)
{
    return std::make_shared<const MemoryBodySource>(std::move(bytes));
}

} // namespace qg
