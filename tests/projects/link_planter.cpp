// A teammate who can write the shared folder, in a process of its own: it watches the folder with
// inotify and, as soon as a new entry whose name matches PATTERN (fnmatch; every entry without
// it) appears there, renames a link to TARGET over it.
//   link_planter FOLDER TARGET [PATTERN]
// prints "watching" once it watches; when its input ends it prints "planted N", the number of
// entries it put its link in place of, and ends.

#include <fnmatch.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
const char kOwnLinks[] = ".planted";

// Puts a new link to `target` in place of `name`; true when the rename went through.
bool Plant(const std::string& folder, const std::string& target, const char* name, long number) {
    const std::string link = folder + '/' + kOwnLinks + std::to_string(number);
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        return false;
    }
    if (::rename(link.c_str(), (folder + '/' + name).c_str()) != 0) {
        ::unlink(link.c_str());
        return false;
    }
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: link_planter FOLDER TARGET [PATTERN]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string target = argv[2];
    const char* pattern = argc == 4 ? argv[3] : "*";
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) {
        std::perror("inotify");
        return 1;
    }
    std::printf("watching\n");
    std::fflush(stdout);
    long planted = 0;
    long made = 0;
    alignas(inotify_event) char events[64 * 1024];
    pollfd sources[2] = {{watch, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    while (::poll(sources, 2, -1) >= 0) {
        if (sources[0].revents & POLLIN) {
            const ssize_t length = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && std::strncmp(event->name, kOwnLinks, sizeof kOwnLinks - 1) &&
                    ::fnmatch(pattern, event->name, 0) == 0) {
                    planted += Plant(folder, target, event->name, made++) ? 1 : 0;
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        char byte = 0;
        if ((sources[1].revents & (POLLIN | POLLHUP)) && ::read(STDIN_FILENO, &byte, 1) <= 0) {
            break;
        }
    }
    std::printf("planted %ld\n", planted);
    return 0;
}
