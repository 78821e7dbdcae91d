#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace qg {

// A failure with its readable description: the text shown wherever the error is reported.
struct Error
{
    std::string message;

    const std::string& description() const noexcept { return message; }
    bool operator==(const Error&) const = default;
};

// The value of a fallible operation, or the error that stopped it. Engine code returns these
// instead of throwing, since no exception may cross an event-loop handler.
template <typename T>
class [[nodiscard]] Result
{
public:
    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}

    static Result failure(std::string message) { return Result(Error{std::move(message)}); }

    bool ok() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() &
    {
        assert(ok());
        return std::get<0>(storage_);
    }
    const T& value() const&
    {
        assert(ok());
        return std::get<0>(storage_);
    }
    T&& value() &&
    {
        assert(ok());
        return std::get<0>(std::move(storage_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const
    {
        assert(!ok());
        return std::get<1>(storage_);
    }

private:
    std::variant<T, Error> storage_;
};

// For operations that succeed with nothing to return.
struct Ok
{
    bool operator==(const Ok&) const = default;
};
using Status = Result<Ok>;

} // namespace qg
