#include "net/peers.hpp"

namespace quillotone::net {

const Peers::Peer* Peers::find(const Endpoint& address) const {
    for (const Peer& p : peers_)
        if (p.used && p.address == address) return &p;
    return nullptr;
}

const Peers::Peer& Peers::add(const Endpoint& address, const PublicKey& ephemeral, const CipherKey& key,
                              Instant agreed) {
    Peer* slot = nullptr;
    Peer* oldest = nullptr;
    for (Peer& p : peers_) {
        if (p.used && p.address == address) {
            slot = &p;
            break;
        }
        if (!p.used) {
            if (!slot) slot = &p;
            continue;
        }
        if (!oldest || p.agreed < oldest->agreed) oldest = &p;
    }
    if (!slot) slot = oldest;
    slot->address = address;
    slot->ephemeral = ephemeral;
    slot->key = key;  // the old key is overwritten in place
    slot->agreed = agreed;
    slot->used = true;
    return *slot;
}

void Peers::remove(const Endpoint& address) {
    for (Peer& p : peers_)
        if (p.used && p.address == address) {
            p.key.wipe();
            p.used = false;
        }
}

void Peers::wipe() {
    for (Peer& p : peers_) {
        p.key.wipe();
        p.used = false;
    }
}

}  // namespace quillotone::net
