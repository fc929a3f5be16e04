// several_rooms: one sender playing one capture to several receivers, measured at the speakers. Every
// computer is a network namespace on one bridge with a sound server of its own; the sender runs
// `quillotone send` to all of them in the pairing-key mode. party_probe (tests/support/probe) plays the burst
// signal into the sender's capture sink and records that sink's monitor and every receiver's speakers'
// monitor on one CLOCK_MONOTONIC, so each burst gives each receiver's latency from capture and, by
// difference, every pair's offset. D is read from the sender's log ("Delay 24.4 ms"), each line timed as
// this driver sees it appear (it reads the log every 20 ms), and each burst takes the D in force then.
//
// Cases: wired parties of 2, 3, 4 and 8 (the sender's CPU comes from each); one receiver's PulseAudio under
// libfaketime, its sink 100 ppm fast; a PulseAudio and a PipeWire receiver together; one receiver behind the
// impairment relay (its own network; 2 ms ± 3 ms, 1 % loss both ways, a 20 ms outage every 10 s); a receiver
// that starts at 60 s and one that stops later. Per case the table gives what the goals name; the raw figures
// (per burst: instant, D, each receiver's offset) go to the results folder.
//
// Run as root (network namespaces): build/bench/several_rooms [options]; --help lists them. Not part of the
// test suite; the figures are in docs/performance.md.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "netns.hpp"
#include "process.hpp"
#include "relay.hpp"
#include "sound_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = quillotone::testing;
using namespace std::chrono_literals;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The party's first seconds, while D settles, are shown apart from the steady figures.
constexpr double warmup_s = 20;
constexpr double calm_s = 15;
constexpr double calm_step_ms = 0.3;
const std::string sender_ip = "10.87.0.1", front_ip = "10.87.0.9";
const std::string far_ip = "10.87.1.2", back_ip = "10.87.1.9";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "several_rooms: %s\n", what.c_str());
    std::exit(1);
}

double monotonic_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Seconds of CPU (user and system, all threads) from /proc/PID/stat.
double cpu_seconds(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return nan;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && rest >> field; ++n)
        if (n >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- the computers ----

struct RoomPlan {
    t::ServerKind kind = t::ServerKind::pulseaudio;
    bool fast = false;     // its PulseAudio under libfaketime, 100 ppm fast
    bool relayed = false;  // on a network of its own behind the relay
    double join_s = -1;    // its receiver starts this long after the bursts do
    double leave_s = -1;   // its receiver stops this long after the bursts do
};

struct Case {
    std::string name;
    std::string title;
    std::vector<RoomPlan> rooms;
    double seconds = 90;
};

struct Computer {
    Computer(t::Network& net, const std::string& ip, t::ServerKind kind, bool fast, const std::string& faketime_lib)
        : host(net.add_host(ip)), sound(start_server(kind, fast, faketime_lib)) {
        fs::create_directories(settings());
    }
    static std::unique_ptr<t::SoundServer> start_server(t::ServerKind kind, bool fast, const std::string& lib) {
        // The daemon inherits this process's environment, and only the daemon is to run fast.
        if (fast) {
            setenv("LD_PRELOAD", lib.c_str(), 1);
            setenv("FAKETIME", "+0 x1.0001", 1);
        }
        auto s = std::make_unique<t::SoundServer>(kind, std::vector<t::SinkSpec>{{"speakers", "Speakers"}});
        if (fast) {
            unsetenv("LD_PRELOAD");
            unsetenv("FAKETIME");
        }
        return s;
    }
    fs::path settings() const { return fs::path(home.path()) / ".quillotone"; }
    t::Child::Env env() const {
        auto e = sound->client_env();
        e["HOME"] = home.path();
        e["XDG_CONFIG_HOME"] = std::nullopt;
        return e;
    }
    t::Child start(const std::vector<std::string>& argv, const std::string& err) const {
        return t::Child(host.exec(argv), env(), "", err);
    }
    std::string log() const { return read_all(settings() / "audio.log"); }
    // An idle PulseAudio null sink first renders one 2-second block; a recorder of its monitor in 2 ms
    // fragments keeps it rendering in small blocks as a sound card would (started while it is suspended).
    void keep_warm() {
        if (sound->kind() != t::ServerKind::pulseaudio) return;
        sound->pactl({"suspend-sink", "speakers", "1"});
        warm.emplace(std::vector<std::string>{"/usr/bin/parec", "-d", "speakers.monitor", "--latency-msec=2", "--raw"},
                     sound->client_env());
        t::eventually([&] { return !sound->pactl({"list", "short", "source-outputs"}).empty(); }, 5s);
        sound->pactl({"suspend-sink", "speakers", "0"});
    }

    t::Host host;
    t::TempDir home;
    std::unique_ptr<t::SoundServer> sound;
    std::optional<t::Child> warm;
};

struct Room {
    std::string name;       // r1, r2, ...
    RoomPlan plan;
    std::string target;     // the address the sender sends to
    std::unique_ptr<Computer> computer;
    std::optional<t::Child> rx;
    double started = nan, stopped = nan;  // CLOCK_MONOTONIC of its receiver's start and stop
};

// ---- the sender's log, line by line as it appears ----

struct LogLine {
    double t;
    std::string text;
};

class LogTail {
public:
    explicit LogTail(fs::path path) : path_(std::move(path)) {}
    void poll() {
        std::ifstream in(path_);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const double now = monotonic_s();
        partial_ += chunk;
        offset_ += chunk.size();
        std::size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            lines_.push_back({now, partial_.substr(0, nl)});
            partial_.erase(0, nl + 1);
        }
    }
    const std::vector<LogLine>& lines() const { return lines_; }
    // When a line holding `text` first appeared, NaN if none.
    double first(const std::string& text, double after = -1) const {
        for (const auto& l : lines_)
            if (l.t >= after && l.text.find(text) != std::string::npos) return l.t;
        return nan;
    }

private:
    fs::path path_;
    std::size_t offset_ = 0;
    std::string partial_;
    std::vector<LogLine> lines_;
};

// ---- statistics ----

double percentile(std::vector<double> v, double p) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
    if (v.empty()) return nan;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string f2(double v, int decimals = 2) {
    if (!std::isfinite(v)) return "–";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string p3(const std::vector<double>& v, int decimals = 3) {
    return f2(percentile(v, 50), decimals) + " / " + f2(percentile(v, 99), decimals) + " / " +
           f2(percentile(v, 100), decimals);
}

struct Bursts {
    std::vector<std::string> names;
    std::vector<double> t, floor;
    std::vector<std::vector<double>> offset;  // [room][burst], ms
    std::map<std::string, std::vector<std::pair<double, double>>> gaps;  // instant, ms
    std::map<std::string, double> heard;
};

Bursts read_bursts(const fs::path& p) {
    Bursts b;
    std::ifstream in(p);
    std::string line;
    auto number = [](const std::string& s) { return s == "nan" ? nan : std::stod(s); };
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        if (kind == "names") {
            std::string n;
            while (s >> n) b.names.push_back(n);
            b.offset.resize(b.names.size());
        } else if (kind == "burst") {
            std::string v;
            s >> v;
            b.t.push_back(number(v));
            s >> v;
            b.floor.push_back(number(v));
            for (auto& o : b.offset) {
                s >> v;
                o.push_back(number(v));
            }
        } else if (kind == "gap") {
            std::string n, at, ms;
            s >> n >> at >> ms;
            b.gaps[n].emplace_back(number(at), number(ms));
        } else if (kind == "heard") {
            std::string n, at;
            s >> n >> at;
            b.heard[n] = number(at);
        }
    }
    return b;
}

// ---- one case ----

struct Options {
    std::string exe = QUILLOTONE_EXE;
    std::string probe = PARTY_PROBE;
    std::vector<std::string> cases;
    double minutes = 0;  // 0: each case's own length
    fs::path results;
    std::string faketime_lib;
};

struct Row {
    std::string name{}, title{}, pairs{}, worst_pair{}, latency{}, vs_d{}, d{}, gaps{}, floor{}, cpu{}, notes{};
};

class Party {
public:
    Party(const Options& opt, const Case& c) : opt_(opt), case_(c), near_("qsr"), far_("qsf") {
        if (near_.loopback()) fail("needs network namespaces (root)");
        sender_ = std::make_unique<Computer>(near_, sender_ip, t::ServerKind::pulseaudio, false, "");
        int n = 0;
        for (const RoomPlan& plan : c.rooms) {
            Room r;
            r.name = "r" + std::to_string(++n);
            r.plan = plan;
            const std::string ip = plan.relayed ? far_ip : "10.87.0." + std::to_string(10 + n);
            r.computer = std::make_unique<Computer>(plan.relayed ? far_ : near_, ip, plan.kind, plan.fast,
                                                    opt.faketime_lib);
            r.target = plan.relayed ? front_ip : ip;
            if (plan.relayed) {
                // The relay's thread keeps using its hosts.
                front_ = near_.add_host(front_ip);
                back_ = far_.add_host(back_ip);
                relay_ = std::make_unique<t::Relay>(front_, back_, ip, 48100, 1);
                const t::Impairment i{.delay = 2ms, .jitter = 3ms, .loss = 0.01};
                relay_->impair(t::Way::forward, i);
                relay_->impair(t::Way::back, i);
            }
            r.computer->keep_warm();
            rooms_.push_back(std::move(r));
        }
    }

    Row run() {
        const std::string tag = case_.name;
        const fs::path out = opt_.results;
        // One key for all: made on the first receiver, copied to the others and the sender.
        Computer& first = *rooms_.front().computer;
        t::ProcessOptions po;
        for (auto& [k, v] : first.env()) po.env[k] = v;
        if (t::run_process(first.host.exec({opt_.exe, "keygen"}), po).exit_code != 0) fail("keygen failed");
        for (Computer* c : computers())
            if (c != &first) fs::copy_file(first.settings() / "key", c->settings() / "key", fs::copy_options::overwrite_existing);

        for (Room& r : rooms_)
            if (r.plan.join_s < 0) start_receiver(r);
        std::vector<std::string> send = {opt_.exe, "send"};
        for (const Room& r : rooms_) send.push_back(r.target);
        tx_.emplace(sender_->start(send, sender_->home.path() + "/send.err"));
        LogTail log(sender_->settings() / "audio.log");
        if (!t::eventually([&] { return sender_->sound->default_sink() == "quillotone_capture"; }, 10s))
            fail(tag + ": the sender did not start:\n" + sender_->log());
        t::eventually([&] {
            log.poll();
            for (const Room& r : rooms_)
                if (r.rx && !std::isfinite(log.first(r.target + ": In sync"))) return false;
            return true;
        }, 15s);

        const fs::path bursts = out / (tag + ".bursts"), json = out / (tag + ".json");
        std::vector<std::string> probe = {opt_.probe, "--ref", sender_->sound->address(), "--duration",
                                          f2(case_.seconds, 1), "--bursts", bursts.string()};
        for (const Room& r : rooms_) {
            probe.push_back("--out");
            probe.push_back(r.name + "=" + r.computer->sound->address());
        }
        const double probe_start = monotonic_s();
        t::Child prober(probe, {}, json.string(), (out / (tag + ".probe.err")).string());
        // Bursts start about 2 s in: the probe's settle and lead-in.
        const double t0 = probe_start + 2.0;
        steady_from_ = t0 + std::min(warmup_s, case_.seconds / 4);
        const double steady_to = t0 + case_.seconds;
        double cpu_from = nan, cpu_to = nan, cpu_from_t = nan, cpu_to_t = nan;
        double next_cut = t0 + 10.0;
        while (prober.running()) {
            const double now = monotonic_s();
            log.poll();
            for (Room& r : rooms_) {
                if (r.plan.join_s >= 0 && !r.rx && now >= t0 + r.plan.join_s) start_receiver(r);
                if (r.plan.leave_s >= 0 && r.rx && !std::isfinite(r.stopped) && now >= t0 + r.plan.leave_s) {
                    r.rx->signal(SIGINT);
                    r.stopped = now;
                }
            }
            if (relay_ && now >= next_cut) {
                relay_->cut(20ms);
                next_cut += 10.0;
            }
            if (!std::isfinite(cpu_from) && now >= steady_from_) {
                cpu_from = cpu_seconds(tx_->pid());
                cpu_from_t = now;
            }
            if (!std::isfinite(cpu_to) && now >= steady_to) {
                cpu_to = cpu_seconds(tx_->pid());
                cpu_to_t = now;
            }
            std::this_thread::sleep_for(20ms);
        }
        const int probe_rc = prober.wait(1s);
        tx_->signal(SIGINT);
        tx_->wait(5s);
        for (Room& r : rooms_)
            if (r.rx) {
                r.rx->signal(SIGINT);
                r.rx->wait(5s);
            }
        fs::copy_file(sender_->settings() / "audio.log", out / (tag + ".sender.log"), fs::copy_options::overwrite_existing);
        for (const Room& r : rooms_)
            if (fs::exists(r.computer->settings() / "audio.log"))
                fs::copy_file(r.computer->settings() / "audio.log", out / (tag + "." + r.name + ".log"),
                              fs::copy_options::overwrite_existing);
        Row row{.name = case_.name, .title = case_.title};
        if (probe_rc != 0) {
            row.notes = "probe failed: " + read_all(out / (tag + ".probe.err"));
            return row;
        }
        const double cpu = (cpu_to - cpu_from) / (cpu_to_t - cpu_from_t) * 100.0;
        row.cpu = f2(cpu, 2);
        analyse(read_bursts(bursts), log, row);
        return row;
    }

private:
    std::vector<Computer*> computers() {
        std::vector<Computer*> v = {sender_.get()};
        for (Room& r : rooms_) v.push_back(r.computer.get());
        return v;
    }

    void start_receiver(Room& r) {
        r.started = monotonic_s();
        r.rx.emplace(r.computer->start({opt_.exe, "receive"}, r.computer->home.path() + "/receive.err"));
        if (r.plan.join_s < 0 &&
            !t::eventually([&] { return r.computer->log().find("Waiting for audio") != std::string::npos; }, 5s))
            fail(case_.name + ": " + r.name + " did not start:\n" + r.computer->log());
    }

    // D in force at instant `t`: the last "Delay" line seen before it.
    static double d_at(const std::vector<std::pair<double, double>>& ds, double t) {
        double d = nan;
        for (const auto& [at, ms] : ds) {
            if (at > t) break;
            d = ms;
        }
        return d;
    }

    void analyse(const Bursts& b, const LogTail& log, Row& row) {
        std::vector<std::pair<double, double>> ds;
        for (const auto& l : log.lines()) {
            const auto at = l.text.find("Delay ");
            if (at != std::string::npos && l.text.find(" ms", at) != std::string::npos &&
                l.text.find("set by") == std::string::npos)
                ds.emplace_back(l.t, std::stod(l.text.substr(at + 6)));
        }
        const std::size_t n = b.names.size(), bursts = b.t.size();
        // A burst counts for a receiver while its receiver runs; a leaver's last second is its own.
        auto live = [&](std::size_t k, double at) {
            const Room& r = rooms_[k];
            if (at < steady_from_) return false;
            if (std::isfinite(r.stopped) && at >= r.stopped - 1.0) return false;
            if (r.plan.join_s >= 0 && !(at >= r.started)) return false;
            return true;
        };
        // The raw figures: instant, D, each receiver's offset from capture.
        std::ofstream raw(opt_.results / (case_.name + ".figures"));
        raw << "# instant (CLOCK_MONOTONIC s), D ms, floor ms, offset from capture ms per receiver:";
        for (const auto& nm : b.names) raw << ' ' << nm;
        raw << '\n';
        std::vector<double> dvals;
        for (std::size_t i = 0; i < bursts; ++i) {
            const double d = d_at(ds, b.t[i]);
            dvals.push_back(d);
            raw << f2(b.t[i], 6) << ' ' << f2(d, 1) << ' ' << f2(b.floor[i], 4);
            for (std::size_t k = 0; k < n; ++k) raw << ' ' << f2(b.offset[k][i], 4);
            raw << '\n';
        }
        // Pairs: every two receivers, per burst both heard.
        std::vector<double> all_pairs, relayed_pairs, other_pairs;
        double worst_p99 = -1;
        std::string worst;
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t c = a + 1; c < n; ++c) {
                std::vector<double> v;
                for (std::size_t i = 0; i < bursts; ++i)
                    if (live(a, b.t[i]) && live(c, b.t[i]) && std::isfinite(b.offset[a][i]) && std::isfinite(b.offset[c][i]))
                        v.push_back(std::fabs(b.offset[a][i] - b.offset[c][i]));
                all_pairs.insert(all_pairs.end(), v.begin(), v.end());
                auto& side = rooms_[a].plan.relayed || rooms_[c].plan.relayed ? relayed_pairs : other_pairs;
                side.insert(side.end(), v.begin(), v.end());
                const double p = percentile(v, 99);
                if (p > worst_p99) {
                    worst_p99 = p;
                    worst = b.names[a] + "–" + b.names[c] + " " + p3(v);
                }
            }
        row.pairs = p3(all_pairs) + " (" + std::to_string(all_pairs.size()) + ")";
        // The same where D held within 0.3 ms over the 15 s before the burst, which shows how the rooms
        // agree apart from what follows a change of D.
        std::vector<double> calm_pairs;
        std::size_t calm = 0;
        for (std::size_t i = 0; i < bursts; ++i) {
            double lo = 1e9, hi = -1e9;
            for (const auto& [at, ms] : ds)
                if (at > b.t[i] - calm_s && at <= b.t[i]) {
                    lo = std::min(lo, ms);
                    hi = std::max(hi, ms);
                }
            const double d = dvals[i];
            if (!std::isfinite(d) || std::max(hi, d) - std::min(lo, d) > calm_step_ms || b.t[i] < steady_from_) continue;
            ++calm;
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t c = a + 1; c < n; ++c)
                    if (live(a, b.t[i]) && live(c, b.t[i]) && std::isfinite(b.offset[a][i]) && std::isfinite(b.offset[c][i]))
                        calm_pairs.push_back(std::fabs(b.offset[a][i] - b.offset[c][i]));
        }
        row.notes += "D within " + f2(calm_step_ms, 1) + " ms for " + f2(calm_s, 0) + " s before " + std::to_string(calm) + " of the steady bursts: pairs " +
                     p3(calm_pairs) + ". ";
        row.worst_pair = worst;
        // Each receiver: latency and speaker − (capture + D); gaps and lost bursts while it ran.
        std::vector<double> vs_d;
        std::string lat, gaps;
        std::size_t gap_count = 0;
        double gap_ms = 0, gap_longest = 0;
        std::size_t lost = 0;
        for (std::size_t k = 0; k < n; ++k) {
            std::vector<double> l;
            bool heard = false;
            for (std::size_t i = 0; i < bursts; ++i) {
                if (!live(k, b.t[i])) continue;
                if (std::isfinite(b.offset[k][i])) {
                    heard = true;
                    l.push_back(b.offset[k][i]);
                    vs_d.push_back(b.offset[k][i] - dvals[i]);
                } else if (heard) {
                    ++lost;
                }
            }
            lat += (k ? ", " : "") + f2(percentile(l, 50), 2);
            const auto it = b.gaps.find(b.names[k]);
            if (it != b.gaps.end())
                for (const auto& [at, ms] : it->second)
                    if (live(k, at)) {
                        ++gap_count;
                        gap_ms += ms;
                        gap_longest = std::max(gap_longest, ms);
                    }
        }
        row.latency = lat;
        std::vector<double> abs_vs_d;
        for (double v : vs_d) abs_vs_d.push_back(std::fabs(v));
        row.vs_d = f2(percentile(vs_d, 50), 3) + "; " + f2(percentile(abs_vs_d, 99), 3) + " / " +
                   f2(percentile(abs_vs_d, 100), 3);
        // The start: from the first burst to the steady part, every receiver that played from the start.
        std::vector<double> start_pairs, start_vs_d;
        for (std::size_t i = 0; i < bursts && b.t[i] < steady_from_; ++i) {
            for (std::size_t a = 0; a < n; ++a) {
                if (rooms_[a].plan.join_s >= 0 || !std::isfinite(b.offset[a][i])) continue;
                start_vs_d.push_back(std::fabs(b.offset[a][i] - dvals[i]));
                for (std::size_t c = a + 1; c < n; ++c)
                    if (rooms_[c].plan.join_s < 0 && std::isfinite(b.offset[c][i]))
                        start_pairs.push_back(std::fabs(b.offset[a][i] - b.offset[c][i]));
            }
        }
        if (!start_pairs.empty())
            row.notes += "first " + f2(steady_from_ - b.t.front(), 0) + " s: pairs max " + f2(percentile(start_pairs, 100), 3) +
                         " ms, speaker − (capture + D) max " + f2(percentile(start_vs_d, 100), 2) + " ms. ";
        double dmin = 1e9, dmax = -1;
        for (std::size_t i = 0; i < bursts; ++i)
            if (const double d = dvals[i]; std::isfinite(d) && b.t[i] >= steady_from_) {
                dmin = std::min(dmin, d);
                dmax = std::max(dmax, d);
            }
        row.d = dmax < 0 ? "–" : f2(dmin, 1) + "–" + f2(dmax, 1) + " (" + std::to_string(ds.size()) + " lines)";
        row.gaps = std::to_string(gap_count) + " (" + f2(gap_ms, 1) + " ms, longest " + f2(gap_longest, 1) + "); " +
                   std::to_string(lost) + " bursts lost";
        std::vector<double> fl;
        const double mid = percentile(b.floor, 50);
        for (double v : b.floor) fl.push_back(std::fabs(v - mid));
        row.floor = f2(percentile(fl, 99) * 1000.0, 0) + " µs";
        if (!relayed_pairs.empty())
            row.notes += "behind the relay against the others: " + p3(relayed_pairs) + "; the others: " + p3(other_pairs) + ". ";
        for (std::size_t k = 0; k < n; ++k) join_notes(b, ds, k, row);
    }

    // A receiver that joined: when it first played a burst within 0.25 ms of the others, and how far the
    // others moved; one that left: whether the others lost anything after it.
    void join_notes(const Bursts& b, const std::vector<std::pair<double, double>>& ds, std::size_t k, Row& row) {
        const Room& r = rooms_[k];
        const std::size_t n = b.names.size();
        auto others_median = [&](std::size_t i) {
            std::vector<double> v;
            for (std::size_t o = 0; o < n; ++o)
                if (o != k && !(std::isfinite(rooms_[o].stopped) && b.t[i] >= rooms_[o].stopped - 1.0) &&
                    rooms_[o].plan.join_s < 0)
                    v.push_back(b.offset[o][i]);
            return percentile(v, 50);
        };
        if (r.plan.join_s >= 0) {
            const double synced_line = d_line_after(ds, r.started);
            double first = nan, first_near = nan;
            for (std::size_t i = 0; i < b.t.size(); ++i) {
                if (b.t[i] < r.started || !std::isfinite(b.offset[k][i])) continue;
                if (!std::isfinite(first)) first = b.t[i];
                if (std::fabs(b.offset[k][i] - others_median(i)) <= 0.25) {
                    first_near = b.t[i];
                    break;
                }
            }
            // The others before the join and once it played.
            std::vector<double> before, after;
            for (std::size_t i = 0; i < b.t.size(); ++i) {
                const double m = others_median(i);
                if (b.t[i] >= r.started - 10 && b.t[i] < r.started) before.push_back(m);
                if (std::isfinite(first) && b.t[i] >= first && b.t[i] < first + 10) after.push_back(m);
            }
            row.notes += r.name + " started " + f2(r.started - (b.t.empty() ? 0 : b.t.front()), 1) +
                         " s in: first burst heard " + f2(first - r.started, 2) + " s after its start, first within 0.25 ms of the others " +
                         f2(first_near - r.started, 2) + " s after; the others moved " +
                         f2(percentile(after, 50) - percentile(before, 50), 4) + " ms (median of 10 s after its first burst against 10 s before its start)";
            if (std::isfinite(synced_line)) row.notes += "; D line after it " + f2(synced_line - r.started, 2) + " s";
            row.notes += ". ";
        }
        if (std::isfinite(r.stopped)) {
            std::size_t lost = 0, gaps = 0, heard = 0;
            for (std::size_t o = 0; o < n; ++o) {
                if (o == k) continue;
                for (std::size_t i = 0; i < b.t.size(); ++i)
                    if (b.t[i] >= r.stopped && (rooms_[o].plan.join_s < 0 || b.t[i] >= rooms_[o].started + 2)) {
                        ++(std::isfinite(b.offset[o][i]) ? heard : lost);
                    }
                const auto it = b.gaps.find(b.names[o]);
                if (it != b.gaps.end())
                    for (const auto& g : it->second) gaps += g.first >= r.stopped ? 1 : 0;
            }
            row.notes += r.name + " stopped at " + f2(r.stopped - (b.t.empty() ? 0 : b.t.front()), 1) +
                         " s: after it the others heard " + std::to_string(heard) + " bursts, lost " + std::to_string(lost) +
                         ", gaps " + std::to_string(gaps) + ". ";
        }
    }

    static double d_line_after(const std::vector<std::pair<double, double>>& ds, double t) {
        for (const auto& [at, ms] : ds)
            if (at >= t) return at;
        return nan;
    }

    const Options& opt_;
    const Case& case_;
    double steady_from_ = nan;  // the figures leave out the start, which has a note of its own
    t::Network near_, far_;
    t::Host front_, back_;
    std::unique_ptr<t::Relay> relay_;
    std::unique_ptr<Computer> sender_;
    std::vector<Room> rooms_;
    std::optional<t::Child> tx_;
};

std::vector<Case> all_cases(double minutes) {
    const auto len = [&](double s) { return minutes > 0 ? std::max(minutes * 60.0, s > 100 ? s : 0.0) : s; };
    const RoomPlan pulse{}, pipewire{.kind = t::ServerKind::pipewire};
    std::vector<Case> out;
    for (int n : {2, 3, 4, 8})
        out.push_back({"wired" + std::to_string(n), std::to_string(n) + " receivers, wired", std::vector<RoomPlan>(std::size_t(n), pulse), len(90)});
    out.push_back({"fast", "3 receivers, r2's sink 100 ppm fast", {pulse, {.fast = true}, pulse}, len(90)});
    out.push_back({"mixed", "r1 PulseAudio, r2 PipeWire", {pulse, pipewire}, len(90)});
    out.push_back({"relay", "3 receivers, r3 behind the relay", {pulse, pulse, {.relayed = true}}, len(120)});
    const double join_len = len(130);
    out.push_back({"join", "r3 joins at 60 s, r2 leaves later",
                   {pulse, {.leave_s = 60 + std::max(40.0, (join_len - 60) / 2)}, {.join_s = 60}}, join_len});
    return out;
}

void usage() {
    std::fprintf(stderr,
                 "usage: several_rooms [--cases LIST] [--minutes M] [--results DIR] [--quillotone PATH] [--probe PATH]\n"
                 "  --cases LIST   comma-separated subset of wired2,wired3,wired4,wired8,fast,mixed,relay,join\n"
                 "                 (default all, about 20 minutes)\n"
                 "  --minutes M    bursts per case (default 1.5, 2 behind the relay, 2.2 with a join)\n"
                 "  --results DIR  where the bursts, figures and logs go (default a new /tmp/quillotone-rooms.*)\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--cases") {
            std::stringstream s(value());
            std::string c;
            while (std::getline(s, c, ',')) opt.cases.push_back(c);
        } else if (a == "--minutes") {
            char* end = nullptr;
            const std::string v = value();
            opt.minutes = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !(opt.minutes > 0)) usage();
        } else if (a == "--results") opt.results = value();
        else if (a == "--quillotone") opt.exe = value();
        else if (a == "--probe") opt.probe = value();
        else usage();
    }
    if (geteuid() != 0) fail("run as root (network namespaces)");
    for (const char* lib : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1", "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1"})
        if (fs::exists(lib)) opt.faketime_lib = lib;
    if (opt.results.empty()) {
        char dir[] = "/tmp/quillotone-rooms.XXXXXX";
        if (mkdtemp(dir) == nullptr) fail("mkdtemp");
        opt.results = dir;
    }
    fs::create_directories(opt.results);
    const auto cases = all_cases(opt.minutes);
    for (const auto& c : opt.cases)
        if (std::none_of(cases.begin(), cases.end(), [&](const Case& k) { return k.name == c; })) usage();
    std::vector<Row> rows;
    const auto began = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        if (!opt.cases.empty() && std::find(opt.cases.begin(), opt.cases.end(), c.name) == opt.cases.end()) continue;
        if (std::any_of(c.rooms.begin(), c.rooms.end(), [](const RoomPlan& r) { return r.fast; }) && opt.faketime_lib.empty()) {
            rows.push_back({.name = c.name, .title = c.title, .notes = "not run: no libfaketimeMT.so.1"});
            continue;
        }
        std::fprintf(stderr, "%s: %s, %.0f s of bursts\n", c.name.c_str(), c.title.c_str(), c.seconds);
        try {
            Party party(opt, c);
            rows.push_back(party.run());
        } catch (const std::exception& e) {
            rows.push_back({.name = c.name, .title = c.title, .notes = std::string("failed: ") + e.what()});
        }
        const Row& r = rows.back();
        std::fprintf(stderr, "%s: pairs %s; worst %s; CPU %s %%; %s\n", r.name.c_str(), r.pairs.c_str(),
                     r.worst_pair.c_str(), r.cpu.c_str(), r.notes.c_str());
    }
    std::printf("\nFrom %.0f s after the first burst on (the start is in the notes). Pairs: the size of the offset between\n"
                "two receivers per burst, p50 / p99 / max ms over every pair (count). Latency: each receiver's p50 from\n"
                "capture, ms. Speaker − (capture + D): p50; p99 / max of its size, ms, D from the sender's log lines in\n"
                "force at the burst. Floor: the capture monitor recorded twice, p99 from its median. CPU: the sender's,\n"
                "%% of one core, /proc/PID/stat over the steady part.\n\n", warmup_s);
    std::printf("| case | party | pairs p50 / p99 / max ms | worst pair | latency p50 ms | speaker − (capture + D) ms | D ms | gaps | floor | sender CPU %% |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows)
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.title.c_str(), r.pairs.c_str(),
                    r.worst_pair.c_str(), r.latency.c_str(), r.vs_d.c_str(), r.d.c_str(), r.gaps.c_str(), r.floor.c_str(),
                    r.cpu.c_str());
    std::printf("\n");
    for (const Row& r : rows)
        if (!r.notes.empty()) std::printf("- %s: %s\n", r.name.c_str(), r.notes.c_str());
    std::printf("\n%.0f s; results in %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                opt.results.c_str());
    return 0;
}
