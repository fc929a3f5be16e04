// How a receive loop authenticates senders: a pairing key, this computer's nearby identity, or
// one address whose plain audio is accepted. Chosen by the caller of the receiving activity.
#pragma once

#include <sodium.h>

#include <string>
#include <utility>
#include <variant>

#include "base/ip.hpp"
#include "net/nearby/identity.hpp"

namespace quillotone::net {

class Source {
public:
    struct Key {
        std::string text;  // the "key" setting as read; a secret, wiped when dropped
        explicit Key(std::string t) : text(std::move(t)) {}
        Key(Key&& other) noexcept : text(std::move(other.text)) { other.wipe(); }
        Key& operator=(Key&& other) noexcept {
            wipe();
            text = std::move(other.text);
            other.wipe();
            return *this;
        }
        ~Key() { wipe(); }
        void wipe() {
            if (!text.empty()) sodium_memzero(text.data(), text.size());
        }
    };
    struct Address {
        IpAddress ip;
    };

    static Source key(std::string text) { return Source(Key{std::move(text)}); }
    static Source nearby(nearby::Identity identity) { return Source(std::move(identity)); }
    static Source address(IpAddress ip) { return Source(Address{ip}); }

    // The identity's secret is wiped by its own destructor when the Source is dropped.
    std::variant<Key, nearby::Identity, Address>& get() { return v_; }

private:
    template <class T>
    explicit Source(T v) : v_(std::move(v)) {}
    std::variant<Key, nearby::Identity, Address> v_;
};

}  // namespace quillotone::net
