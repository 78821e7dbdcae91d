#pragma once

#include <cassert>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace qg {

// What kind of failure an Error is, for code that decides by it (and tests that check it)
// rather than by its text. The values are error codes of errorCategory().
enum class ErrorKind {
    other = 1,                // not classified
    file,                     // reading or writing a file
    crypto,                   // building keys, certificates or TLS contexts
    tls,                      // setting up or running a TLS session
    configuration,            // a setting that cannot be used (a port out of range)
    upstreamConnectionFailed, // the origin could not be reached
    upstreamClosedEarly,      // the origin closed before its response finished
};

// The category of ErrorKind ("quillgate"); message() is the kind's name, not the user's text.
const std::error_category& errorCategory() noexcept;

inline std::error_code make_error_code(ErrorKind kind) noexcept
{
    return {static_cast<int>(kind), errorCategory()};
}

// A failure with its readable description (the text shown wherever the error is reported) and
// its kind.
struct Error
{
    std::string message;
    ErrorKind kind = ErrorKind::other;

    const std::string& description() const noexcept { return message; }
    std::error_code code() const noexcept { return make_error_code(kind); }
    bool operator==(const Error&) const = default;
};

// The value of a fallible operation, or the error that stopped it. Engine code returns these
// instead of throwing, since no exception may cross an event-loop handler.
template <typename T> class [[nodiscard]] Result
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

template <> struct std::is_error_code_enum<qg::ErrorKind> : std::true_type
{
};
