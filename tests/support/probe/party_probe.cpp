// Party probe: plays the burst signal (burst_signal.hpp) into the sender's sound server and records, on one
// main loop and so on one CLOCK_MONOTONIC, that sink's monitor twice (the reference, and the recorder's own
// floor) and the output monitor of every receiver's server; then finds each reference burst in every output
// and writes, per burst, the reference instant and each output's offset from it. Offsets between two
// receivers are the difference of theirs: both are timed on the same clock.
//
// Bursts file, one line each:
//   names NAME...                       the outputs, in column order
//   burst T FLOOR OFFSET...             T: reference instant (CLOCK_MONOTONIC s); ms, "nan" where not found
//   gap NAME T MS                       a run of hard silence on that output once it had sound
//   heard NAME T                        when that output first carried the tone
// A JSON summary goes to standard output.
#include "burst_align.hpp"
#include "burst_signal.hpp"
#include "pulse_recorder.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace t = quillotone::testing;
using t::probe_rate;

struct Output {
    std::string name;
    std::string server;
    t::Context context;
    std::string sink;
    t::Recording rec;
};

struct Options {
    std::string ref_server;
    std::vector<std::pair<std::string, std::string>> outs;  // name, server
    double duration_s = 60.0;
    double lead_s = 1.0;
    double settle_s = 1.0;
    double tail_s = 2.0;
    double fragment_ms = 2.0;
    double gap_ms = 1.0;
    double min_score = 0.5;
    unsigned seed = 1;
    std::string bursts_path;
};

void usage() {
    std::fprintf(stderr,
                 "usage: party_probe --ref SERVER --out NAME=SERVER [--out NAME=SERVER ...] [--duration S]\n"
                 "         [--lead S] [--settle S] [--tail S] [--fragment-ms MS] [--gap-ms MS] [--seed N]\n"
                 "         [--bursts FILE]\n"
                 "SERVER is a libpulse address such as unix:/run/a/native. The signal goes to the reference\n"
                 "server's default sink, whose monitor is the reference; each output is the monitor of its\n"
                 "server's default sink. See the source's head for the bursts file.\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        auto number = [&]() {
            const std::string v = value();
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !(d >= 0)) usage();
            return d;
        };
        if (a == "--ref") o.ref_server = value();
        else if (a == "--out") {
            const std::string v = value();
            const auto eq = v.find('=');
            if (eq == 0 || eq == std::string::npos || eq + 1 == v.size()) usage();
            o.outs.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--duration") o.duration_s = number();
        else if (a == "--lead") o.lead_s = number();
        else if (a == "--settle") o.settle_s = number();
        else if (a == "--tail") o.tail_s = number();
        else if (a == "--fragment-ms") o.fragment_ms = number();
        else if (a == "--gap-ms") o.gap_ms = number();
        else if (a == "--seed") o.seed = static_cast<unsigned>(number());
        else if (a == "--bursts") o.bursts_path = value();
        else usage();
    }
    if (o.ref_server.empty() || o.outs.empty() || o.fragment_ms <= 0) usage();
    return o;
}

// The reference's bursts, found once.
struct Reference {
    std::vector<float> hp;
    std::vector<std::uint64_t> onsets;
    std::vector<double> times;
};

// For every reference burst, the offset (s) of recording b from the reference, NaN where b does not have it.
std::vector<double> offsets(const Reference& ref, const t::Timeline& ta, const t::Recording& b, double min_score) {
    std::vector<double> out(ref.onsets.size(), std::numeric_limits<double>::quiet_NaN());
    const t::Timeline tb(b.stamps, probe_rate);
    const auto hb = t::high_pass(b.mono);
    const auto ob = t::find_onsets(hb, t::burst_onset_threshold, t::burst_onset_holdoff);
    std::vector<double> bt;
    for (auto n : ob) bt.push_back(tb.time_of(static_cast<double>(n)));
    const auto pairs = t::pair_onsets(ref.times, bt);
    for (size_t i = 0; i < ref.onsets.size(); ++i) {
        if (pairs[i] < 0) continue;
        const auto coarse =
            static_cast<int64_t>(ob[static_cast<size_t>(pairs[i])]) - static_cast<int64_t>(ref.onsets[i]);
        const auto m = t::match_burst(ref.hp, hb, ref.onsets[i], coarse);
        if (m && m->score >= min_score) out[i] = tb.time_of(m->out_frame) - ta.time_of(static_cast<double>(ref.onsets[i]));
    }
    return out;
}

std::string num(double v, int decimals) {
    if (!std::isfinite(v)) return "nan";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

int run(const Options& opt) {
    const t::Mainloop ml = t::new_mainloop();
    const t::Context ref_ctx = t::connect(ml.get(), opt.ref_server, "party probe (reference)");
    const std::string play_sink = t::default_sink(ml.get(), ref_ctx.get());
    t::Recording ref, ref2;
    ref.source = ref2.source = t::sink_facts(ml.get(), ref_ctx.get(), play_sink).monitor;
    if (ref.source.empty()) throw std::runtime_error(play_sink + " has no monitor");

    std::vector<std::unique_ptr<Output>> outs;
    for (const auto& [name, server] : opt.outs) {
        auto o = std::make_unique<Output>();
        o->name = name;
        o->server = server;
        o->context = t::connect(ml.get(), server, "party probe (output)");
        o->sink = t::default_sink(ml.get(), o->context.get());
        o->rec.source = t::sink_facts(ml.get(), o->context.get(), o->sink).monitor;
        if (o->rec.source.empty()) throw std::runtime_error(name + ": " + o->sink + " has no monitor");
        outs.push_back(std::move(o));
    }
    t::start_recordings(ml.get(), ref_ctx.get(), {&ref, &ref2}, play_sink, opt.fragment_ms);
    for (auto& o : outs) t::start_recordings(ml.get(), o->context.get(), {&o->rec}, o->sink, opt.fragment_ms);
    t::run_until(ml.get(), [] { return false; }, opt.settle_s);
    ref.keep = ref2.keep = true;
    for (auto& o : outs) o->rec.keep = true;

    t::BurstPlayer player(opt.lead_s, opt.duration_s, opt.seed);
    const double start_mono = t::monotonic_s();
    const double start_real = t::realtime_s();
    player.start(ml.get(), ref_ctx.get(), play_sink);
    t::run_until(ml.get(),
                 [&] {
                     bool good = ref.good() && ref2.good();
                     for (auto& o : outs) good = good && o->rec.good();
                     if (!good) throw std::runtime_error("a record stream ended early");
                     return false;
                 },
                 opt.lead_s + opt.duration_s + opt.tail_s);
    player.stop();
    ref.stream.reset();
    ref2.stream.reset();
    for (auto& o : outs) o->rec.stream.reset();

    Reference r;
    r.hp = t::high_pass(ref.mono);
    r.onsets = t::find_onsets(r.hp, t::burst_onset_threshold, t::burst_onset_holdoff);
    const t::Timeline ta(ref.stamps, probe_rate);
    for (auto n : r.onsets) r.times.push_back(ta.time_of(static_cast<double>(n)));
    const auto floor = offsets(r, ta, ref2, opt.min_score);
    std::vector<std::vector<double>> heard;
    for (auto& o : outs) heard.push_back(offsets(r, ta, o->rec, opt.min_score));

    FILE* f = opt.bursts_path.empty() ? nullptr : std::fopen(opt.bursts_path.c_str(), "w");
    if (!opt.bursts_path.empty() && f == nullptr) throw std::runtime_error("cannot write " + opt.bursts_path);
    std::string summary;
    if (f != nullptr) {
        std::fprintf(f, "names");
        for (auto& o : outs) std::fprintf(f, " %s", o->name.c_str());
        std::fprintf(f, "\n");
        for (size_t i = 0; i < r.onsets.size(); ++i) {
            std::fprintf(f, "burst %.6f %s", r.times[i], num(floor[i] * 1000.0, 4).c_str());
            for (const auto& h : heard) std::fprintf(f, " %s", num(h[i] * 1000.0, 4).c_str());
            std::fprintf(f, "\n");
        }
    }
    for (size_t k = 0; k < outs.size(); ++k) {
        const t::Recording& rec = outs[k]->rec;
        const t::Timeline tl(rec.stamps, probe_rate);
        const auto gaps = t::find_silences(rec.mono, t::burst_silence_floor, t::burst_heard_level,
                                           static_cast<uint64_t>(opt.gap_ms * probe_rate / 1000.0));
        double first = std::numeric_limits<double>::quiet_NaN();
        for (size_t n = 0; n < rec.mono.size(); ++n)
            if (std::fabs(rec.mono[n]) >= t::burst_heard_level) {
                first = tl.time_of(static_cast<double>(n));
                break;
            }
        size_t matched = 0;
        for (double v : heard[k]) matched += std::isfinite(v) ? 1 : 0;
        if (f != nullptr) {
            std::fprintf(f, "heard %s %s\n", outs[k]->name.c_str(), num(first, 6).c_str());
            for (const auto& [at, len] : gaps)
                std::fprintf(f, "gap %s %.6f %.3f\n", outs[k]->name.c_str(), tl.time_of(static_cast<double>(at)),
                             static_cast<double>(len) * 1000.0 / probe_rate);
        }
        summary += (k ? "," : "") + std::string("{\"name\":\"") + outs[k]->name + "\",\"matched\":" +
                   std::to_string(matched) + ",\"gaps\":" + std::to_string(gaps.size()) +
                   ",\"holes\":" + std::to_string(rec.hole_frames) + "}";
    }
    if (f != nullptr) std::fclose(f);
    std::printf("{\"start_monotonic\":%s,\"start_realtime\":%s,\"bursts_sent\":%zu,\"bursts_found\":%zu,"
                "\"outputs\":[%s]}\n",
                num(start_mono, 6).c_str(), num(start_real, 6).c_str(), player.bursts(), r.onsets.size(),
                summary.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "party_probe: %s\n", e.what());
        return 1;
    }
}
