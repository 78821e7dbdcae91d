#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qg {

// An immutable byte string with value semantics whose copies share one buffer, so that bodies
// travel in events and snapshots without being copied. Safe to copy and read from any thread;
// "changing" a value makes a new buffer.
class Bytes
{
public:
    Bytes() = default;
    Bytes(std::string data)
        : data_(data.empty() ? nullptr : std::make_shared<const std::string>(std::move(data)))
    {
    }
    Bytes(std::string_view data) : Bytes(std::string(data)) {}
    Bytes(const char* data) : Bytes(std::string(data)) {}
    Bytes(const std::uint8_t* data, std::size_t size)
        : Bytes(std::string(reinterpret_cast<const char*>(data), size))
    {
    }

    std::size_t size() const noexcept { return data_ ? data_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const char* data() const noexcept { return data_ ? data_->data() : ""; }
    std::string_view view() const noexcept { return data_ ? std::string_view(*data_) : std::string_view(); }
    const std::string& str() const noexcept { return data_ ? *data_ : emptyString(); }
    operator std::string_view() const noexcept { return view(); }

    // A new value holding the first n bytes (or all of them when n >= size()).
    Bytes prefix(std::size_t n) const { return n >= size() ? *this : Bytes(view().substr(0, n)); }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept
    {
        return a.data_ == b.data_ || a.view() == b.view();
    }

private:
    static const std::string& emptyString() noexcept
    {
        static const std::string empty;
        return empty;
    }

    std::shared_ptr<const std::string> data_;
};

} // namespace qg

template <>
struct std::hash<qg::Bytes>
{
    std::size_t operator()(const qg::Bytes& b) const noexcept
    {
        return std::hash<std::string_view>()(b.view());
    }
};
