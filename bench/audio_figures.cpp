// Prints the audio layer's figures as Markdown: the buffer each server grants and the latency it
// reports for playback and capture streams, and the CPU that an idle playback stream costs.
// Usage: audio_figures [SECONDS] (default 10 per measurement). Needs the servers of scripts/setup.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "activity/playback.hpp"
#include "activity/receive_status.hpp"
#include "platform/platform.hpp"
#include "pulse_figures.hpp"
#include "sound_server.hpp"

using namespace quillotone;
using testing::ServerKind;

namespace {

double cpu_seconds_self() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double server_cpu(const testing::SoundServer& s) {
    double total = 0;
    for (pid_t p : s.pids()) total += cpu_seconds(p);
    return total;
}

void print(const char* what, const char* kind, const platform::pulse::StreamFigures& f) {
    std::printf("| %s | %s | %.2f | %.2f | %.2f / %.2f / %.2f | %u |\n", kind, what, f.buffer_ms, f.minreq_ms,
                f.latency_min_ms, f.latency_median_ms, f.latency_max_ms, f.underflows);
}

}  // namespace

int main(int argc, char** argv) {
    const Millis span(1000 * (argc > 1 ? std::stoi(argv[1]) : 10));
    std::printf("| Server | Stream | Granted buffer (ms) | Granted minreq (ms) | Latency min / median / max (ms) | "
                "Underflows |\n|---|---|---|---|---|---|\n");
    std::string cpu_rows;
    for (ServerKind kind : {ServerKind::pulseaudio, ServerKind::pipewire}) {
        testing::SoundServer s(kind, {{"speakers", "Speakers"}});
        s.select();
        auto played = platform::pulse::measure_playback("speakers", span);
        if (!played) return std::fprintf(stderr, "%s\n", played.error().report().c_str()), 1;
        print("playback", testing::kind_name(kind), *played);
        {
            // A stream keeps the sink running, as the desktop's sound does during a capture.
            auto sound = s.play_silence("desktop");
            auto recorded = platform::pulse::measure_record("speakers", span);
            if (!recorded) return std::fprintf(stderr, "%s\n", recorded.error().report().c_str()), 1;
            print("capture (monitor)", testing::kind_name(kind), *recorded);
        }

        // An idle playback stream: the playback thread with an engine that has no packets.
        testing::TempDir home;
        Run run("pulse:speakers", home.path() + "/audio.log");
        run.start_engine();
        auto status = std::make_shared<activity::ReceiveStatus>(run.clone());
        std::thread thread([run = run.clone(), status] {
            activity::playback(run, [&](std::string_view text) { status->output_lost(text); });
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));  // past the stream's start
        const double self0 = cpu_seconds_self(), server0 = server_cpu(s);
        const auto t0 = now();
        std::this_thread::sleep_for(span);
        const double wall = std::chrono::duration<double>(now() - t0).count();
        const double self = cpu_seconds_self() - self0, server = server_cpu(s) - server0;
        run.stop();
        thread.join();
        char row[200];
        std::snprintf(row, sizeof row, "| %s | %.2f %% | %.2f %% |\n", testing::kind_name(kind), 100 * self / wall,
                      100 * server / wall);
        cpu_rows += row;
    }
    std::printf("\n| Server | Quillotone process (%% of one core) | Server processes (%% of one core) |\n|---|---|---|\n%s",
                cpu_rows.c_str());
    return 0;
}
