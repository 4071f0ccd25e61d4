// Reaps for the end-to-end tests what would otherwise wait for pid 1.
//
//   subreaper [-s FILE] COMMAND...   become a child subreaper, run COMMAND,
//                                    and reap every process that ends below
//                                    it until none is left; exit with
//                                    COMMAND's status
//
// A detached process started by COMMAND is reparented here, not to pid 1,
// so it disappears as soon as it ends (pid 1 may reap late) and its status
// can be seen: with -s, one line per reaped process is appended to FILE,
// "PID exited N" or "PID killed SIGNO".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void note_status(FILE *log, pid_t pid, int status)
{
    if (log == nullptr)
        return;
    if (WIFEXITED(status))
        std::fprintf(log, "%d exited %d\n", static_cast<int>(pid), WEXITSTATUS(status));
    else
        std::fprintf(log, "%d killed %d\n", static_cast<int>(pid), WTERMSIG(status));
    std::fflush(log);
}

int command_status(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    int first = 1;
    FILE *log = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "-s") == 0) {
        log = std::fopen(argv[2], "ae");
        if (log == nullptr) {
            std::perror(argv[2]);
            return 2;
        }
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: subreaper [-s FILE] COMMAND...\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
        std::perror("prctl");
        return 2;
    }
    pid_t command = fork();
    if (command < 0) {
        std::perror("fork");
        return 2;
    }
    if (command == 0) {
        if (log != nullptr)
            std::fclose(log);
        execvp(argv[first], argv + first);
        std::perror(argv[first]);
        _exit(127);
    }
    int result = 0;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; // ECHILD: nothing is left below
        }
        note_status(log, pid, status);
        if (pid == command)
            result = command_status(status);
    }
    return result;
}
