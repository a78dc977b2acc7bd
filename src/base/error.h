#pragma once
// Failures are values: an Error carries its message and, when it wraps, its cause.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zv {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    // A wrapping error: message already contains the cause's text (as "%w" does).
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // True when this error or one it wraps has exactly this message.
    bool is(const std::string& message) const {
        for (const Error* e = this; e; e = e->cause())
            if (e->message() == message) return true;
        return false;
    }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

// std::nullopt means success.
using Status = std::optional<Error>;

template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Formats like errorf, with "{}" standing where the cause's message goes, and keeps the cause.
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

// A value or an error.
template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    T* operator->() { return &*value_; }
    const Error& error() const { return *error_; }
    Status status() const { return error_; }

private:
    std::optional<T> value_;
    std::optional<Error> error_;
};

}  // namespace zv
