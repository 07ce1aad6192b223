// Diagnostic, not a timed test: the mean period between presents of a game
// at speed 60, run in this process on the GL device (offscreen without a
// display). The presents are seen through the shared block's counter, read
// by a second thread; the mean over the run is (last - first) / intervals.
// Usage: DemoFramePeriod [game.win|-] [engine options...]
// (default or "-": a 5 s game written here)
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/Main.h"
#include "tools/qvgame/GameWriter.h"

namespace {

// 300 frames at speed 60: five seconds.
const char* kGame = R"({
  "general": {"projectName": "FramePeriod", "speed": 60, "roomOrder": [0]},
  "objects": [{"name": "obj", "events": [
    {"type": 0, "number": 0, "asm": ["push.i 0", "conv.i.v", "pop.v.v self.n", "exit.i"]},
    {"type": 3, "number": 0, "asm": ["push.v self.n", "push.i 1", "add.i.v", "pop.v.v self.n",
      "push.v self.n", "push.i 300", "set.i.v imm=0x500", "bf running",
      "push.i 0", "conv.i.v", "call.i game_end argc=1", "popz.v", "running: exit.i"]}]}],
  "rooms": [{"name": "r", "speed": 60, "instances": [{"object": "obj"}]}]
})";

} // namespace

int main(int argc, char** argv)
{
    std::string path;
    char dir[] = "/tmp/qv_frameperiod_XXXXXX";
    const bool own = argc <= 1 || std::string(argv[1]) == "-";
    if (!own) {
        path = argv[1];
    } else {
        if (mkdtemp(dir) == nullptr) return 1;
        qvgame::GameWriter game;
        std::vector<std::string> errors;
        std::vector<uint8_t> bytes;
        if (!qvgame::LoadGameJson(kGame, "period.json", game, errors) || !game.Build(bytes, errors)) {
            for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
            return 1;
        }
        path = std::string(dir) + "/period.win";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    }
    if (getenv("DISPLAY") == nullptr && getenv("WAYLAND_DISPLAY") == nullptr) setenv("SDL_VIDEODRIVER", "offscreen", 1);

    std::atomic<bool> done{false};
    std::vector<double> presents;   // seconds
    std::thread watcher([&] {
        uint32_t seen = 0;
        bool first = true;
        while (!done.load()) {
            const uint32_t now = SharedRunnerBlock_PresentCount();
            if (first || now != seen) {
                if (!first)
                    presents.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
                first = false;
                seen = now;
            }
            const timespec pause{0, 20000};
            nanosleep(&pause, nullptr);
        }
    });
    std::vector<char*> args = {argv[0], const_cast<char*>("-game"), path.data()};
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    const int code = Runner_Main(int(args.size()), args.data());
    done = true;
    watcher.join();
    if (own) {
        unlink(path.c_str());
        rmdir(dir);
    }
    // The first presents include start-up; skip ten.
    if (presents.size() < 20) {
        fprintf(stderr, "too few presents (%zu)\n", presents.size());
        return 1;
    }
    const double first = presents[10], last = presents.back();
    const double mean = (last - first) / double(presents.size() - 11) * 1000.0;
    printf("presents %zu, mean frame period %.3f ms over %.2f s (goal 16.667 ms), exit %d\n", presents.size(), mean,
           last - first, code);
    return 0;
}
