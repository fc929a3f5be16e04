// lossy_links: how lost blocks sound end to end, through the user-space relay that loses, delays and
// jitters datagrams (both ways). Two simulated computers on PipeWire, each on a network of its own,
// joined only by the relay's host; the real executable on both sides (the one built now, and one
// built without concealment when given), and PipeWire's RTP modules through the same relay. Each
// case plays a tone or the music-like signal on the sender, records the receiver's speakers'
// monitor and the sender's own monitor, and measures the holes that the lost datagrams left:
//
// - hard silence: frames in runs of 8 or more under 1e-6 on both channels, of the part measured;
// - the largest sample-to-sample step against the source's own;
// - SNR over the frames where the lost blocks would have played (what filled them), the clean
//   sound against the difference, pooled and each run's median; silence scores 0 dB. The clean
//   sound is, for the tone, a sine fitted (amplitude, phase, frequency) to the audio around each
//   stretch with the stretches masked; for the music, the source itself, aligned piecewise by
//   cross-correlation (the receiver trims its rate by up to 0.4 %) and read between its samples by
//   windowed sinc;
// - the latency, source to speakers: where the signal starts in each recording, on one clock.
//
// Where the lost blocks played: the relay says which datagrams it dropped (Quillotone's counter,
// RTP's timestamp, in the clear); that pattern is slid along the received audio to where it meets
// the frames that differ from the clean sound.
//
// Run as root (network namespaces): build/bench/lossy_links [options]; --help lists them. Not part
// of the test suite; the figures are in docs/performance.md.
#include <signal.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "netns.hpp"
#include "process.hpp"
#include "relay.hpp"
#include "signal.hpp"
#include "sim/analysis.hpp"
#include "sim/signal.hpp"
#include "sound_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = quillotone::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned rate = 48000;
// The relay's feet. The front's address and the receiver's are as long as each other: the RTP
// announcements that name the front are rewritten to name the receiver in place.
const std::string sender_ip = "10.86.1.1", front_ip = "10.86.1.9";
const std::string receiver_ip = "10.86.2.2", back_ip = "10.86.2.9";

double seconds_since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "lossy_links: %s\n", what.c_str());
    std::exit(1);
}

// ---- the computers ----

struct Computer {
    Computer(t::Network& net, const std::string& ip, const std::string& tag)
        : host(net.add_host(ip)), sound(t::ServerKind::pipewire, {{"speakers", "Speakers " + tag}}) {}
    fs::path settings() const { return fs::path(home.path()) / ".quillotone"; }
    t::Child::Env env() const {
        auto e = sound.client_env();
        e["HOME"] = home.path();
        e["XDG_CONFIG_HOME"] = std::nullopt;
        return e;
    }
    t::Child start(const std::vector<std::string>& argv, const std::string& err) const {
        return t::Child(host.exec(argv), env(), "", err);
    }
    std::string log() const {
        std::ifstream in(settings() / "audio.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    t::Host host;
    t::TempDir home;
    t::SoundServer sound;
};

// A recording of a monitor, with when its first frame was on the clock: the file grows as the
// recorder gets data, never ahead of it, so the earliest (time − frames / rate) seen while it runs
// is its start plus the recorder's shortest delay, the same on both sides.
struct Recording {
    Recording(const Computer& c, const std::string& source, const std::string& name)
        : file(fresh(c.home.path() + "/" + name + ".raw")), child(c.sound.start_recording(source, rate, 2, file)) {}
    // The last run's file must not be sampled before the recorder replaces it.
    static std::string fresh(const std::string& path) {
        fs::remove(path);
        return path;
    }
    void sample(Clock::time_point origin) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec || size == 0) return;
        const double at = seconds_since(origin, Clock::now()) - double(size / 8) / rate;
        start = std::min(start, at);
    }
    std::vector<float> stop() {
        child.signal(SIGINT);
        child.wait(2s);
        return t::SoundServer::recorded(file);
    }
    std::string file;
    t::Child child;
    double start = 1e9;  // seconds from the run's origin
};

// Forwards the RTP modules' session announcements from the relay's front to the receiver, unimpaired,
// with the front's address rewritten to the receiver's (the receiving module listens where an
// announcement says the stream goes). Notes the RTP port announced.
class Announcements {
public:
    Announcements(const t::Host& front, const t::Host& back) {
        {
            t::InNamespace in(front);
            in_ = socket_at(9875);
        }
        thread_ = std::thread([this, back] { run(back); });
    }
    ~Announcements() {
        stop_ = true;
        thread_.join();
        ::close(in_);
    }
    int port() const { return port_; }

private:
    static int socket_at(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("announcement socket");
        return fd;
    }
    void run(const t::Host& back) {
        t::InNamespace in(back);
        int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9875);
        ::inet_pton(AF_INET, receiver_ip.c_str(), &to.sin_addr);
        std::vector<char> buffer(4096);
        const std::regex media(R"(m=audio (\d+))");
        while (!stop_) {
            pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(in_, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            std::string text(buffer.data(), std::size_t(n));
            for (auto at = text.find(front_ip); at != std::string::npos; at = text.find(front_ip, at))
                text.replace(at, front_ip.size(), receiver_ip);
            std::smatch m;
            if (std::regex_search(text, m, media)) port_ = std::stoi(m[1]);
            (void)::sendto(out, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        ::close(out);
    }
    int in_ = -1;
    std::atomic<int> port_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the cases ----

enum class Kind { tone, music };
const char* kind_label(Kind k) { return k == Kind::tone ? "tone" : "music"; }

struct Case {
    std::string name;
    double loss;
    double burst;
    int jitter_ms;
};

// A datagram the relay dropped: where its frames lay in the stream, and how many.
struct Gap {
    double at;
    double frames;
};

struct Run {
    std::vector<float> source, received, sent;  // interleaved stereo
    double received_start = 0, sent_start = 0;  // the recordings' first frames, on one clock
    std::vector<Gap> gaps;
    long datagrams = 0, lost = 0, runs = 0;  // runs: of consecutive lost datagrams
    double frames_per_datagram = 0;
    bool ok = false;
    std::string note;
};

std::vector<float> make_signal(Kind k, double seconds) {
    const std::size_t frames = std::size_t(seconds * rate);
    if (k == Kind::tone) return t::sine(997, 0.5, rate, frames, 2);
    std::vector<float> out(2 * frames);
    quillotone::sim::SignalSource(quillotone::sim::Signal::music(0.5f), rate, 7).generate(out);
    return out;
}

// Quillotone's audio datagrams: 44 bytes more than their frames (8 bytes each), the stream's
// counter little-endian after its 16-byte id.
void quillotone_gaps(const std::vector<t::Passage>& passages, Run& run) {
    for (const auto& p : passages) {
        if (p.size < 52 || (p.size - 44) % 8 != 0) continue;
        std::uint64_t counter = 0;
        for (int i = 7; i >= 0; --i) counter = counter << 8 | p.head[16 + std::size_t(i)];
        const double frames = double(p.size - 44) / 8;
        run.frames_per_datagram = frames;
        ++run.datagrams;
        if (p.fate != t::Passage::lost) continue;
        ++run.lost;
        if (run.gaps.empty() || run.gaps.back().at + run.gaps.back().frames != double(counter) * frames) ++run.runs;
        run.gaps.push_back({double(counter) * frames, frames});
    }
}

// RTP (version 2) with 16-bit stereo: the timestamp counts frames.
void rtp_gaps(const std::vector<t::Passage>& passages, Run& run) {
    for (const auto& p : passages) {
        if (p.size <= 12 || (p.head[0] & 0xc0) != 0x80) continue;
        const std::uint32_t ts = std::uint32_t(p.head[4]) << 24 | std::uint32_t(p.head[5]) << 16 |
                                 std::uint32_t(p.head[6]) << 8 | p.head[7];
        const double frames = double(p.size - 12) / 4;
        run.frames_per_datagram = frames;
        ++run.datagrams;
        if (p.fate != t::Passage::lost) continue;
        ++run.lost;
        if (run.gaps.empty() || run.gaps.back().at + run.gaps.back().frames != double(ts)) ++run.runs;
        run.gaps.push_back({double(ts), frames});
    }
}

struct Bench {
    Bench() : near("qln"), far("qlf"), sender(near, sender_ip, "S"), receiver(far, receiver_ip, "R") {
        if (near.loopback()) fail("needs network namespaces (root)");
        front = near.add_host(front_ip);
        back = far.add_host(back_ip);
        sender.sound.load_sink({"rtp", "RTP"});
        sender.sound.set_default_sink("speakers");
    }

    void impair(t::Relay& relay, const Case& c, int delay_ms) const {
        const t::Impairment i{.delay = std::chrono::milliseconds(delay_ms),
                              .jitter = std::chrono::milliseconds(c.jitter_ms),
                              .loss = c.loss,
                              .burst = c.burst};
        relay.impair(t::Way::forward, i);
        relay.impair(t::Way::back, i);
    }

    // Plays the signal on the sender and records both monitors; `sent_monitor` is what the
    // transport captures from.
    void play_and_record(Run& run, const std::string& sent_monitor, const std::string& tag) {
        const auto origin = Clock::now();
        Recording received(receiver, "speakers.monitor", tag + "-received");
        Recording sent(sender, sent_monitor, tag + "-sent");
        const std::string wav = sender.home.path() + "/" + tag + ".wav";
        t::write_wav(wav, run.source, rate, 2);
        t::eventually([&] { received.sample(origin); sent.sample(origin); return received.start < 1e8 && sent.start < 1e8; }, 3s);
        std::this_thread::sleep_for(300ms);
        t::Child player = sender.sound.play(wav, "", tag);
        const double length = double(run.source.size() / 2) / rate;
        const auto until = Clock::now() + std::chrono::milliseconds(long(length * 1000) + 800);
        while (Clock::now() < until) {
            received.sample(origin);
            sent.sample(origin);
            std::this_thread::sleep_for(20ms);
        }
        player.wait(5s);
        std::this_thread::sleep_for(300ms);
        run.received_start = received.start;
        run.sent_start = sent.start;
        run.received = received.stop();
        run.sent = sent.stop();
        run.ok = true;
    }

    Run quillotone(const std::string& exe, const Case& c, Kind kind, double length, std::uint64_t seed, int delay_ms) {
        Run run;
        run.source = make_signal(kind, length);
        for (Computer* m : {&sender, &receiver}) {
            fs::remove_all(m->settings());
            fs::create_directories(m->settings());
        }
        t::ProcessOptions o;
        for (auto& [k, v] : receiver.env()) o.env[k] = v;
        if (t::run_process(receiver.host.exec({exe, "keygen"}), o).exit_code != 0) fail("keygen failed");
        fs::copy_file(receiver.settings() / "key", sender.settings() / "key", fs::copy_options::overwrite_existing);
        sender.sound.set_default_sink("speakers");

        t::Relay relay(*front, *back, receiver_ip, 48100, seed);
        impair(relay, c, delay_ms);
        t::Child rx = receiver.start({exe, "receive"}, receiver.home.path() + "/receive.err");
        if (!t::eventually([&] { return receiver.log().find("Waiting for audio") != std::string::npos; }, 5s))
            fail("the receiver did not start:\n" + receiver.log());
        t::Child tx = sender.start({exe, "send", front_ip}, sender.home.path() + "/send.err");
        if (!t::eventually([&] { return sender.log().find("Sending to " + front_ip) != std::string::npos &&
                                        sender.sound.default_sink() == "quillotone_capture"; },
                           8s))
            fail("the sender did not start:\n" + sender.log());
        if (!t::eventually([&] { return receiver.log().find("Playing from") != std::string::npos; }, 8s))
            run.note = "receiver never played";
        play_and_record(run, "quillotone_capture.monitor", "q");
        tx.signal(SIGINT);
        tx.wait(5s);
        rx.signal(SIGTERM);
        rx.wait(5s);
        quillotone_gaps(relay.passages(), run);
        return run;
    }

    // PipeWire's RTP modules: rtp-sink on the sender records the monitor of a null sink "rtp" (the
    // default, where the signal plays) and sends to the relay, rtp-source on the receiver plays into
    // the speakers at `latency_ms`.
    Run pipewire_rtp(const Case& c, Kind kind, double length, std::uint64_t seed, int delay_ms, int latency_ms) {
        Run run;
        run.source = make_signal(kind, length);
        sender.sound.set_default_sink("rtp");
        Announcements sap(*front, *back);
        t::Child source = module(receiver, "rtp-source", "libpipewire-module-rtp-source",
                                 "sap.ip = " + receiver_ip + " sess.latency.msec = " + std::to_string(latency_ms) +
                                     " stream.props = { target.object = speakers }");
        t::Child sink = module(sender, "rtp-sink", "libpipewire-module-rtp-sink",
                               "destination.ip = " + front_ip + " sap.ip = " + front_ip +
                                   " sess.name = lossy stream.props = { target.object = rtp stream.capture.sink = true "
                                   "node.dont-reconnect = true }");
        if (!t::eventually([&] { return sap.port() != 0; }, 10s)) fail("no RTP announcement");
        t::Relay relay(*front, *back, receiver_ip, std::uint16_t(sap.port()), seed);
        impair(relay, c, delay_ms);
        if (!t::eventually([&] { return !receiver.sound.inputs().empty(); }, 15s)) fail("nothing plays on the receiver");
        std::this_thread::sleep_for(1s);
        play_and_record(run, "rtp.monitor", "rtp");
        sink.signal(SIGINT);
        sink.wait(5s);
        source.signal(SIGINT);
        source.wait(5s);
        rtp_gaps(relay.passages(), run);
        sender.sound.set_default_sink("speakers");
        return run;
    }

    // A PipeWire client process that loads one module, as `pipewire -c` runs a configuration.
    static t::Child module(const Computer& m, const std::string& name, const std::string& module, const std::string& args) {
        const std::string conf = m.home.path() + "/" + name + ".conf";
        std::ofstream(conf) << "context.spa-libs = {\n    audio.convert.* = audioconvert/libspa-audioconvert\n"
                               "    support.* = support/libspa-support\n}\ncontext.modules = [\n"
                               "    { name = libpipewire-module-protocol-native }\n"
                               "    { name = libpipewire-module-client-node }\n"
                               "    { name = libpipewire-module-adapter }\n"
                               "    { name = " << module << " args = { " << args << " } }\n]\n";
        return t::Child(m.host.exec({"/usr/bin/pipewire", "-c", conf}), m.env(), "", m.home.path() + "/" + name + ".log");
    }

    t::Network near, far;
    Computer sender, receiver;
    std::optional<t::Host> front, back;
};

// ---- the analysis ----

// Samples of one channel between frames, by a Blackman-windowed sinc 32 frames wide.
double between(const std::vector<float>& s, unsigned channel, double at) {
    constexpr int half = 16;
    const long base = long(std::floor(at));
    const double frac = at - double(base);
    const long frames = long(s.size() / 2);
    double sum = 0;
    for (int k = -half + 1; k <= half; ++k) {
        const long i = base + k;
        if (i < 0 || i >= frames) continue;
        const double x = double(k) - frac;
        const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * x / half) + 0.08 * std::cos(2 * std::numbers::pi * x / half);
        sum += s[2 * std::size_t(i) + channel] * sinc * w;
    }
    return sum;
}

// The offset (received frame − source frame) at each received frame, from cross-correlating 2400
// frames of the two around every 1200th frame; the lag placed between frames by a parabola.
std::vector<double> align(const std::vector<float>& source, const std::vector<float>& received, long first_guess,
                          std::size_t from, std::size_t to) {
    constexpr long window = 2400, hop = 1200;
    const long n_src = long(source.size() / 2);
    std::vector<float> src(static_cast<std::size_t>(n_src)), rec(received.size() / 2);
    for (long i = 0; i < n_src; ++i) src[std::size_t(i)] = source[2 * std::size_t(i)] + source[2 * std::size_t(i) + 1];
    for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = received[2 * i] + received[2 * i + 1];
    std::vector<std::pair<double, double>> points;  // (received centre, offset)
    double offset = double(first_guess);
    auto best_in = [&](long c, long lo, long hi, double& quality) {
        double best = -1e300;
        long at = lo;
        std::vector<double> score(std::size_t(hi - lo + 1), 0.0);
        double er = 0;
        for (long k = 0; k < window; ++k) er += double(rec[std::size_t(c - window / 2 + k)]) * rec[std::size_t(c - window / 2 + k)];
        for (long lag = lo; lag <= hi; ++lag) {
            const long s0 = c - window / 2 - lag;
            if (s0 < 0 || s0 + window > n_src) continue;
            float dot = 0, es = 0;
            const float* a = &rec[std::size_t(c - window / 2)];
            const float* b = &src[std::size_t(s0)];
            for (long k = 0; k < window; ++k) {
                dot += a[k] * b[k];
                es += b[k] * b[k];
            }
            const double v = es > 0 && er > 0 ? double(dot) / std::sqrt(double(es) * er) : 0;
            score[std::size_t(lag - lo)] = v;
            if (v > best) {
                best = v;
                at = lag;
            }
        }
        quality = best;
        double frac = 0;
        if (at > lo && at < hi) {
            const double ym = score[std::size_t(at - 1 - lo)], y0 = score[std::size_t(at - lo)], yp = score[std::size_t(at + 1 - lo)];
            const double d = ym - 2 * y0 + yp;
            if (d < 0) frac = 0.5 * (ym - yp) / d;
        }
        return double(at) + frac;
    };
    for (long c = long(from) + window / 2; c + window / 2 < long(std::min(to, rec.size())); c += hop) {
        double q = 0;
        const long guess = long(std::lround(offset));
        double lag = best_in(c, guess - 400, guess + 400, q);
        if (q < 0.8) {
            double q2 = 0;
            const double wide = best_in(c, guess - 4800, guess + 4800, q2);
            if (q2 > q) {
                lag = wide;
                q = q2;
            }
        }
        if (q < 0.5) continue;  // a stretch that does not match anything: the neighbours' offset
        offset = lag;
        points.emplace_back(double(c), lag);
    }
    std::vector<double> out(rec.size(), points.empty() ? double(first_guess) : points.front().second);
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const auto [c0, o0] = points[i];
        const auto [c1, o1] = points[i + 1];
        for (long f = long(c0); f < long(c1); ++f) out[std::size_t(f)] = o0 + (o1 - o0) * (double(f) - c0) / (c1 - c0);
    }
    if (!points.empty())
        for (std::size_t f = std::size_t(points.back().first); f < out.size(); ++f) out[f] = points.back().second;
    return out;
}

// offset + a·cos(ωn) + b·sin(ωn) fitted by Gauss–Newton on frequency to one channel over
// [from, to), leaving out frames where `masked`; written over [write_from, write_to) of `out`.
bool fit_tone(const std::vector<float>& s, unsigned channel, long from, long to, const std::vector<char>& masked,
              long write_from, long write_to, std::vector<float>& out) {
    double w = 2 * std::numbers::pi * 997.0 / rate;
    const double centre = 0.5 * double(from + to);
    double p[4] = {0, 0, 0, 0};  // a, b, offset, dω
    long used = 0;
    for (int iteration = 0; iteration < 6; ++iteration) {
        double m[4][5] = {};
        used = 0;
        for (long f = from; f < to; ++f) {
            if (masked[std::size_t(f)]) continue;
            ++used;
            const double n = double(f) - centre, c = std::cos(w * n), sn = std::sin(w * n);
            const double j[4] = {c, sn, 1, iteration == 0 ? 0 : n * (-p[0] * sn + p[1] * c)};
            const double model = iteration == 0 ? 0 : p[0] * c + p[1] * sn + p[2];
            const double r = double(s[2 * std::size_t(f) + channel]) - model;
            for (int a = 0; a < 4; ++a) {
                for (int b = 0; b < 4; ++b) m[a][b] += j[a] * j[b];
                m[a][4] += j[a] * r;
            }
        }
        if (used < 240) return false;
        const int size = iteration == 0 ? 3 : 4;
        // Gaussian elimination with partial pivoting.
        for (int a = 0; a < size; ++a) {
            int pivot = a;
            for (int b = a + 1; b < size; ++b)
                if (std::fabs(m[b][a]) > std::fabs(m[pivot][a])) pivot = b;
            std::swap(m[a], m[pivot]);
            if (std::fabs(m[a][a]) < 1e-12) return false;
            for (int b = a + 1; b < size; ++b) {
                const double k = m[b][a] / m[a][a];
                for (int col = a; col < 5; ++col) m[b][col] -= k * m[a][col];
            }
        }
        double x[4] = {0, 0, 0, 0};
        for (int a = size - 1; a >= 0; --a) {
            double v = m[a][4];
            for (int b = a + 1; b < size; ++b) v -= m[a][b] * x[b];
            x[a] = v / m[a][a];
        }
        if (iteration == 0) {
            p[0] = x[0], p[1] = x[1], p[2] = x[2];
        } else {
            p[0] += x[0], p[1] += x[1], p[2] += x[2];
            w += x[3];
        }
    }
    for (long f = write_from; f < write_to; ++f) {
        const double n = double(f) - centre;
        out[2 * std::size_t(f) + channel] = float(p[0] * std::cos(w * n) + p[1] * std::sin(w * n) + p[2]);
    }
    return true;
}

// The tone's clean sound at every frame of [from, to): fitted on 3 × 960 frames around each 960,
// the masked frames left out.
std::vector<float> tone_reference(const std::vector<float>& r, std::size_t from, std::size_t to, const std::vector<char>& masked) {
    std::vector<float> ref(r.size(), 0.0f);
    constexpr long chunk = 960;
    const long n = long(r.size() / 2);
    for (long c = long(from); c < long(to); c += chunk) {
        const long lo = std::max(0L, c - chunk), hi = std::min(n, c + 2 * chunk);
        for (unsigned ch = 0; ch < 2; ++ch)
            if (!fit_tone(r, ch, lo, hi, masked, c, std::min(c + chunk, long(to)), ref))
                fit_tone(r, ch, std::max(0L, c - 4 * chunk), std::min(n, c + 5 * chunk), masked, c, std::min(c + chunk, long(to)), ref);
    }
    return ref;
}

struct Figures {
    double silent_share = 0;
    double step = 0, clean_step = 0;
    double worst_at = 0;  // seconds into the part measured
    double snr_db = 0, median_db = 0, floor_db = 0, worst_db = 0;  // pooled; each stretch's median
    double latency_ms = 0;
    double found = 0;  // how far the difference stood out where the lost blocks were placed, dB
    std::size_t holes = 0, stretches = 0;
    long lost = 0, datagrams = 0, runs = 0;
    double frames_per_datagram = 0;
    bool ok = false;
    std::string note;
};

Figures analyse(const Run& run, Kind kind) {
    Figures fig;
    fig.lost = run.lost;
    fig.runs = run.runs;
    fig.datagrams = run.datagrams;
    fig.frames_per_datagram = run.frames_per_datagram;
    fig.note = run.note;
    const auto& r = run.received;
    const auto& x = run.source;
    const std::size_t onset_x = t::onset(x, 2, 0.02f), onset_r = t::onset(r, 2, 0.02f), onset_s = t::onset(run.sent, 2, 0.02f);
    if (onset_r == std::string::npos || onset_s == std::string::npos) {
        fig.note += " no sound";
        return fig;
    }
    fig.latency_ms = 1000 * ((run.received_start + double(onset_r) / rate) - (run.sent_start + double(onset_s) / rate));
    const std::size_t length = x.size() / 2 - onset_x;
    const std::size_t from = onset_r + rate / 2, to = std::min(r.size() / 2, onset_r + length - rate / 2);
    if (to <= from + rate) {
        fig.note += " too short";
        return fig;
    }
    const std::size_t frames = to - from;

    // Hard silence, and the steps.
    std::size_t run_length = 0, silent = 0;
    for (std::size_t f = from; f <= to; ++f) {
        if (f < to && std::fabs(r[2 * f]) < 1e-6f && std::fabs(r[2 * f + 1]) < 1e-6f) {
            ++run_length;
            continue;
        }
        if (run_length >= 8) silent += run_length;
        run_length = 0;
    }
    fig.silent_share = double(silent) / double(frames);
    for (std::size_t f = from + 1; f < to; ++f)
        for (unsigned ch = 0; ch < 2; ++ch) fig.step = std::max(fig.step, double(std::fabs(r[2 * f + ch] - r[2 * (f - 1) + ch])));
    for (std::size_t f = 1; f < x.size() / 2; ++f)
        for (unsigned ch = 0; ch < 2; ++ch) fig.clean_step = std::max(fig.clean_step, double(std::fabs(x[2 * f + ch] - x[2 * (f - 1) + ch])));

    // The clean sound at each received frame: a first one, to see where the holes are.
    std::vector<float> ref(r.size(), 0.0f);
    std::vector<double> offset;
    std::vector<char> masked(r.size() / 2, 0);
    auto music_reference = [&] {
        for (std::size_t f = from; f < to; ++f)
            for (unsigned ch = 0; ch < 2; ++ch) ref[2 * f + ch] = float(between(x, ch, double(f) - offset[f]));
    };
    if (kind == Kind::music) {
        offset = align(x, r, long(onset_r) - long(onset_x), from, to);
        music_reference();
    } else {
        // Frames far from a sine, at first: silences and what the fit leaves standing out.
        for (std::size_t f = from; f < to; ++f) masked[f] = std::fabs(r[2 * f]) < 1e-6f;
        ref = tone_reference(r, from, to, masked);
        std::vector<double> res(frames);
        for (std::size_t f = from; f < to; ++f) res[f - from] = std::fabs(r[2 * f] - ref[2 * f]);
        auto sorted = res;
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        const double median = sorted[sorted.size() / 2];
        for (std::size_t f = from; f < to; ++f)
            if (res[f - from] > 20 * median + 1e-7) masked[f] = 1;
        // Widened, so that a fit does not lean on a hole's edges.
        auto wide = masked;
        for (std::size_t f = from; f < to; ++f)
            if (masked[f])
                for (std::size_t g = f > 64 ? f - 64 : 0; g < std::min(to, f + 64); ++g) wide[g] = 1;
        ref = tone_reference(r, from, to, wide);
    }

    // Frames that differ from the clean sound: 64-frame energies of the difference against those of
    // the sound, above 20 times their median.
    std::vector<double> ratio(frames, 0.0);
    {
        double de = 0, ce = 0;
        std::vector<double> d(frames), c(frames);
        for (std::size_t f = from; f < to; ++f) {
            double dd = 0, cc = 0;
            for (unsigned ch = 0; ch < 2; ++ch) {
                const double diff = double(r[2 * f + ch]) - ref[2 * f + ch];
                dd += diff * diff;
                cc += double(ref[2 * f + ch]) * ref[2 * f + ch];
            }
            d[f - from] = dd;
            c[f - from] = cc;
        }
        for (std::size_t i = 0; i < frames; ++i) {
            de += d[i];
            ce += c[i];
            if (i >= 64) {
                de -= d[i - 64];
                ce -= c[i - 64];
            }
            ratio[i >= 32 ? i - 32 : 0] = de / std::max(ce, 1e-12);
        }
    }
    // How far each frame's difference stands above the typical one, in dB, clipped to 0..20 so that
    // a silence the jitter left does not outweigh the many small marks of good fills.
    auto sorted = ratio;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double typical = std::max(sorted[sorted.size() / 2], 1e-12);
    std::vector<double> excess(frames + 1, 0.0);  // prefix sums
    for (std::size_t i = 0; i < frames; ++i)
        excess[i + 1] = excess[i] + std::clamp(10 * std::log10(std::max(ratio[i], 1e-30) / typical), 0.0, 20.0);
    auto count = [&](double a, double b) {  // summed over received [a, b)
        const long lo = std::clamp(long(std::lround(a)) - long(from), 0L, long(frames));
        const long hi = std::clamp(long(std::lround(b)) - long(from), 0L, long(frames));
        return hi > lo ? excess[std::size_t(hi)] - excess[std::size_t(lo)] : 0.0;
    };

    // Where the lost blocks played: the pattern of the gaps slid along the received audio, first as a
    // whole, then following the drift of the rate control gap by gap.
    std::vector<Gap> gaps = run.gaps;
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.at < b.at; });
    if (gaps.empty()) {
        // Nothing lost: the worst 64 frames against the clean sound, and where they are.
        fig.snr_db = INFINITY;
        fig.worst_db = 1e9;
        for (std::size_t f = from; f + 64 <= to; f += 64) {
            double fc = 0, fd = 0;
            for (std::size_t g = f; g < f + 64; ++g)
                for (unsigned ch = 0; ch < 2; ++ch) {
                    const double c = ref[2 * g + ch], d = double(r[2 * g + ch]) - c;
                    fc += c * c;
                    fd += d * d;
                }
            const double db = 10 * std::log10(fc / std::max(fd, 1e-30));
            if (db < fig.worst_db) {
                fig.worst_db = db;
                fig.worst_at = double(f - from) / rate;
            }
        }
        fig.ok = true;
        return fig;
    }
    auto score = [&](double shift, std::size_t lo, std::size_t hi) {
        double s = 0;
        for (std::size_t i = lo; i < hi; ++i) s += count(gaps[i].at + shift, gaps[i].at + shift + gaps[i].frames);
        return s;
    };
    // Shifts that put the first gap anywhere from before the measured part to its end.
    double best_shift = 0, best = -1;
    for (double shift = double(from) - gaps.back().at; shift <= double(to) - gaps.front().at; shift += 16) {
        const double s = score(shift, 0, gaps.size());
        if (s > best) {
            best = s;
            best_shift = shift;
        }
    }
    for (double shift = best_shift - 16; shift <= best_shift + 16; shift += 1) {
        const double s = score(shift, 0, gaps.size());
        if (s > best) {
            best = s;
            best_shift = shift;
        }
    }
    std::vector<double> place(gaps.size());
    double shift = best_shift;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        // Gaps within a second of this one, the shift within ±240 frames of the last.
        std::size_t lo = i, hi = i + 1;
        while (lo > 0 && gaps[i].at - gaps[lo - 1].at < rate) --lo;
        while (hi < gaps.size() && gaps[hi].at - gaps[i].at < rate) ++hi;
        double top = -1, first = shift, last = shift;
        for (double s = shift - 240; s <= shift + 240; s += 4) {
            const double v = score(s, lo, hi);
            if (v > top) {
                top = v;
                first = last = s;
            } else if (v == top && s == last + 4) {
                last = s;
            }
        }
        if (top > 0) shift = 0.5 * (first + last);
        place[i] = gaps[i].at + shift;
    }

    // The stretches: the frames of the lost blocks, joined where they meet.
    std::vector<std::pair<long, long>> stretches;
    double placed = 0, placed_excess = 0;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const long a = long(std::lround(place[i])), b = long(std::lround(place[i] + gaps[i].frames));
        if (a < long(from) || b > long(to)) continue;
        ++fig.holes;
        placed += gaps[i].frames;
        placed_excess += count(place[i], place[i] + gaps[i].frames);
        if (!stretches.empty() && a <= stretches.back().second)
            stretches.back().second = std::max(stretches.back().second, b);
        else
            stretches.emplace_back(a, b);
    }
    fig.stretches = stretches.size();
    fig.found = placed > 0 ? placed_excess / placed : 0;
    if (kind == Kind::tone) {
        // Fitted again, on the audio around the stretches only.
        std::fill(masked.begin(), masked.end(), 0);
        for (auto [a, b] : stretches)
            for (long f = a; f < b; ++f) masked[std::size_t(f)] = 1;
        for (std::size_t f = from; f < to; ++f)
            if (std::fabs(r[2 * f]) < 1e-6f) masked[f] = 1;
        ref = tone_reference(r, from, to, masked);
    }
    static int dumped = 0;
    if (const char* d = std::getenv("LOSSY_LINKS_DUMP")) {
        const std::string dump = std::string(d) + "." + std::to_string(dumped++);
        // What was measured, for a look by hand: received and clean sound, float stereo; the stretches.
        std::ofstream(dump + ".received.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(r.data()), std::streamsize(r.size() * sizeof(float)));
        std::ofstream(dump + ".clean.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(ref.data()), std::streamsize(ref.size() * sizeof(float)));
        std::ofstream list(dump + ".stretches");
        list << "measured " << from << " " << to << "\n";
        for (auto [a, b] : stretches) list << a << " " << b << "\n";
    }
    std::vector<char> in_stretch(r.size() / 2, 0);
    double clean = 0, diff = 0;
    std::vector<double> each;
    for (auto [a, b] : stretches) {
        double sc = 0, sd = 0;
        for (long f = a; f < b; ++f) {
            in_stretch[std::size_t(f)] = 1;
            for (unsigned ch = 0; ch < 2; ++ch) {
                const double c = ref[2 * std::size_t(f) + ch], d = double(r[2 * std::size_t(f) + ch]) - c;
                sc += c * c;
                sd += d * d;
            }
        }
        clean += sc;
        diff += sd;
        each.push_back(10 * std::log10(sc / std::max(sd, 1e-30)));
    }
    fig.snr_db = 10 * std::log10(clean / std::max(diff, 1e-30));
    if (!each.empty()) {
        std::nth_element(each.begin(), each.begin() + long(each.size() / 2), each.end());
        fig.median_db = each[each.size() / 2];
    }
    // The same outside the stretches, the median of 64-frame blocks: how near the clean sound is to
    // what played where nothing was lost.
    std::vector<double> blocks;
    for (std::size_t f = from; f + 64 <= to; f += 64) {
        double fc = 0, fd = 0;
        bool clear = true;
        for (std::size_t g = f; g < f + 64 && clear; ++g) {
            clear = !in_stretch[g];
            for (unsigned ch = 0; ch < 2; ++ch) {
                const double c = ref[2 * g + ch], d = double(r[2 * g + ch]) - c;
                fc += c * c;
                fd += d * d;
            }
        }
        if (clear) blocks.push_back(10 * std::log10(fc / std::max(fd, 1e-30)));
    }
    if (!blocks.empty()) {
        fig.worst_db = *std::min_element(blocks.begin(), blocks.end());
        std::nth_element(blocks.begin(), blocks.begin() + long(blocks.size() / 2), blocks.end());
        fig.floor_db = blocks[blocks.size() / 2];
    }
    fig.ok = true;
    return fig;
}

// ---- the table ----

__attribute__((format(printf, 1, 2))) std::string format(const char* f, ...) {
    char buffer[256];
    va_list v;
    va_start(v, f);
    std::vsnprintf(buffer, sizeof buffer, f, v);
    va_end(v);
    return buffer;
}

std::string row(const std::string& system, const Case& c, Kind kind, const Figures& f) {
    if (!f.ok) return "| " + c.name + " | " + kind_label(kind) + " | " + system + " | failed:" + f.note + " | | | | |";
    return "| " + c.name + " | " + kind_label(kind) + " | " + system + " | " +
           format("%ld / %ld (%.1f %%)", f.lost, f.datagrams, f.datagrams ? 100.0 * double(f.lost) / double(f.datagrams) : 0.0) +
           " | " + format("%.2f %%", 100 * f.silent_share) + " | " + format("%.3f (%.3f)", f.step, f.clean_step) + " | " +
           (std::isinf(f.snr_db) ? std::string("—") : format("%.1f dB (%.1f dB)", f.snr_db, f.median_db)) + " | " + format("%.0f ms", f.latency_ms) +
           " |";
}

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: lossy_links [--quillotone PATH] [--before PATH] [--seconds S] [--systems LIST] [--cases LIST]\n"
                 "                   [--signals LIST] [--rtp-latencies LIST] [--delay MS] [--seed N]\n"
                 "  --quillotone PATH    the executable measured (default: the one built beside this program)\n"
                 "  --before PATH        an executable built without concealment, measured beside it (none: skipped)\n"
                 "  --seconds S          seconds of signal a case (default 12)\n"
                 "  --systems LIST       of now,before,rtp (default all that can run)\n"
                 "  --cases LIST         of r1j10,r5j10,b5j10,r1j0,r1j20 (random or bursty loss %%, jitter ms; default all)\n"
                 "  --signals LIST       of tone,music (default both)\n"
                 "  --rtp-latencies LIST sess.latency.msec values tried, smallest first, for the RTP modules'\n"
                 "                       smallest gap-free setting at each jitter (default 10,15,20,30,40,60,80,120)\n"
                 "  --rtp-latency MS     skip that search and use this setting\n"
                 "  --delay MS           the relay's delay each way, jitter around it (default 25)\n"
                 "  --seed N             the relay's seed (default 1; each case adds its index)\n");
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(part);
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& v) { return std::find(list.begin(), list.end(), v) != list.end(); }

}  // namespace

int main(int argc, char** argv) {
    std::string now = QUILLOTONE_EXE, before;
    double length = 12;
    std::vector<std::string> systems = {"now", "before", "rtp"}, cases = {"r1j10", "r5j10", "b5j10", "r1j0", "r1j20"},
                             signals = {"tone", "music"}, latencies = {"10", "15", "20", "30", "40", "60", "80", "120"};
    int delay_ms = 25, fixed_latency = 0;
    std::uint64_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--quillotone") now = value();
        else if (a == "--before") before = value();
        else if (a == "--seconds") length = std::stod(value());
        else if (a == "--systems") systems = split(value());
        else if (a == "--cases") cases = split(value());
        else if (a == "--signals") signals = split(value());
        else if (a == "--rtp-latencies") latencies = split(value());
        else if (a == "--rtp-latency") fixed_latency = std::stoi(value());
        else if (a == "--delay") delay_ms = std::stoi(value());
        else if (a == "--seed") seed = std::stoull(value());
        else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (before.empty()) std::erase(systems, "before");
    if (::geteuid() != 0) fail("run as root (network namespaces)");

    const std::vector<Case> all = {{"1 % random, ±10 ms", 0.01, 1, 10},
                                   {"5 % random, ±10 ms", 0.05, 1, 10},
                                   {"5 % in runs of 3, ±10 ms", 0.05, 3, 10},
                                   {"1 % random, no jitter", 0.01, 1, 0},
                                   {"1 % random, ±20 ms", 0.01, 1, 20}};
    const std::vector<std::string> names = {"r1j10", "r5j10", "b5j10", "r1j0", "r1j20"};

    const auto started = Clock::now();
    Bench bench;
    std::vector<std::string> rows;
    std::map<int, int> rtp_latency;  // jitter → the smallest gap-free sess.latency.msec
    auto rtp_setting = [&](int jitter) {
        if (fixed_latency) return fixed_latency;
        if (auto it = rtp_latency.find(jitter); it != rtp_latency.end()) return it->second;
        const Case clean{"", 0, 1, jitter};
        for (const auto& l : latencies) {
            const int ms = std::stoi(l);
            const Run run = bench.pipewire_rtp(clean, Kind::tone, 6, seed, delay_ms, ms);
            const Figures f = analyse(run, Kind::tone);
            // Gap-free: no silence, and no frame away from the tone.
            std::fprintf(stderr, "RTP modules at ±%d ms, sess.latency.msec %d, no loss: silent %.3f %%, worst 64 frames %.1f dB "
                         "against the tone (at %.2f s), latency %.0f ms\n", jitter, ms, 100 * f.silent_share, f.worst_db, f.worst_at, f.latency_ms);
            if (f.ok && f.silent_share == 0 && f.worst_db > 20) return rtp_latency[jitter] = ms;
        }
        return rtp_latency[jitter] = std::stoi(latencies.back());
    };
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (!has(cases, names[k])) continue;
        const Case& c = all[k];
        for (const auto& signal : signals) {
            const Kind kind = signal == "tone" ? Kind::tone : Kind::music;
            auto report = [&](const std::string& system, const Run& run) {
                const Figures f = analyse(run, kind);
                std::fprintf(stderr,
                             "%s, %s, %s: %ld of %ld datagrams lost (%.0f frames each) in %ld runs, %zu holes measured in %zu "
                             "stretches (their difference %.1f dB above the typical), clean elsewhere %.1f dB%s\n",
                             c.name.c_str(), signal.c_str(), system.c_str(), f.lost, f.datagrams, f.frames_per_datagram, f.runs,
                             f.holes, f.stretches, f.found, f.floor_db, f.note.c_str());
                rows.push_back(row(system, c, kind, f));
                std::fprintf(stderr, "%s\n", rows.back().c_str());
            };
            const std::uint64_t s = seed + k;
            if (has(systems, "now")) report("Quillotone", bench.quillotone(now, c, kind, length, s, delay_ms));
            if (has(systems, "before")) report("Quillotone without concealment", bench.quillotone(before, c, kind, length, s, delay_ms));
            if (has(systems, "rtp")) {
                const int l = rtp_setting(c.jitter_ms);
                report(format("PipeWire RTP, %d ms", l), bench.pipewire_rtp(c, kind, length, s, delay_ms, l));
            }
        }
    }
    std::printf("Relay: %d ms each way, jitter evenly around it, order kept; %.0f s of signal a case; seed %llu.\n",
                delay_ms, length, static_cast<unsigned long long>(seed));
    std::printf("\n| link | signal | system | datagrams lost | hard silence | largest step (source's) | SNR around the lost blocks, all (median stretch) | latency |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows) std::printf("%s\n", r.c_str());
    std::printf("\n%.0f s\n", seconds_since(started, Clock::now()));
    return 0;
}
