#!/usr/bin/env python3
# Opens every fixed datagram in this folder without any of our code: HChaCha20 written out here plus
# python3-cryptography's ChaCha20-Poly1305 give XChaCha20-Poly1305. It pins the layouts (nonce, associated
# data, field order, little-endian numbers) to what the protocol says, independently of the C++ tests
# that compare our output with these files. Usage: check.py VECTORS_DIR
import hashlib, json, os, struct, sys
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

def rotl(v, c): return ((v << c) & 0xffffffff) | (v >> (32 - c))
def qr(s, a, b, c, d):
    s[a]=(s[a]+s[b])&0xffffffff; s[d]^=s[a]; s[d]=rotl(s[d],16)
    s[c]=(s[c]+s[d])&0xffffffff; s[b]^=s[c]; s[b]=rotl(s[b],12)
    s[a]=(s[a]+s[b])&0xffffffff; s[d]^=s[a]; s[d]=rotl(s[d],8)
    s[c]=(s[c]+s[d])&0xffffffff; s[b]^=s[c]; s[b]=rotl(s[b],7)
def hchacha(key, n16):
    s = list(struct.unpack('<4I', b'expand 32-byte k')) + list(struct.unpack('<8I', key)) + list(struct.unpack('<4I', n16))
    for _ in range(10):
        qr(s,0,4,8,12); qr(s,1,5,9,13); qr(s,2,6,10,14); qr(s,3,7,11,15)
        qr(s,0,5,10,15); qr(s,1,6,11,12); qr(s,2,7,8,13); qr(s,3,4,9,14)
    return struct.pack('<8I', *(s[0:4] + s[12:16]))
def xopen(key, datagram, ad):
    nonce, body = datagram[:24], datagram[24:]
    sub = hchacha(key, nonce[:16])
    return ChaCha20Poly1305(sub).decrypt(b'\0'*4 + nonce[16:24], body, ad)

# The published vector (draft-irtf-cfrg-xchacha-03, A.3.1) first, to trust the helper.
k = bytes(range(0x80, 0xa0)); n = bytes(range(0x40, 0x58)); ad = bytes.fromhex('50515253c0c1c2c3c4c5c6c7')
ct = bytes.fromhex('bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e' + 'c0875924c1c7987947deafd8780acf49')
assert xopen(k, n + ct, ad).startswith(b'Ladies and Gentlemen')

def load(name): return bytes.fromhex(''.join(open(os.path.join(sys.argv[1], name)).read().split()))
key = hashlib.sha256(bytes.fromhex('00112233445566778899aabbccddeeff')).digest()
run_id = bytes(range(0xa0, 0xb0)); stream = bytes(range(0xb0, 0xc0))
hello = load('hello_pairing.hex')
assert hello == b'QN01' + bytes(range(0x10, 0x20))
assert load('hello_nearby.hex') == b'QN02' + bytes(range(0x24, 0x44)) + bytes(range(0x10, 0x20))
ack = load('ack.hex'); assert len(ack) == 56 and ack[:24] == bytes(range(0xc0, 0xd8))
assert xopen(key, ack, hello) == run_id
one = load('audio_1frame.hex'); assert len(one) == 52 and one[:16] == stream and one[16:24] == bytes(8)
assert xopen(key, one, run_id) == struct.pack('<Iff', 0, 0.5, -0.25)
full = load('audio_full.hex'); assert len(full) == 1324 and full[16:24] == struct.pack('<Q', 0x0102030405060708)
assert xopen(key, full, run_id) == struct.pack('<I', 0xfffffff0) + struct.pack('<320f', *[i / 512 - 0.3125 for i in range(320)])
req = load('request.hex')
assert len(req) == 64 and req[:16] == stream and req[16:24] == struct.pack('<Q', 5)
assert xopen(key, req, run_id) == b'QNC1' + struct.pack('<H', 150) + b'\x02' + bytes.fromhex('eed0ea46fc72090bc339c9dea10661a3') + b'\0'
rep = load('reply.hex')
assert rep[:24] == bytes(range(0xe0, 0xf8))
body = xopen(key, rep, req[:24]).decode()
assert json.loads(body) == [150, 'eed0ea46fc72090bc339c9dea10661a3', [['eed0ea46fc72090bc339c9dea10661a3', 'MacBook Pro Speakers'], ['0123456789abcdef0123456789abcdef', 'Studio \u201cMonitor\u201d']], '']
assert body.startswith('[150,"') and '", "' not in body  # compact
# Extension frames, read as docs/protocol.md "Extension frames" describes them.
def parse_ext(p):
    n = len(p)
    if n < 32 or n > 1296 or n % 8 or p[:4] != b'QNX1' or p[5] != 0 or p[6:8] != b'\0\0': return None
    t = p[4]
    if t == 1 and n == 32:
        features, zero, history = struct.unpack_from('<HHI', p, 8)
        if features and not zero and not any(p[16:]): return ('offer', features, history)
    elif t == 2 and n == 32:
        # Bit 0 repair, bit 1 sync; request frames 1 to 1280 with repair, 0 without.
        features, frames = struct.unpack_from('<HH', p, 8)
        frames_ok = 1 <= frames <= 1280 if features & 1 else frames == 0
        if features and not features & ~3 and frames_ok and not any(p[12:]): return ('accept', features, frames)
    elif t == 3 and n == 56:
        entries = [struct.unpack_from('<IH', p, 8 + 6 * i) for i in range(8)]
        used = 0
        while used < 8 and entries[used][1]: used += 1
        if used and all(1 <= f <= 160 for _, f in entries[:used]) and not any(p[8 + 6 * used:]):
            return ('request', entries[:used])
    elif t == 4:
        position, frames, zero = struct.unpack_from('<IHH', p, 8)
        if 1 <= frames <= 160 and not zero and n == max(32, 16 + 8 * frames) and not any(p[16 + 8 * frames:]):
            return ('repair', position, list(struct.unpack_from('<%df' % (2 * frames), p, 16)))
    elif t == 5 and n == 32:
        t1, need, flags = struct.unpack_from('<QII', p, 8)
        if not flags & ~1 and not any(p[24:]): return ('clock request', t1, need, bool(flags & 1))
    elif t == 6 and n == 32:
        return ('clock answer',) + struct.unpack_from('<QQQ', p, 8)
    elif t == 7 and n == 32:
        position, rate, captured, delay = struct.unpack_from('<IiQI', p, 8)
        if -1000000 <= rate <= 1000000 and 1 <= delay <= 1000000 and not any(p[28:]):
            return ('timeline', position, rate, captured, delay)
    return None

def ramp(frames): return [struct.unpack('<f', struct.pack('<f', i / 512 - 0.3125))[0] for i in range(2 * frames)]
offer = load('extension_offer.hex')
assert len(offer) == 72 and offer[:16] == stream and offer[16:24] == struct.pack('<Q', 9)
assert parse_ext(xopen(key, offer, run_id)) == ('offer', 1, 48000)
acc = load('extension_accept.hex'); assert len(acc) == 72 and acc[:24] == bytes(range(0x50, 0x68))
assert parse_ext(xopen(key, acc, offer[:24])) == ('accept', 1, 640)
rq = load('extension_request.hex'); assert len(rq) == 96 and rq[:24] == bytes(range(0x70, 0x88))
assert parse_ext(xopen(key, rq, offer[:24])) == ('request', [(1000, 160), (0xffffff00, 3)])
one = load('extension_repair_1frame.hex')
assert len(one) == 72 and one[16:24] == struct.pack('<Q', 10)
assert parse_ext(xopen(key, one, run_id)) == ('repair', 7, ramp(1))
full = load('extension_repair_full.hex')
assert len(full) == 1336 and full[16:24] == struct.pack('<Q', 11)
assert parse_ext(xopen(key, full, run_id)) == ('repair', 0xfffffff0, ramp(160))
clk = load('extension_clock_request.hex'); assert len(clk) == 72 and clk[:24] == bytes(range(0x30, 0x48))
assert parse_ext(xopen(key, clk, offer[:24])) == ('clock request', 0x0123456789abcdef, 40000, True)
ans = load('extension_clock_answer.hex')
assert len(ans) == 72 and ans[:16] == stream and ans[16:24] == struct.pack('<Q', 12)
assert parse_ext(xopen(key, ans, run_id)) == ('clock answer', 0x0123456789abcdef, 0xfedcba9876543210, 0xfedcba9876a43210)
tl = load('extension_timeline.hex')
assert len(tl) == 72 and tl[:16] == stream and tl[16:24] == struct.pack('<Q', 13)
assert parse_ext(xopen(key, tl, run_id)) == ('timeline', 0xfffffff0, -12345, 0x1122334455667788, 50000)
# An accept of sync alone carries no request size; one that asks for repair frames without repair is dropped.
def accept_plain(features, frames): return b'QNX1\x02\0\0\0' + struct.pack('<HH', features, frames) + bytes(20)
assert parse_ext(accept_plain(2, 0)) == ('accept', 2, 0) and parse_ext(accept_plain(2, 1)) is None
assert parse_ext(accept_plain(3, 0)) is None and parse_ext(accept_plain(4, 0)) is None
# Bound to the offer: under another offer's nonce (the next counter) an accept does not open.
try: xopen(key, acc, stream + struct.pack('<Q', 10))
except InvalidTag: pass
else: raise AssertionError('an accept opened against another offer')
# None of them is audio (remainder 4 modulo 8) or a control request (24) to a peer that knows only those.
assert all((len(d) - 40) % 8 == 0 and len(d) - 40 != 24 for d in (offer, acc, rq, one, full, clk, ans, tl))
print('all vectors open to their inputs')
