// lossy_links: how lost blocks sound end to end, through the user-space relay that loses, delays and
// jitters datagrams (both ways). Two simulated computers on PipeWire, each on a network of its own,
// joined only by the relay's host; the real executable on both sides (the one built now, and one
// built without concealment when given), and PipeWire's RTP modules through the same relay. Each
// case plays a tone or the music-like signal on the sender, records the receiver's speakers'
// monitor and the sender's own monitor, and measures the holes that the lost datagrams left
// (sim::measure_loss, in tests/support/sim/loss.hpp, with a test of its own):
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
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "netns.hpp"
#include "process.hpp"
#include "relay.hpp"
#include "signal.hpp"
#include "sim/loss.hpp"
#include "sim/signal.hpp"
#include "sound_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = quillotone::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned rate = 48000;
constexpr double tone_hz = 997;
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
    Computer(t::Network& net, const std::string& ip, const std::string& tag, t::ServerKind kind)
        : host(net.add_host(ip)), sound(kind, {{"speakers", "Speakers " + tag}}) {}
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
    double jitter_ms;
    double delay_ms = -1;  // each way; below 0: --delay's
};

// Seconds of CPU a process has used so far (user and system, /proc/PID/stat), 0 when gone.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The receiver's own count, from the last statistics line of its log ("since start: ... lost X %,
// ... concealed N ms, recovered N ms"; a program without repair has no "recovered").
struct ReceiverCount {
    bool found = false;
    double lost_percent = 0, concealed_ms = 0, recovered_ms = 0;
};
ReceiverCount receiver_count(const std::string& log) {
    ReceiverCount c;
    const std::regex since(R"(since start: packets \d+, lost ([0-9.]+) %, late \d+, concealed (\d+) ms(, recovered (\d+) ms)?)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), since); it != std::sregex_iterator(); ++it) {
        c.found = true;
        c.lost_percent = std::stod((*it)[1]);
        c.concealed_ms = std::stod((*it)[2]);
        c.recovered_ms = (*it)[4].matched ? std::stod((*it)[4]) : 0;
    }
    return c;
}

struct Run {
    std::vector<float> source, received, sent;  // interleaved stereo
    double received_start = 0, sent_start = 0;  // the recordings' first frames, on one clock
    std::vector<quillotone::sim::LostBlock> gaps;  // the datagrams that the relay dropped
    long datagrams = 0, lost = 0, runs = 0;  // runs: of consecutive lost datagrams
    double frames_per_datagram = 0;
    // Quillotone only: the receiver's count; datagrams and bytes each way at the relay, the audio's
    // and the repairs' (forward, not audio, 72 bytes or more) among them; CPU seconds of each side
    // while the signal played, and how long that was.
    ReceiverCount count;
    t::Relay::Traffic forward, back, audio, repairs;
    double sender_cpu = 0, receiver_cpu = 0, cpu_seconds = 0;
    bool ok = false;
    std::string note;
};

std::vector<float> make_signal(Kind k, double seconds) {
    const std::size_t frames = std::size_t(seconds * rate);
    if (k == Kind::tone) return t::sine(tone_hz, 0.5, rate, frames, 2);
    std::vector<float> out(2 * frames);
    quillotone::sim::SignalSource(quillotone::sim::Signal::music(0.5f), rate, 7).generate(out);
    return out;
}

// Quillotone's audio datagrams: 44 bytes more than their frames (8 bytes each), the stream's
// counter little-endian after its 16-byte id.
void quillotone_gaps(const std::vector<t::Passage>& passages, Run& run) {
    for (const auto& p : passages) {
        if (p.size >= 72 && (p.size - 44) % 8 != 0) {
            ++run.repairs.datagrams;
            run.repairs.bytes += p.size;
        }
        if (p.size < 52 || (p.size - 44) % 8 != 0) continue;
        std::uint64_t counter = 0;
        for (int i = 7; i >= 0; --i) counter = counter << 8 | p.head[16 + std::size_t(i)];
        if (p.fate != t::Passage::cut) {
            ++run.audio.datagrams;
            run.audio.bytes += p.size;
        }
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
    explicit Bench(t::ServerKind kind)
        : near("qln"), far("qlf"), sender(near, sender_ip, "S", kind), receiver(far, receiver_ip, "R", kind) {
        if (near.loopback()) fail("needs network namespaces (root)");
        front = near.add_host(front_ip);
        back = far.add_host(back_ip);
        if (kind == t::ServerKind::pipewire) sender.sound.load_sink({"rtp", "RTP"});
        sender.sound.set_default_sink("speakers");
    }

    void impair(t::Relay& relay, const Case& c, double delay_ms) const {
        const auto us = [](double ms) { return std::chrono::microseconds(std::lround(ms * 1000)); };
        const t::Impairment i{.delay = us(c.delay_ms >= 0 ? c.delay_ms : delay_ms),
                              .jitter = us(c.jitter_ms),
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

    Run quillotone(const std::string& exe, const Case& c, Kind kind, double length, std::uint64_t seed, double delay_ms) {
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
        const double tx_cpu = cpu_seconds(tx.pid()), rx_cpu = cpu_seconds(rx.pid());
        const auto played = Clock::now();
        play_and_record(run, "quillotone_capture.monitor", "q");
        run.sender_cpu = cpu_seconds(tx.pid()) - tx_cpu;
        run.receiver_cpu = cpu_seconds(rx.pid()) - rx_cpu;
        run.cpu_seconds = seconds_since(played, Clock::now());
        run.forward = relay.traffic(t::Way::forward);
        run.back = relay.traffic(t::Way::back);
        tx.signal(SIGINT);
        tx.wait(5s);
        rx.signal(SIGTERM);
        rx.wait(5s);
        run.count = receiver_count(receiver.log());
        quillotone_gaps(relay.passages(), run);
        return run;
    }

    // PipeWire's RTP modules: rtp-sink on the sender records the monitor of a null sink "rtp" (the
    // default, where the signal plays) and sends to the relay, rtp-source on the receiver plays into
    // the speakers at `latency_ms`.
    Run pipewire_rtp(const Case& c, Kind kind, double length, std::uint64_t seed, double delay_ms, int latency_ms) {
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

// ---- the analysis: sim::measure_loss ----

struct Figures {
    quillotone::sim::LossFigures loss;
    long lost = 0, datagrams = 0, runs = 0;
    double frames_per_datagram = 0;
    std::string note;
    Run traffic;  // the counts alone, no sound
    double left_audio = -1;  // datagrams whose stretch still sounds concealed (music only: under 20 dB)
};

Figures analyse(const Run& run, Kind kind) {
    Figures fig{.loss = quillotone::sim::measure_loss({.source = run.source,
                                                       .received = run.received,
                                                       .sent = run.sent,
                                                       .received_start = run.received_start,
                                                       .sent_start = run.sent_start,
                                                       .lost = run.gaps,
                                                       .rate = rate,
                                                       .tone = kind == Kind::tone ? tone_hz : 0.0}),
                .lost = run.lost,
                .datagrams = run.datagrams,
                .runs = run.runs,
                .frames_per_datagram = run.frames_per_datagram,
                .note = run.note,
                .traffic = {},
                .left_audio = -1};
    if (!fig.loss.ok) fig.note += " " + fig.loss.problem;
    fig.traffic.count = run.count;
    fig.traffic.forward = run.forward;
    fig.traffic.back = run.back;
    fig.traffic.audio = run.audio;
    fig.traffic.repairs = run.repairs;
    fig.traffic.sender_cpu = run.sender_cpu;
    fig.traffic.receiver_cpu = run.receiver_cpu;
    fig.traffic.cpu_seconds = run.cpu_seconds;
    // A concealed stretch of the music scores about 8 dB, a repaired one near the floor.
    if (fig.loss.ok && kind == Kind::music && run.frames_per_datagram > 0) {
        double frames = 0;
        for (std::size_t i = 0; i < fig.loss.stretches.size(); ++i)
            if (fig.loss.stretch_db[i] < 20) frames += double(fig.loss.stretches[i].second - fig.loss.stretches[i].first);
        fig.left_audio = frames / run.frames_per_datagram;
    }
    static int dumped = 0;
    if (const char* d = std::getenv("LOSSY_LINKS_DUMP"); d && fig.loss.ok && !run.gaps.empty()) {
        const std::string dump = std::string(d) + "." + std::to_string(dumped++);
        // What was measured, for a look by hand: received and clean sound, float stereo; the stretches.
        const auto& clean = fig.loss.clean;
        std::ofstream(dump + ".received.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(run.received.data()), std::streamsize(run.received.size() * sizeof(float)));
        std::ofstream(dump + ".clean.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(clean.data()), std::streamsize(clean.size() * sizeof(float)));
        std::ofstream list(dump + ".stretches");
        list << "measured " << fig.loss.from << " " << fig.loss.to << "\n";
        for (auto [from, to] : fig.loss.stretches) list << from << " " << to << "\n";
    }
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
    const auto& l = f.loss;
    if (!l.ok) return "| " + c.name + " | " + kind_label(kind) + " | " + system + " | failed:" + f.note + " | | | | |";
    return "| " + c.name + " | " + kind_label(kind) + " | " + system + " | " +
           format("%ld / %ld (%.1f %%)", f.lost, f.datagrams, f.datagrams ? 100.0 * double(f.lost) / double(f.datagrams) : 0.0) +
           " | " + format("%.2f %%", 100 * l.silent_share) + " | " + format("%.3f (%.3f)", l.step, l.source_step) + " | " +
           (std::isinf(l.snr_db) ? std::string("—") : format("%.1f dB (%.1f dB)", l.snr_db, l.median_db)) + " | " + format("%.0f ms", l.latency_ms) +
           " |";
}

// Loss repair's table: what was left to concealment (the receiver's count, and from the sound),
// the sound over the lost stretches, the traffic beside the audio, and each side's CPU.
std::string repair_row(const std::string& system, const Case& c, Kind kind, const Figures& f) {
    const auto& l = f.loss;
    const Run& r = f.traffic;
    const double blocks = double(f.datagrams);
    const double per_block_ms = f.frames_per_datagram / 48.0;
    const std::string left =
        r.count.found ? format("%.2f %% (%.0f ms; %.0f ms recovered)",
                               blocks > 0 ? 100 * r.count.concealed_ms / per_block_ms / blocks : 0.0, r.count.concealed_ms,
                               r.count.recovered_ms)
                      : std::string("—");
    const std::string heard = f.left_audio >= 0 ? format("%.2f %%", blocks > 0 ? 100 * f.left_audio / blocks : 0.0) : "—";
    const double audio_bytes = double(r.audio.bytes);
    const std::string extra = format("%.2f %% (%llu)", audio_bytes > 0 ? 100 * double(r.repairs.bytes) / audio_bytes : 0.0,
                                     static_cast<unsigned long long>(r.repairs.datagrams));
    const std::string cpu = r.cpu_seconds > 0 ? format("%.2f %% / %.2f %%", 100 * r.sender_cpu / r.cpu_seconds,
                                                       100 * r.receiver_cpu / r.cpu_seconds)
                                              : std::string("—");
    return "| " + c.name + " | " + kind_label(kind) + " | " + system + " | " +
           format("%.1f %%", blocks > 0 ? 100.0 * double(f.lost) / blocks : 0.0) + " | " + left + " | " + heard + " | " +
           (l.ok ? (std::isinf(l.snr_db) ? std::string("—") : format("%.1f dB (%.1f dB)", l.snr_db, l.median_db)) : "failed") +
           " | " + format("%.2f %%", 100 * l.silent_share) + " | " + format("%.0f ms", l.latency_ms) + " | " + extra + " | " +
           format("%llu", static_cast<unsigned long long>(r.back.datagrams)) + " | " + cpu + " |";
}

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: lossy_links [--quillotone PATH] [--before PATH] [--baseline PATH] [--seconds S] [--systems LIST]\n"
                 "                   [--cases LIST] [--signals LIST] [--rtp-latencies LIST] [--delay MS] [--seed N]\n"
                 "                   [--server pipewire|pulseaudio]\n"
                 "  --quillotone PATH    the executable measured (default: the one built beside this program)\n"
                 "  --before PATH        an executable built without concealment, measured beside it (none: skipped)\n"
                 "  --baseline PATH      an executable built without loss repair, measured beside it (none: skipped)\n"
                 "  --server KIND        both computers' sound server: pipewire (default) or pulseaudio (no RTP)\n"
                 "  --seconds S          seconds of signal a case (default 12)\n"
                 "  --systems LIST       of now,before,baseline,rtp (default all that can run)\n"
                 "  --cases LIST         of r1j10,r5j10,b5j10,r1j0,r1j20 (random or bursty loss %%, jitter ms, at --delay),\n"
                 "                       r5d0.5j0,r5d1.5j0,r5d1.5j2,b5d0.5j0,b5d1.5j2 (and at that delay; default the first five)\n"
                 "  --signals LIST       of tone,music (default both)\n"
                 "  --rtp-latencies LIST sess.latency.msec values tried, smallest first, for the RTP modules'\n"
                 "                       smallest gap-free setting at each jitter (default 10,15,20,30,40,60,80,120)\n"
                 "  --rtp-latency MS     skip that search and use this setting\n"
                 "  --delay MS           the relay's delay each way, jitter around it (default 25; fractions too)\n"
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
    std::string now = QUILLOTONE_EXE, before, baseline;
    t::ServerKind server = t::ServerKind::pipewire;
    double length = 12;
    std::vector<std::string> systems = {"now", "before", "baseline", "rtp"}, cases = {"r1j10", "r5j10", "b5j10", "r1j0", "r1j20"},
                             signals = {"tone", "music"}, latencies = {"10", "15", "20", "30", "40", "60", "80", "120"};
    double delay_ms = 25;
    int fixed_latency = 0;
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
        else if (a == "--baseline") baseline = value();
        else if (a == "--server") {
            const std::string k = value();
            if (k != "pipewire" && k != "pulseaudio") {
                usage(stderr);
                return 2;
            }
            server = k == "pipewire" ? t::ServerKind::pipewire : t::ServerKind::pulseaudio;
        }
        else if (a == "--seconds") length = std::stod(value());
        else if (a == "--systems") systems = split(value());
        else if (a == "--cases") cases = split(value());
        else if (a == "--signals") signals = split(value());
        else if (a == "--rtp-latencies") latencies = split(value());
        else if (a == "--rtp-latency") fixed_latency = std::stoi(value());
        else if (a == "--delay") delay_ms = std::stod(value());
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
    if (baseline.empty()) std::erase(systems, "baseline");
    if (server != t::ServerKind::pipewire) std::erase(systems, "rtp");
    if (::geteuid() != 0) fail("run as root (network namespaces)");

    const std::vector<Case> all = {{"1 % random, ±10 ms", 0.01, 1, 10},
                                   {"5 % random, ±10 ms", 0.05, 1, 10},
                                   {"5 % in runs of 3, ±10 ms", 0.05, 3, 10},
                                   {"1 % random, no jitter", 0.01, 1, 0},
                                   {"1 % random, ±20 ms", 0.01, 1, 20},
                                   // Loss both ways at a local network's delay.
                                   {"5 % random, 0.5 ms, no jitter", 0.05, 1, 0, 0.5},
                                   {"5 % random, 1.5 ms, no jitter", 0.05, 1, 0, 1.5},
                                   {"5 % random, 1.5 ms ±2 ms", 0.05, 1, 2, 1.5},
                                   {"5 % in runs of 3, 0.5 ms, no jitter", 0.05, 3, 0, 0.5},
                                   {"5 % in runs of 3, 1.5 ms ±2 ms", 0.05, 3, 2, 1.5}};
    const std::vector<std::string> names = {"r1j10",    "r5j10",    "b5j10",    "r1j0",     "r1j20",
                                            "r5d0.5j0", "r5d1.5j0", "r5d1.5j2", "b5d0.5j0", "b5d1.5j2"};

    const auto started = Clock::now();
    Bench bench(server);
    std::vector<std::string> rows, repair_rows;
    std::map<int, int> rtp_latency;  // jitter → the smallest gap-free sess.latency.msec
    auto rtp_setting = [&](double jitter_ms) {
        const int jitter = int(std::lround(jitter_ms));
        if (fixed_latency) return fixed_latency;
        if (auto it = rtp_latency.find(jitter); it != rtp_latency.end()) return it->second;
        const Case clean{"", 0, 1, double(jitter)};
        for (const auto& l : latencies) {
            const int ms = std::stoi(l);
            const Run run = bench.pipewire_rtp(clean, Kind::tone, 6, seed, delay_ms, ms);
            const Figures f = analyse(run, Kind::tone);
            // Gap-free: no silence, and no frame away from the tone.
            std::fprintf(stderr, "RTP modules at ±%d ms, sess.latency.msec %d, no loss: silent %.3f %%, worst 64 frames %.1f dB "
                         "against the tone (at %.2f s), latency %.0f ms\n", jitter, ms, 100 * f.loss.silent_share, f.loss.worst_db,
                         f.loss.worst_at, f.loss.latency_ms);
            if (f.loss.ok && f.loss.silent_share == 0 && f.loss.worst_db > 20) return rtp_latency[jitter] = ms;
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
                             f.loss.holes, f.loss.stretches.size(), f.loss.found, f.loss.floor_db, f.note.c_str());
                rows.push_back(row(system, c, kind, f));
                std::fprintf(stderr, "%s\n", rows.back().c_str());
                if (system.rfind("Quillotone", 0) == 0) {
                    repair_rows.push_back(repair_row(system, c, kind, f));
                    std::fprintf(stderr, "%s\n", repair_rows.back().c_str());
                }
            };
            const std::uint64_t s = seed + k;
            if (has(systems, "now")) report("Quillotone", bench.quillotone(now, c, kind, length, s, delay_ms));
            if (has(systems, "before")) report("Quillotone without concealment", bench.quillotone(before, c, kind, length, s, delay_ms));
            if (has(systems, "baseline")) report("Quillotone without repair", bench.quillotone(baseline, c, kind, length, s, delay_ms));
            if (has(systems, "rtp")) {
                const int l = rtp_setting(c.jitter_ms);
                report(format("PipeWire RTP, %d ms", l), bench.pipewire_rtp(c, kind, length, s, delay_ms, l));
            }
        }
    }
    std::printf("Relay: %g ms each way (unless the case says), jitter evenly around it, order kept; %.0f s of signal a case; "
                "seed %llu; %s on both computers.\n",
                delay_ms, length, static_cast<unsigned long long>(seed), t::kind_name(server));
    std::printf("\n| link | signal | system | datagrams lost | hard silence | largest step (source's) | SNR around the lost blocks, all (median stretch) | latency |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows) std::printf("%s\n", r.c_str());
    std::printf("\n| link | signal | system | datagrams lost | left to concealment (receiver's count) | left (from the sound) "
                "| SNR over the lost stretches, all (median) | hard silence | latency | repair bytes beside the audio "
                "(datagrams) | datagrams back | CPU sender / receiver |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : repair_rows) std::printf("%s\n", r.c_str());
    std::printf("\n%.0f s\n", seconds_since(started, Clock::now()));
    return 0;
}
