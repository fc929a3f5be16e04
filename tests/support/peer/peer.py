#!/usr/bin/env python3
# A sender and a receiver written from the wire format alone, sharing no code with the program: a
# reference that another implementation can be compared with, and a check that ours still speaks the
# format.
#
#   peer.py key RECEIVER_IP PAIRING_KEY [--seconds S] [--frequency HZ]
#   peer.py nearby RECEIVER_IP [--seconds S] [--frequency HZ]
#   peer.py receive PAIRING_KEY [--seconds S] [--out FILE]
#
# The senders stream a stereo tone of half scale to port 48100 and print one line, "streamed N
# packets"; they exit 1 with a message when the receiver does not answer. The receiver listens on
# port 48100 for S seconds (or until SIGINT or SIGTERM), writes the samples it accepts to FILE and
# prints one JSON line of what it took and dropped. Needs python3-cryptography.
import argparse, hashlib, json, math, os, signal, socket, struct, sys, time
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

def pairing_cipher_key(text):
    """SHA-256 of the 16 bytes that 32 hexadecimal digits (either case, white space around) give."""
    text = text.strip()
    if len(text.encode()) % 2 or any(c not in '0123456789abcdefABCDEF' for c in text):
        sys.exit("Enter the receiver's 32-character pairing key")
    raw_key = bytes.fromhex(text)
    if len(raw_key) != 16: sys.exit('Pairing key must have 32 characters')
    return hashlib.sha256(raw_key).digest()

SILENCE = 2.0             # seconds without accepted audio after which another stream may take over
SHORTEST_SEALED = 52      # nonce, one frame of audio, tag
LONGEST_AUDIO = 1324      # nonce, position and 320 samples, tag

class Receiver:
    """Pairing-key mode of the receive loop, without the sound: hellos answered with the run id, audio
    of one stream at a time with rising counters, samples placed in FILE by their positions."""

    def __init__(self, key, out):
        self.key, self.out = key, out
        self.run_id = os.urandom(16)  # drawn once for the run
        self.subkeys = {}             # HChaCha20 subkey by the nonce's first 16 bytes (the stream id)
        self.stream = None            # (stream id, source) of the stream that plays
        self.last_counter = None
        self.seen = set()             # stream ids that once played: a replaced stream never plays again
        self.last_audio = -1e9
        self.base = None              # position of the current stream's first frame in FILE, and its own
        self.end = 0                  # frames in FILE
        self.stats = {'accepted': 0, 'hellos': 0, 'probes': 0, 'extension': 0, 'streams': 0,
                      'gaps': 0, 'gap_frames': 0, 'first_counter': None, 'last_counter': None,
                      'highest_counter': None,
                      'first_arrival': None, 'last_arrival': None}
        self.dropped = {'bad_length': 0, 'failed_open': 0, 'stale_counter': 0, 'other': 0}

    def open(self, datagram):
        n16 = datagram[:16]
        subkey = self.subkeys.get(n16)
        if subkey is None:
            subkey = hchacha(self.key, n16)
            if len(self.subkeys) < 64: self.subkeys[n16] = subkey
        return ChaCha20Poly1305(subkey).decrypt(b'\0' * 4 + datagram[16:24], datagram[24:], self.run_id)

    def datagram(self, sock, data, source, now):
        if len(data) == 20 and data.startswith(b'QN01'):
            # Every hello is answered, bound to this very transmission.
            sock.sendto(seal(self.key, os.urandom(24), self.run_id, data), source)
            self.stats['hellos'] += 1
            return
        if data == b'Quillotone?':
            sock.sendto(b'Quillotone!', source)
            self.stats['probes'] += 1
            return
        if len(data) < SHORTEST_SEALED:
            self.dropped['bad_length'] += 1
            return
        try:
            plain = self.open(data)
        except Exception:
            self.dropped['failed_open'] += 1
            return
        stream_id, counter = data[:16], struct.unpack('<Q', data[16:24])[0]
        silence = now - self.last_audio >= SILENCE
        if self.stream is not None:
            if stream_id == self.stream[0]:
                if counter <= self.last_counter:
                    self.dropped['stale_counter'] += 1
                    return
                if source != self.stream[1] and not silence:
                    self.dropped['other'] += 1
                    return
            elif not silence:
                self.dropped['other'] += 1
                return
        if self.stream is None or stream_id == self.stream[0]:
            # The stream's highest counter that opened, whatever it carried: with accepted and
            # extension, it tells whether every datagram of the stream came.
            st = self.stats
            st['highest_counter'] = counter if st['highest_counter'] is None else max(st['highest_counter'], counter)
        # Only audio changes anything: a plaintext of 24 bytes (a control request, served by no one
        # in this mode) or of any length that leaves no remainder 4 modulo 8 is dropped as it is,
        # the counter untouched.
        if len(data) > LONGEST_AUDIO or len(plain) % 8 != 4:
            self.dropped['other'] += 1
            if len(plain) % 8 == 0 and len(plain) != 24: self.stats['extension'] += 1
            return
        if self.stream is None or stream_id != self.stream[0]:
            if stream_id in self.seen:
                self.dropped['other'] += 1
                return
            self.seen.add(stream_id)
            self.stats['streams'] += 1
            self.base = None
        self.stream, self.last_counter, self.last_audio = (stream_id, source), counter, now
        self.place(struct.unpack('<I', plain[:4])[0], plain[4:])
        st = self.stats
        st['accepted'] += 1
        if st['first_counter'] is None: st['first_counter'], st['first_arrival'] = counter, now
        st['last_counter'], st['last_arrival'] = counter, now

    def place(self, position, samples):
        """A block at its position: a later stream starts where FILE ends; a hole becomes zeros."""
        if self.base is None: self.base = (self.end, position)
        at = self.base[0] + ((position - self.base[1]) & 0xffffffff)
        if at >= self.base[0] + 2**31: return  # before the stream's first frame: nowhere to put it
        if at > self.end:
            self.stats['gaps'] += 1
            self.stats['gap_frames'] += at - self.end
        if self.out:
            self.out.seek(8 * at)
            self.out.write(samples)
        self.end = max(self.end, at + len(samples) // 8)

    def report(self):
        st = dict(self.stats)
        first, last = st.pop('first_arrival'), st.pop('last_arrival')
        st['seconds'] = round(last - first, 3) if first is not None else 0.0
        st['packets_per_second'] = round((st['accepted'] - 1) / st['seconds'], 1) if st['seconds'] > 0 else 0.0
        st['dropped'] = dict(self.dropped)
        st['frames'] = self.end
        return json.dumps(st)

def receive(key_text, seconds, out_path):
    key = pairing_cipher_key(key_text)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('0.0.0.0', PORT))
    sock.settimeout(0.2)
    stop = []
    for s in (signal.SIGINT, signal.SIGTERM): signal.signal(s, lambda *_: stop.append(True))
    out = open(out_path, 'wb') if out_path else None
    r = Receiver(key, out)
    print('listening', file=sys.stderr, flush=True)
    deadline = time.monotonic() + seconds
    while not stop and time.monotonic() < deadline:
        try:
            data, source = sock.recvfrom(2048)
        except (socket.timeout, InterruptedError):
            continue
        r.datagram(sock, data, source, time.monotonic())
    if out:
        out.truncate(8 * r.end)  # zeros up to the last frame even if a hole ends it
        out.close()
    print(r.report(), flush=True)

def main():
    p = argparse.ArgumentParser()
    p.add_argument('mode', choices=['key', 'nearby', 'receive'])
    p.add_argument('ip', help='the receiver (key, nearby) or the pairing key (receive)')
    p.add_argument('pairing_key', nargs='?')
    p.add_argument('--seconds', type=float, default=3.0)
    p.add_argument('--frequency', type=float, default=997.0)
    p.add_argument('--out', help='receive: where the float32 stereo samples go')
    a = p.parse_args()
    if a.mode == 'receive':
        return receive(a.ip, a.seconds, a.out)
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
