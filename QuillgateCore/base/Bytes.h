#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qg {

// An immutable byte string with value semantics whose copies share one buffer, so that bodies
// travel in events and snapshots without being copied. Safe to copy and read from any thread;
// "changing" a value makes a new buffer. A value may also be a slice of a larger buffer it
// shares (slice(), shared()): the bytes read from a socket go on to another socket that way.
class Bytes
{
  public:
    Bytes() = default;
    Bytes(std::string data)
    {
        if (data.empty())
            return;
        auto owner = std::make_shared<const std::string>(std::move(data));
        data_ = owner->data();
        size_ = owner->size();
        owner_ = std::move(owner);
    }
    // A copy in one allocation (the bytes live beside their reference count).
    Bytes(std::string_view data)
    {
        if (data.empty())
            return;
        auto owner = std::make_shared_for_overwrite<char[]>(data.size());
        std::copy(data.begin(), data.end(), owner.get());
        data_ = owner.get();
        size_ = data.size();
        owner_ = std::move(owner);
    }
    Bytes(const char* data) : Bytes(std::string_view(data)) {}
    Bytes(const std::uint8_t* data, std::size_t size)
        : Bytes(std::string_view(reinterpret_cast<const char*>(data), size))
    {
    }

    // The bytes at [data, data + size) of a buffer that owner keeps alive and nobody changes
    // any more: no copy.
    static Bytes shared(std::shared_ptr<const void> owner, const char* data, std::size_t size)
    {
        Bytes bytes;
        if (size == 0)
            return bytes;
        bytes.owner_ = std::move(owner);
        bytes.data_ = data;
        bytes.size_ = size;
        return bytes;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const char* data() const noexcept { return size_ ? data_ : ""; }
    std::string_view view() const noexcept { return {data(), size_}; }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const noexcept { return view(); }

    // The n bytes from offset (clamped to what there is), sharing this value's buffer.
    Bytes slice(std::size_t offset, std::size_t n = std::string_view::npos) const
    {
        if (offset >= size_)
            return {};
        return shared(owner_, data_ + offset, std::min(n, size_ - offset));
    }
    // The first n bytes (or all of them when n >= size()).
    Bytes prefix(std::size_t n) const { return slice(0, n); }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept
    {
        return (a.data_ == b.data_ && a.size_ == b.size_) || a.view() == b.view();
    }

  private:
    std::shared_ptr<const void> owner_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace qg

template <> struct std::hash<qg::Bytes>
{
    std::size_t operator()(const qg::Bytes& b) const noexcept
    {
        return std::hash<std::string_view>()(b.view());
    }
};
