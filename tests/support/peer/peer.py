#!/usr/bin/env python3
# A sender written from the wire format alone, sharing no code with the program: a reference that
# another implementation can be compared with, and a check that ours still speaks the format.
#
#   peer.py key RECEIVER_IP PAIRING_KEY [--seconds S] [--frequency HZ]
#   peer.py nearby RECEIVER_IP [--seconds S] [--frequency HZ]
#
# Streams a stereo tone of half scale to port 48100 and prints one line, "streamed N packets". Exits
# 1 with a message when the receiver does not answer. Needs python3-cryptography.
import argparse, hashlib, math, os, socket, struct, sys, time
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.hashes import SHA256
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

PORT, RATE, FRAMES = 48100, 48000, 160  # a block of 160 stereo frames, 3⅓ ms

# XChaCha20-Poly1305: HChaCha20 over the first 16 nonce bytes gives a subkey for ChaCha20-Poly1305
# with the last 8 nonce bytes behind four zero bytes.
def rotl(v, c): return ((v << c) & 0xffffffff) | (v >> (32 - c))
def qr(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 7)
def hchacha(key, n16):
    s = list(struct.unpack('<4I', b'expand 32-byte k') + struct.unpack('<8I', key) + struct.unpack('<4I', n16))
    for _ in range(10):
        qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)
        qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)
    return struct.pack('<8I', *(s[0:4] + s[12:16]))
def seal(key, nonce, plain, ad):
    return nonce + ChaCha20Poly1305(hchacha(key, nonce[:16])).encrypt(b'\0' * 4 + nonce[16:], plain, ad)
def unseal(key, datagram, ad):
    nonce = datagram[:24]
    return ChaCha20Poly1305(hchacha(key, nonce[:16])).decrypt(b'\0' * 4 + nonce[16:], datagram[24:], ad)

def raw(public): return public.public_bytes(Encoding.Raw, PublicFormat.Raw)

def find_nearby(sock, ip):
    """The receiver's identity key, from its announcement: "Quillotone/2!", 32-byte key, name."""
    for _ in range(5):
        sock.sendto(b'Quillotone/2?', (ip, PORT))
        try:
            data, (source, port) = sock.recvfrom(512)
        except socket.timeout:
            continue
        if source == ip and port == PORT and len(data) >= 45 and data.startswith(b'Quillotone/2!'):
            return data[13:45]
    sys.exit('no announcement from ' + ip)

def agree(receiver_key):
    """Hello prefix "QN02" ‖ E and the cipher key HKDF-SHA256(X25519(e, P), salt, info E ‖ P)."""
    e = X25519PrivateKey.generate()
    E = raw(e.public_key())
    shared = e.exchange(X25519PublicKey.from_public_bytes(receiver_key))
    key = HKDF(SHA256(), 32, b'Morvaine-k4q', E + receiver_key).derive(shared)
    return b'QN02' + E, key

def handshake(sock, ip, prefix, key):
    """Sends the hello (prefix and a fresh 16-byte nonce) until a 56-byte acknowledgement bound to
    that very hello opens: its plaintext is the receiver's run id."""
    for _ in range(5):
        hello = prefix + os.urandom(16)
        sock.sendto(hello, (ip, PORT))
        try:
            data, _ = sock.recvfrom(100)
            if len(data) == 56: return unseal(key, data, hello)
        except (socket.timeout, Exception):
            continue
    sys.exit('Computer unavailable')

def stream(sock, ip, prefix, key, run_id, seconds, frequency):
    """Sealed audio: nonce = stream id ‖ counter (u64), plaintext = position (u32) ‖ float32 samples,
    associated data the run id; the hello again once a second."""
    stream_id, counter, position = os.urandom(16), 0, 0
    start = last_hello = time.monotonic()
    blocks = int(seconds * RATE / FRAMES)
    for b in range(blocks):
        due = start + b * FRAMES / RATE
        time.sleep(max(0.0, due - time.monotonic()))
        if time.monotonic() - last_hello >= 1.0:
            sock.sendto(prefix + os.urandom(16), (ip, PORT))  # its acknowledgement is left unread
            last_hello = time.monotonic()
        samples = []
        for f in range(position, position + FRAMES):
            v = 0.5 * math.sin(2 * math.pi * frequency * f / RATE)
            samples += [v, v]
        plain = struct.pack('<I', position & 0xffffffff) + struct.pack('<%df' % len(samples), *samples)
        sock.sendto(seal(key, stream_id + struct.pack('<Q', counter), plain, run_id), (ip, PORT))
        counter += 1
        position += FRAMES
    return counter

def main():
    p = argparse.ArgumentParser()
    p.add_argument('mode', choices=['key', 'nearby'])
    p.add_argument('ip')
    p.add_argument('pairing_key', nargs='?')
    p.add_argument('--seconds', type=float, default=3.0)
    p.add_argument('--frequency', type=float, default=997.0)
    a = p.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('0.0.0.0', 0))
    sock.settimeout(0.4)
    if a.mode == 'key':
        key = hashlib.sha256(bytes.fromhex(a.pairing_key.strip())).digest()  # SHA-256 of the 16 bytes
        prefix = b'QN01'
    else:
        prefix, key = agree(find_nearby(sock, a.ip))
    run_id = handshake(sock, a.ip, prefix, key)
    print('streamed %d packets' % stream(sock, a.ip, prefix, key, run_id, a.seconds, a.frequency))

if __name__ == '__main__':
    main()
