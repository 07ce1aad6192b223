// The dialogs a player sees: SDL message boxes for messages and questions,
// zenity for text, login and file prompts when it is installed (Cancel
// otherwise). Without a display (or with -headless) a message is printed and
// every question and prompt is answered No / Cancel: nothing waits.
#include <SDL2/SDL.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/OutputChannel.h"
#include "io/Dialogs.h"
#include "vm/VMExec.h"

extern char** environ;

namespace {

// The most of zenity's answer that is read (a path or a typed text).
constexpr size_t kMaxReply = 64 * 1024;

bool NoScreenDriver(const char* driver)
{
    return driver && (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0);
}

// A person could answer: a display, and not a video driver that draws
// nowhere (the engine's tests run with one).
bool DisplayAvailable()
{
    if (g_Headless) return false;
    if (NoScreenDriver(getenv("SDL_VIDEODRIVER")) || NoScreenDriver(SDL_GetCurrentVideoDriver())) return false;
    const char* x = getenv("DISPLAY");
    const char* w = getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

bool ZenityInstalled()
{
    const char* path = getenv("PATH");
    if (!path) return false;
    std::string dirs = path;
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = (end > at ? dirs.substr(at, end - at) : std::string(".")) + "/zenity";
        if (access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Runs zenity with the arguments (no shell: texts are passed as they are);
// true when it ends with 0, its standard output (last line feed dropped) in
// *reply.
bool RunZenity(const std::vector<std::string>& arguments, std::string* reply)
{
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("zenity"));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    std::string out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < kMaxReply) out.append(chunk, size_t(n) < kMaxReply - out.size() ? size_t(n) : kMaxReply - out.size());
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (reply) *reply = out;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Title(const std::string& caption) { return "--title=" + caption; }

int ShowSdlBox(const std::string& caption, const std::string& text, bool question)
{
    const SDL_MessageBoxButtonData ok[] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "OK"}};
    const SDL_MessageBoxButtonData yesNo[] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
                                             {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"}};
    SDL_MessageBoxData data = {};
    data.flags = SDL_MESSAGEBOX_INFORMATION;
    data.title = caption.c_str();
    data.message = text.c_str();
    data.numbuttons = question ? 2 : 1;
    data.buttons = question ? yesNo : ok;
    int button = 0;
    if (SDL_ShowMessageBox(&data, &button) != 0) return -1;
    return button;
}

// The file filter "Text|*.txt|All|*.*" as zenity's filters.
void AddFilters(const std::string& filter, std::vector<std::string>* args)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= filter.size()) {
        size_t end = filter.find('|', at);
        if (end == std::string::npos) end = filter.size();
        parts.push_back(filter.substr(at, end - at));
        at = end + 1;
    }
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::string patterns = parts[i + 1];
        for (char& c : patterns)
            if (c == ';') c = ' ';
        args->push_back("--file-filter=" + parts[i] + " | " + patterns);
    }
}

class DefaultHost final : public DialogHost {
public:
    void Message(const std::string& caption, const std::string& text) override
    {
        if (!DisplayAvailable() || ShowSdlBox(caption, text, false) < 0) ShowMessageBox(text.c_str());
    }

    bool Question(const std::string& caption, const std::string& text) override
    {
        if (!DisplayAvailable()) {
            g_DebugOutput.Output("%s\n", text.c_str());
            return false;
        }
        return ShowSdlBox(caption, text, true) == 1;
    }

    bool Input(const std::string& caption, const std::string& prompt, std::string* answer) override
    {
        if (!DisplayAvailable() || !ZenityInstalled()) return false;
        return RunZenity({"--entry", Title(caption), "--text=" + prompt, "--entry-text=" + *answer}, answer);
    }

    bool File(bool save, const std::string& filter, const std::string& name, const std::string& directory,
              const std::string& title, std::string* path) override
    {
        if (!DisplayAvailable() || !ZenityInstalled()) return false;
        std::vector<std::string> args = {"--file-selection"};
        if (save) args.push_back("--save");
        if (!title.empty()) args.push_back(Title(title));
        const std::string start = directory.empty() ? name : directory + "/" + name;
        if (!start.empty()) args.push_back("--filename=" + start);
        AddFilters(filter, &args);
        return RunZenity(args, path);
    }

    // Each asynchronous dialog runs on a thread of its own and answers its
    // own request id; without a display it is answered Cancel at once.
    void ShowAsync(int32_t id, const DialogContent& c) override
    {
        if (!DisplayAvailable()) {
            if (c.kind == DIALOG_MESSAGE) {
                ShowMessageBox(c.message.c_str());
                AsyncDialog_Answer(id, true, "OK");
            } else {
                AsyncDialog_Answer(id, false, "");
            }
            return;
        }
        std::thread([id, c] {
            std::string reply;
            bool ok = false;
            const bool zenity = ZenityInstalled();
            switch (c.kind) {
            case DIALOG_MESSAGE:
                if (zenity) RunZenity({"--info", Title(c.caption), "--text=" + c.message}, nullptr);
                else ShowSdlBox(c.caption, c.message, false);
                AsyncDialog_Answer(id, true, "OK");
                return;
            case DIALOG_QUESTION:
                ok = zenity ? RunZenity({"--question", Title(c.caption), "--text=" + c.message}, nullptr)
                            : ShowSdlBox(c.caption, c.message, true) == 1;
                AsyncDialog_Answer(id, ok, ok ? "1" : "");
                return;
            case DIALOG_LOGIN: {
                // zenity prints "user|password"; the default user name is not
                // offered by it.
                ok = zenity && RunZenity({"--password", "--username", "--title=Login"}, &reply);
                const size_t bar = reply.find('|');
                AsyncDialog_Answer(id, ok, ok ? reply.substr(0, bar) : "",
                                   ok && bar != std::string::npos ? reply.substr(bar + 1) : "");
                return;
            }
            default:
                ok = zenity && RunZenity({"--entry", Title(c.caption), "--text=" + c.message,
                                          "--entry-text=" + c.text},
                                         &reply);
                AsyncDialog_Answer(id, ok, reply);
                return;
            }
        }).detach();
    }
};

} // namespace

DialogHost* Dialog_DefaultHost()
{
    static DefaultHost s_host;
    return &s_host;
}
