// The engine in a real X window (a private Xvfb server): xdotool types and
// clicks through the X test extension, the game prints what its input
// builtins see each frame, and xwininfo reads the client size after
// window_set_size. Skipped, with the reason, when Xvfb or the X tools are
// not installed (scripts/install-deps.sh installs them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/EngineRun.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include "tests/TestPath.h"

using namespace enginetest;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CREATE = 0, STEP = 3, MOUSE = 6, KEY_PRESS = 9;
constexpr const char* kCaption = "QVXvfbInput";

bool OnPath(const std::string& tool)
{
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string file = dirs.substr(at, end - at) + "/" + tool;
        if (access(file.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// A child process whose standard output and error come back through a pipe
// that the test reads as it goes.
class Child {
public:
    // `env` entries are "NAME=value" set in the child only; `keepFd` is a
    // descriptor left open in it (Xvfb's -displayfd).
    bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, int keepFd = -1)
    {
        int fds[2];
        if (pipe(fds) != 0) return false;
        m_pid = fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            setpgid(0, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != keepFd) close(fd);
            for (const std::string& e : env) putenv(strdup(e.c_str()));
            std::vector<char*> argv;
            std::vector<std::string> copies = args;
            for (std::string& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_out = fds[0];
        fcntl(m_out, F_SETFL, O_NONBLOCK);
        return true;
    }
    ~Child() { Stop(SIGKILL); }

    // Reads what has arrived, waiting up to `ms` for something.
    void Read(int ms)
    {
        if (m_out < 0) return;
        pollfd p {m_out, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return;
        char buf[65536];
        for (;;) {
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0) {
                if (n == 0) close(m_out), m_out = -1;
                return;
            }
            m_output.append(buf, size_t(n));
        }
    }
    // Waits until `done` holds of the output or the time is up.
    bool WaitFor(const std::function<bool(const std::string&)>& done, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(m_output)) {
            if (Clock::now() >= deadline || (m_out < 0 && !Running())) return done(m_output);
            Read(50);
        }
        return true;
    }
    bool Running()
    {
        if (m_pid <= 0) return false;
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        return true;
    }
    // Waits for the exit; the code, or -1 when it had to be killed.
    int Wait(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Running() && Clock::now() < deadline) Read(50);
        if (Running()) Stop(SIGKILL);
        Read(0);
        return m_exit;
    }
    void Stop(int sig)
    {
        if (m_pid > 0) {
            kill(m_pid, sig);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_out >= 0) close(m_out), m_out = -1;
    }
    const std::string& Output() const { return m_output; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_exit = -1;
    std::string m_output;
};

// A private X server on a display number it picks itself.
class Xvfb {
public:
    bool Start(std::string* error)
    {
        int fds[2];
        if (pipe(fds) != 0) return false;
        const bool started = m_server.Start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                             "1024x768x24", "-nolisten", "tcp", "-noreset"},
                                            {}, fds[1]);
        close(fds[1]);
        std::string number;
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (started && Clock::now() < deadline) {
            pollfd p {fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1) break;
            if (c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            m_server.Read(100);
            *error = "Xvfb did not report a display: " + m_server.Output();
            return false;
        }
        m_display = ":" + number;
        return true;
    }
    const std::string& Display() const { return m_display; }
    // Terminated, not killed, so the server removes its socket and lock.
    ~Xvfb() { m_server.Stop(SIGTERM); }

private:
    Child m_server;
    std::string m_display;
};

// Runs an X tool on the display and returns its output (empty on failure).
std::string Tool(const std::string& display, const std::vector<std::string>& args, int* exitCode = nullptr)
{
    Child c;
    if (!c.Start(args, {"DISPLAY=" + display})) return "";
    const int code = c.Wait(10000);
    if (exitCode != nullptr) *exitCode = code;
    return c.Output();
}

// Asks a window to close the way a window manager does when its close
// button is pressed (WM_DELETE_WINDOW).
bool SendClose(const std::string& display, const std::string& window)
{
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    const Window w = Window(std::stoul(window));
    XEvent e {};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d, w, False, NoEventMask, &e) != 0;
    XFlush(d);
    XCloseDisplay(d);
    return sent;
}

// The lines after each "@f" mark, one frame per mark; the last frame only
// once it is complete (another mark follows).
std::vector<Lines> Frames(const std::string& output)
{
    std::vector<Lines> frames;
    size_t at = 0;
    while (at < output.size()) {
        const size_t end = output.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        if (line == "@f") frames.emplace_back();
        else if (!frames.empty()) frames.back().push_back(line);
    }
    if (!frames.empty()) frames.pop_back();
    return frames;
}

// Frame line order (see Step below).
enum Field {
    KSTRING, CHECK_B, PRESSED_B, RELEASED_B, LASTKEY, MX, MY, LEFT, RIGHT, MIDDLE,
    CTRL, RCTRL, SHIFT, LSHIFT, FIELDS
};

bool AnyFrame(const std::string& out, size_t from, const std::function<bool(const Lines&)>& test)
{
    const std::vector<Lines> f = Frames(out);
    for (size_t i = from; i < f.size(); ++i)
        if (f[i].size() >= FIELDS && test(f[i])) return true;
    return false;
}

Lines PrintCall(const std::string& function, int32_t arg)
{
    return {"push.i " + std::to_string(arg), "conv.i.v", "call.i " + function + " argc=1",
            "call.i show_debug_message argc=1", "popz.v"};
}

std::string Game()
{
    const Lines step = Print("@f") + PrintVar("builtin.keyboard_string") + PrintCall("keyboard_check", 66) +
                       PrintCall("keyboard_check_pressed", 66) + PrintCall("keyboard_check_released", 66) +
                       PrintVar("builtin.keyboard_lastkey") + PrintVar("builtin.mouse_x") +
                       PrintVar("builtin.mouse_y") + PrintCall("mouse_check_button", 1) +
                       PrintCall("mouse_check_button", 2) + PrintCall("mouse_check_button", 3) +
                       PrintCall("keyboard_check", 17) + PrintCall("keyboard_check", 163) +
                       PrintCall("keyboard_check", 16) + PrintCall("keyboard_check", 160);
    std::string events = Event(CREATE, 0, CallString("window_set_caption", kCaption)) + "," + Event(STEP, 0, step);
    // Global pressed events of the left, right and middle buttons; the wheel.
    for (int n : {53, 54, 55, 60, 61}) events += "," + Event(MOUSE, n, Print("@ev" + std::to_string(n)));
    events += "," + Event(KEY_PRESS, 83, Call("window_set_size", {400, 300}) + Print("@sized")); // S key
    return "{\"general\": {\"projectName\": \"XvfbInput\", \"speed\": 60, \"roomOrder\": [0]}, \"objects\": "
           "[{\"name\": \"obj\", \"events\": [" +
           events +
           "]}], \"rooms\": [{\"name\": \"r\", \"width\": 640, \"height\": 480, \"instances\": [{\"object\": "
           "\"obj\"}]}]}";
}

bool Has(const std::string& out, const std::string& line) { return out.find("\n" + line + "\n") != std::string::npos; }

} // namespace

TEST(XvfbInput, KeysTextButtonsPointerAndWindowSizeInARealWindow)
{
    for (const char* tool : {"Xvfb", "xdotool", "xwininfo"})
        if (!OnPath(tool))
            GTEST_SKIP() << tool << " is not installed (Debian xvfb, xdotool, x11-utils; scripts/install-deps.sh); "
                         << "the real-window input test did not run";

    Xvfb x;
    std::string error;
    ASSERT_TRUE(x.Start(&error)) << error;
    const std::string display = x.Display();

    Child engine;
    // The x11 driver: the other engine tests force the offscreen one, which
    // has no input at all.
    ASSERT_TRUE(engine.Start({TestPath(QVRUNNER_PATH), "-game", WriteGame(Game())},
                             {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11"}));
    const auto frames = [](size_t n) { return [n](const std::string& o) { return Frames(o).size() >= n; }; };
    ASSERT_TRUE(engine.WaitFor(frames(2), 30000)) << engine.Output();

    // The window is shown at its first present. It is found by its process:
    // xdotool's name search does not read the UTF-8 title SDL sets.
    int code = 0;
    std::string id = Tool(display, {"xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                    std::to_string(engine.Pid())}, &code);
    ASSERT_EQ(code, 0) << id << engine.Output();
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    // Without a window manager the focus is set by hand; the pointer goes
    // into the window as well, for servers that follow it.
    Tool(display, {"xdotool", "mousemove", "--window", id, "10", "10"});
    Tool(display, {"xdotool", "windowfocus", "--sync", id}, &code);
    ASSERT_EQ(code, 0);
    const int timeout = 15000;

    // Text.
    size_t from = Frames(engine.Output()).size();
    Tool(display, {"xdotool", "type", "--delay", "30", "hello"});
    EXPECT_TRUE(engine.WaitFor([&](const std::string& o) {
        return AnyFrame(o, from, [](const Lines& f) { return f[KSTRING] == "hello"; });
    }, timeout)) << engine.Output().substr(engine.Output().size() > 3000 ? engine.Output().size() - 3000 : 0);

    // A key held: pressed once, held, then released.
    from = Frames(engine.Output()).size();
    Tool(display, {"xdotool", "keydown", "b"});
    EXPECT_TRUE(engine.WaitFor([&](const std::string& o) {
        return AnyFrame(o, from, [](const Lines& f) { return f[CHECK_B] == "1" && f[LASTKEY] == "66"; });
    }, timeout));
    EXPECT_TRUE(AnyFrame(engine.Output(), from, [](const Lines& f) { return f[PRESSED_B] == "1"; }));
    from = Frames(engine.Output()).size();
    Tool(display, {"xdotool", "keyup", "b"});
    EXPECT_TRUE(engine.WaitFor([&](const std::string& o) {
        return AnyFrame(o, from, [](const Lines& f) { return f[RELEASED_B] == "1" && f[CHECK_B] == "0"; });
    }, timeout));

    // Right Ctrl: the generic code and the side's; left Shift: the side
    // from the keyboard state while the generic code is held.
    struct Modifier {
        const char* xKey;
        Field generic, side;
    } modifiers[] = {{"Control_R", CTRL, RCTRL}, {"Shift_L", SHIFT, LSHIFT}};
    for (const Modifier& m : modifiers) {
        from = Frames(engine.Output()).size();
        Tool(display, {"xdotool", "keydown", m.xKey});
        EXPECT_TRUE(engine.WaitFor([&](const std::string& o) {
            return AnyFrame(o, from, [&](const Lines& f) { return f[m.generic] == "1" && f[m.side] == "1"; });
        }, timeout)) << m.xKey;
        from = Frames(engine.Output()).size();
        Tool(display, {"xdotool", "keyup", m.xKey});
        EXPECT_TRUE(engine.WaitFor([&](const std::string& o) {
            return AnyFrame(o, from, [&](const Lines& f) { return f[m.generic] == "0" && f[m.side] == "0"; });
        }, timeout)) << m.xKey;
    }

    // The pointer, in client pixels of a 640x480 room in a 640x480 window.
    from = Frames(engine.Output()).size();
    Tool(display, {"xdotool", "mousemove", "--window", id, "123", "45"});
    EXPECT_TRUE(engine.WaitFor([&](const std::string& o) {
        return AnyFrame(o, from, [](const Lines& f) { return f[MX] == "123" && f[MY] == "45"; });
    }, timeout));

    // X buttons 1, 3 and 2 are left, right and middle: the engine's 1, 2
    // and 3 and the global pressed events 53, 54 and 55.
    struct Click {
        const char* xButton;
        Field held;
        const char* event;
    } clicks[] = {{"1", LEFT, "@ev53"}, {"3", RIGHT, "@ev54"}, {"2", MIDDLE, "@ev55"}};
    for (const Click& c : clicks) {
        from = Frames(engine.Output()).size();
        Tool(display, {"xdotool", "mousedown", c.xButton});
        EXPECT_TRUE(engine.WaitFor([&](const std::string& o) {
            return AnyFrame(o, from, [&](const Lines& f) { return f[c.held] == "1"; });
        }, timeout)) << "X button " << c.xButton;
        Tool(display, {"xdotool", "mouseup", c.xButton});
        EXPECT_TRUE(engine.WaitFor([&](const std::string& o) { return Has(o, c.event); }, timeout))
            << "X button " << c.xButton;
        // While it is held, no other button is.
        EXPECT_FALSE(AnyFrame(engine.Output(), from, [&](const Lines& f) {
            const std::string only = c.held == LEFT ? "100" : c.held == RIGHT ? "010" : "001";
            return f[c.held] == "1" && f[LEFT] + f[RIGHT] + f[MIDDLE] != only;
        })) << "X button " << c.xButton;
    }
    // Wheel notches: X buttons 4 (up) and 5 (down).
    Tool(display, {"xdotool", "click", "4"});
    EXPECT_TRUE(engine.WaitFor([](const std::string& o) { return Has(o, "@ev60"); }, timeout));
    Tool(display, {"xdotool", "click", "5"});
    EXPECT_TRUE(engine.WaitFor([](const std::string& o) { return Has(o, "@ev61"); }, timeout));
    for (const char* other : {"@ev53", "@ev54", "@ev55"}) {
        const std::string& o = engine.Output();
        EXPECT_EQ(o.find("\n" + std::string(other) + "\n"), o.rfind("\n" + std::string(other) + "\n"))
            << other << " fired more than once";
    }

    // window_set_size: the client area the X server reports.
    Tool(display, {"xdotool", "key", "s"});
    ASSERT_TRUE(engine.WaitFor([](const std::string& o) { return Has(o, "@sized"); }, timeout)) << engine.Output();
    std::string info;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    while (Clock::now() < deadline) {
        info = Tool(display, {"xwininfo", "-id", id});
        if (info.find("Width: 400\n") != std::string::npos && info.find("Height: 300\n") != std::string::npos) break;
        engine.Read(100); // the frames run the resize countdown meanwhile
    }
    EXPECT_NE(info.find("Width: 400\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 300\n"), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("\"") + kCaption + "\""), std::string::npos) << info;

    // Closing the window ends the game with the end line.
    ASSERT_TRUE(SendClose(display, id));
    const int exitCode = engine.Wait(timeout);
    EXPECT_NE(engine.Output().find("\n###game_end###254\n"), std::string::npos) << engine.Output();
    EXPECT_EQ(exitCode, 0) << engine.Output();
}

namespace {

// show_debug_message(ds_map_find_value(event_data, key))
Lines PrintEventData(const std::string& key)
{
    return {"push.s \"" + key + "\"", "conv.s.v", "push.v builtin.event_data", "call.i ds_map_find_value argc=2",
            "call.i show_debug_message argc=1", "popz.v"};
}

// Two 64 x 64 boxes with a tap event and a global tap event each.
std::string GestureGame()
{
    std::string hex;
    for (int i = 0; i < 64 * 64; ++i) hex += "FFFFFFFF";
    const std::string sprite =
        "{\"name\": \"qv_pad\", \"origin\": [0, 0], \"frames\": [{\"rgba\": \"" + hex + "\", \"width\": 64, \"height\": 64}]}";
    // A long drag time: a slow machine's held frames stay a tap.
    const std::string events = Event(CREATE, 0, CallString("window_set_caption", kCaption) +
                                                    Call("gesture_drag_time", {10})) + "," +
                               Event(STEP, 0, Print("@f")) + "," +
                               Event(13, 0, Print("@tap") + PrintVar("self.x") + PrintEventData("tapcount") +
                                                PrintEventData("rawposX") + PrintEventData("rawposY") +
                                                PrintEventData("touch")) +
                               "," + Event(13, 64, Print("@gtap") + PrintVar("self.x"));
    return "{\"general\": {\"projectName\": \"XvfbGesture\", \"speed\": 60, \"roomOrder\": [0]}, \"sprites\": [" +
           sprite + "], \"objects\": [{\"name\": \"pad\", \"sprite\": 0, \"events\": [" + events +
           "]}], \"rooms\": [{\"name\": \"r\", \"width\": 640, \"height\": 480, \"instances\": [{\"object\": "
           "\"pad\", \"x\": 100, \"y\": 100}, {\"object\": \"pad\", \"x\": 300, \"y\": 100}]}]}";
}

} // namespace

// A click in a real window is a tap: the instance under it gets the tap
// event with its map in event_data, every instance the global one.
TEST(XvfbInput, ClickIsATapOnTheInstanceUnderIt)
{
    for (const char* tool : {"Xvfb", "xdotool"})
        if (!OnPath(tool))
            GTEST_SKIP() << tool << " is not installed (Debian xvfb, xdotool; scripts/install-deps.sh); "
                         << "the real-window gesture test did not run";
    Xvfb x;
    std::string error;
    ASSERT_TRUE(x.Start(&error)) << error;
    const std::string display = x.Display();
    Child engine;
    ASSERT_TRUE(engine.Start({TestPath(QVRUNNER_PATH), "-game", WriteGame(GestureGame())},
                             {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11"}));
    const auto frames = [](size_t n) { return [n](const std::string& o) { return Frames(o).size() >= n; }; };
    ASSERT_TRUE(engine.WaitFor(frames(2), 30000)) << engine.Output();
    int code = 0;
    std::string id = Tool(display, {"xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                    std::to_string(engine.Pid())}, &code);
    ASSERT_EQ(code, 0) << id << engine.Output();
    id = id.substr(0, id.find('\n'));
    Tool(display, {"xdotool", "mousemove", "--window", id, "120", "130"});
    Tool(display, {"xdotool", "windowfocus", "--sync", id});
    const int timeout = 15000;
    // Held over a few frames: a press and release that no step sees held
    // is no contact at all.
    Tool(display, {"xdotool", "mousedown", "1"});
    const size_t pressed = Frames(engine.Output()).size();
    ASSERT_TRUE(engine.WaitFor(frames(pressed + 3), timeout)) << engine.Output();
    Tool(display, {"xdotool", "mouseup", "1"});
    ASSERT_TRUE(engine.WaitFor([](const std::string& o) {
        return o.find("@gtap\n300\n") != std::string::npos && o.find("@gtap\n100\n") != std::string::npos;
    }, timeout)) << engine.Output();
    const std::string out = engine.Output();
    EXPECT_NE(out.find("@tap\n100\n1\n120\n130\n0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("@tap\n300\n"), std::string::npos) << out;
    // The instance event comes before the global ones.
    EXPECT_LT(out.find("@tap\n"), out.find("@gtap\n")) << out;
    ASSERT_TRUE(SendClose(display, id));
    EXPECT_EQ(engine.Wait(timeout), 0) << engine.Output();
}
