#include "base/error.hpp"

#include <cstring>

namespace quillotone {

Error::Error(std::string message, const Error& cause) : message_(std::move(message)) {
    causes_.reserve(1 + cause.causes_.size());
    causes_.push_back(cause.message_);
    causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
}

Error Error::from_errno(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(text);
}

Error Error::from_errno(std::string context, int err) { return Error(std::move(context), from_errno(err)); }

std::string Error::report() const {
    std::string out = message_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

}  // namespace quillotone
