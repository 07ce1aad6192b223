// Input intake and latch: 1,000 window events a frame through the event
// translator into the intake, then the frame's latch; and the same through
// SDL's own queue and the window pump. Counters report the allocations a
// frame makes once the first frames have run; the goal is none.
//
//   build/release/bench/InputBench
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <vector>

#include "host/window/Window.h"
#include "host/window/WindowSystem.h"
#include "io/InputState.h"
#include "io/SdlInput.h"

// Every allocation of the process goes through malloc here (the engine's
// operator new takes its heap blocks from malloc while its pools are off, as
// they are in this program; SDL and the C library call it directly); the
// ones the benchmark thread makes while counting is on are counted.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long> s_allocations {0};
std::atomic<bool> s_counting {false};
pthread_t s_countedThread {};
void Count()
{
    if (s_counting.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), s_countedThread))
        s_allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" void* malloc(size_t n)
{
    Count();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size)
{
    Count();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n)
{
    Count();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

// A frame's worth of mixed window events: keys down and up with repeats,
// typed text, pointer motion, the three main buttons and the wheel.
std::vector<SDL_Event> FrameEvents(int count)
{
    std::vector<SDL_Event> events;
    const SDL_Keycode keys[] = {SDLK_a, SDLK_RCTRL, SDLK_LSHIFT, SDLK_SPACE, SDLK_LEFT, SDLK_KP_5, SDLK_F5};
    const Uint8 buttons[] = {SDL_BUTTON_LEFT, SDL_BUTTON_RIGHT, SDL_BUTTON_MIDDLE};
    for (int i = 0; events.size() < size_t(count); ++i) {
        SDL_Event e {};
        switch (i % 10) {
        case 0:
        case 1:
            e.type = i % 10 == 0 ? SDL_KEYDOWN : SDL_KEYUP;
            e.key.keysym.sym = keys[(i / 10) % 7];
            e.key.keysym.scancode = SDL_GetScancodeFromKey(e.key.keysym.sym);
            e.key.repeat = (i / 10) % 3 == 0;
            break;
        case 2:
            e.type = SDL_KEYDOWN;
            e.key.keysym.sym = SDLK_BACKSPACE;
            break;
        case 3:
            e.type = SDL_TEXTINPUT;
            e.text.text[0] = char('a' + i % 26);
            break;
        case 4:
        case 5:
        case 6:
            e.type = SDL_MOUSEMOTION;
            e.motion.x = i % 640, e.motion.y = i % 480;
            break;
        case 7:
        case 8:
            e.type = i % 10 == 7 ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            e.button.button = buttons[(i / 10) % 3];
            e.button.x = 10, e.button.y = 20;
            break;
        default:
            e.type = SDL_MOUSEWHEEL;
            e.wheel.y = (i / 10) % 2 ? 1 : -2;
            break;
        }
        events.push_back(e);
    }
    return events;
}

void Frame()
{
    IO_SavePreviousPointers();
    IO_Update();
}

void StartCounting()
{
    s_countedThread = pthread_self();
    s_allocations.store(0);
    s_counting.store(true);
}

void ReportAllocations(benchmark::State& state)
{
    s_counting.store(false);
    state.counters["allocs_per_frame"] = double(s_allocations.load()) / double(state.iterations());
    state.counters["events_per_frame"] = double(state.range(0));
}

// The translator and the intake on events handed over directly, then the
// latch.
void BM_IntakeAndLatch(benchmark::State& state)
{
    IO_Init(false, false, nullptr);
    IO_InstallSdlInput();
    const std::vector<SDL_Event> events = FrameEvents(int(state.range(0)));
    for (int warm = 0; warm < 3; ++warm) {
        for (const SDL_Event& e : events) g_WindowEventHook(e);
        Frame();
    }
    StartCounting();
    for (auto _ : state) {
        for (const SDL_Event& e : events) g_WindowEventHook(e);
        Frame();
        benchmark::DoNotOptimize(g_InputState.keyHeld[65]);
    }
    ReportAllocations(state);
    IO_Shutdown();
}
BENCHMARK(BM_IntakeAndLatch)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The events through SDL's queue (pushed as the window system would post
// them) and the engine's pump, then the latch: what a frame of the engine
// does with them, SDL's queue included.
void BM_PumpIntakeAndLatch(benchmark::State& state)
{
    Window_Create(64, 64);
    if (Window_Handle() == nullptr) {
        state.SkipWithError("no window (SDL video did not start)");
        return;
    }
    IO_Init(false, false, nullptr);
    IO_InstallSdlInput();
    const std::vector<SDL_Event> events = FrameEvents(int(state.range(0)));
    auto pushAll = [&events] {
        for (const SDL_Event& e : events) {
            SDL_Event copy = e;
            SDL_PushEvent(&copy);
        }
    };
    for (int warm = 0; warm < 3; ++warm) {
        pushAll();
        Window_PumpEvents();
        Frame();
    }
    StartCounting();
    for (auto _ : state) {
        pushAll();
        Window_PumpEvents();
        Frame();
        benchmark::DoNotOptimize(g_InputState.keyHeld[65]);
    }
    ReportAllocations(state);
    IO_Shutdown();
    Window_Destroy();
}
BENCHMARK(BM_PumpIntakeAndLatch)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    // The counter must see an allocation, or its zeros prove nothing.
    StartCounting();
    delete new std::vector<int>(1000, 7);
    s_counting.store(false);
    if (s_allocations.load() == 0) {
        fprintf(stderr, "InputBench: the allocation counter saw no allocation of a test vector\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
