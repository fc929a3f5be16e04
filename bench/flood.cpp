// A flood of what a stranger can send to a receiver's port 48100, as fast as one core sends: forged
// audio (full-size datagrams that pass every length test and fail to open), pairing-key and nearby
// hellos, and both discovery probes, in turn. It counts what it sent and what came back to it, so
// the receiver's amplification is answered bytes over sent bytes. For bench/flood.sh; it refuses
// more than 20 seconds and any address but a private or loopback IPv4 one.
//
//   flood --to IP [--seconds S] [--kinds audio,hello,nearby-hello,probe,nearby-probe]
//
// Prints one JSON object: seconds, sent and answered datagrams and bytes, per kind sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/wire.hpp"

namespace {

using namespace quillotone::net;
using Clock = std::chrono::steady_clock;

struct Kind {
    std::string name;
    std::vector<std::vector<std::uint8_t>> variants;  // sent in turn, so no two in a row are equal
    std::uint64_t sent = 0;
};

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    randombytes_buf(v.data(), v.size());
    return v;
}

// Random bytes behind a fixed start.
std::vector<std::uint8_t> headed(std::string_view head, std::size_t n) {
    auto v = random_bytes(n);
    std::memcpy(v.data(), head.data(), head.size());
    return v;
}

Kind make_kind(std::string_view name) {
    Kind k{std::string(name), {}, 0};
    for (int i = 0; i < 64; ++i) {
        if (name == "audio") k.variants.push_back(random_bytes(audio_max_size));
        else if (name == "hello") k.variants.push_back(headed(hello_pairing_magic, hello_pairing_size));
        else if (name == "nearby-hello") k.variants.push_back(headed(hello_nearby_magic, hello_nearby_size));
        else if (name == "probe") k.variants.push_back(text(pairing_probe));
        else if (name == "nearby-probe") k.variants.push_back(text(nearby_probe));
        else {
            std::fprintf(stderr, "unknown kind %.*s\n", static_cast<int>(name.size()), name.data());
            std::exit(2);
        }
    }
    return k;
}

bool private_or_loopback(in_addr a) {
    const auto b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

int usage() {
    std::fprintf(stderr, "usage: flood --to IP [--seconds S (at most 20)] [--kinds LIST]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    std::string to, kinds_text = "audio,hello,nearby-hello,probe,nearby-probe";
    double seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view opt = argv[i];
        if (opt == "--to") to = argv[i + 1];
        else if (opt == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (opt == "--kinds") kinds_text = argv[i + 1];
        else return usage();
    }
    if (argc % 2 == 0 || to.empty() || !(seconds > 0 && seconds <= 20)) return usage();
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(receiver_port);
    if (::inet_pton(AF_INET, to.c_str(), &target.sin_addr) != 1 || !private_or_loopback(target.sin_addr)) {
        std::fprintf(stderr, "--to must be a private or loopback IPv4 address\n");
        return 2;
    }

    std::vector<Kind> kinds;
    for (std::size_t start = 0; start <= kinds_text.size();) {
        std::size_t end = kinds_text.find(',', start);
        if (end == std::string::npos) end = kinds_text.size();
        kinds.push_back(make_kind(std::string_view(kinds_text).substr(start, end - start)));
        start = end + 1;
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        std::perror("socket");
        return 1;
    }
    int big = 8 << 20;  // room for every answer between two reads
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    // One batch of datagrams per sendmmsg, the kinds interleaved.
    constexpr std::size_t batch = 64;
    std::array<mmsghdr, batch> messages{};
    std::array<iovec, batch> vectors{};
    std::array<Kind*, batch> kind_of{};
    std::size_t turn = 0;
    auto fill = [&] {
        for (std::size_t i = 0; i < batch; ++i, ++turn) {
            Kind& k = kinds[turn % kinds.size()];
            auto& d = k.variants[(turn / kinds.size()) % k.variants.size()];
            vectors[i] = {d.data(), d.size()};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            kind_of[i] = &k;
        }
    };

    std::uint64_t sent = 0, sent_bytes = 0, answers = 0, answer_bytes = 0, send_errors = 0;
    std::array<std::uint8_t, 2048> in;
    auto drain = [&] {
        for (;;) {
            ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // EAGAIN, or an ICMP error while nobody listens: nothing more now
            }
            ++answers;
            answer_bytes += static_cast<std::uint64_t>(n);
        }
    };

    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        fill();
        int n = ::sendmmsg(fd, messages.data(), batch, 0);
        if (n < 0) {
            ++send_errors;  // e.g. ECONNREFUSED while nothing is bound there; keep going
            n = 0;
        }
        for (int i = 0; i < n; ++i) {
            ++sent;
            sent_bytes += vectors[i].iov_len;
            ++kind_of[i]->sent;
        }
        turn -= batch - static_cast<std::size_t>(n);  // what was not sent goes first next time
        drain();
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Answers still on their way.
    const auto late = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < late) {
        drain();
        ::usleep(10000);
    }
    ::close(fd);

    std::printf("{\"seconds\": %.3f, \"sent\": {\"datagrams\": %llu, \"bytes\": %llu}, "
                "\"answered\": {\"datagrams\": %llu, \"bytes\": %llu}, \"send_errors\": %llu, \"kinds\": {",
                took, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sent_bytes),
                static_cast<unsigned long long>(answers), static_cast<unsigned long long>(answer_bytes),
                static_cast<unsigned long long>(send_errors));
    for (std::size_t i = 0; i < kinds.size(); ++i)
        std::printf("%s\"%s\": %llu", i ? ", " : "", kinds[i].name.c_str(),
                    static_cast<unsigned long long>(kinds[i].sent));
    std::printf("}}\n");
    return 0;
}
