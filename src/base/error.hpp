// Errors as values: a message plus a chain of underlying causes, and Result<T> to carry either.
// Plain values, safe to use from any thread; nothing here is real-time safe (strings allocate).
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillotone {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    // `message` with `cause` (and the cause's own causes) underneath it.
    Error(std::string message, const Error& cause);

    // The operating system's text for an errno value, e.g. "Permission denied".
    static Error from_errno(int err);
    static Error from_errno(std::string context, int err);

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // "message: cause: cause" on one line, the form the command line reports.
    std::string report() const;

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(v_); }

    T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(!ok()); return *e_; }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace quillotone
