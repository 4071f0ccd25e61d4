// Fuzzes the command line: the input, split at NUL bytes, is the argument
// vector after the program name. parse_options must either return with a
// command or end the process through usage() or errx() with one of the
// documented statuses and its message.
//
// The parse runs in this process, so that the fuzzer sees its coverage:
// this file defines exit() and errx(), which take the calls from
// config.cc, record the status and jump back here. The frames they leave
// (getopt_long's loop in parse_options) hold nothing to destroy. Anything
// else that calls exit() gets the C library's.
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <getopt.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "orvand.h"

namespace {

// Status recorded for a parse that returned.
constexpr int PARSED = -1;

const char help_tail[] = "  --help               -h         Show this help\n";

bool parsing = false;
int exit_status = PARSED;
sigjmp_buf back_to_test;

[[noreturn]] void fail(const char *what, int status, const std::string &err)
{
    fprintf(stderr, "options_fuzz: %s (status %d), stderr:\n%s\n", what, status,
            err.c_str());
    abort();
}

} // namespace

extern "C" void exit(int status) noexcept
{
    if (parsing) {
        parsing = false;
        exit_status = status;
        siglongjmp(back_to_test, 1);
    }
    using exit_function = void (*)(int);
    static exit_function libc_exit =
        reinterpret_cast<exit_function>(dlsym(RTLD_NEXT, "exit"));
    libc_exit(status);
    _exit(status);
}

// The C library's format: program name, ": ", the message, a newline.
extern "C" __attribute__((format(printf, 2, 3))) void
errx(int status, const char *format, ...)
{
    fprintf(stderr, "%s: ", program_invocation_short_name);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    exit(status);
}

namespace {

// Standard error goes to a memory file during the parse.
struct captured_stderr {
    int saved = -1;
    int file = -1;

    void start()
    {
        fflush(stderr);
        if (file < 0)
            file = memfd_create("stderr", MFD_CLOEXEC);
        saved = dup(STDERR_FILENO);
        if (file < 0 || saved < 0 || ftruncate(file, 0) < 0 ||
            lseek(file, 0, SEEK_SET) < 0 || dup2(file, STDERR_FILENO) < 0) {
            perror("capture stderr");
            abort();
        }
    }

    std::string stop()
    {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::string text;
        char buf[4096];
        ssize_t n;
        off_t offset = 0;
        while ((n = pread(file, buf, sizeof buf, offset)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            offset += n;
        }
        return text;
    }
};

captured_stderr capture;

bool ends_with(const std::string &text, const char *tail)
{
    size_t len = strlen(tail);
    return text.size() >= len &&
           text.compare(text.size() - len, len, tail) == 0;
}

bool starts_with(const std::string &text, const char *head)
{
    return text.rfind(head, 0) == 0;
}

void check_outcome(int status, const std::string &err)
{
    switch (status) {
    case PARSED:
        if (!err.empty())
            fail("message from a parse that succeeded", status, err);
        return;
    case 0:
        // --version (or an abbreviation) says nothing on standard error.
        if (err.empty())
            return;
        if (!starts_with(err, "usage: orvand ") || !ends_with(err, help_tail))
            fail("-h without the usage text", status, err);
        return;
    case 1:
        // getopt_long may name the bad option on a line of its own first.
        if (!ends_with(err, help_tail) ||
            (!starts_with(err, "usage: orvand ") &&
             !starts_with(err, "orvand: ")))
            fail("status 1 without the usage text", status, err);
        return;
    case 4:
        if (err != "orvand: unrecognized syslog priority\n")
            fail("wrong message", status, err);
        return;
    case 5:
        if (err != "orvand: unrecognized syslog facility\n")
            fail("wrong message", status, err);
        return;
    case 6:
        // The long-only options' messages quote the value, which may hold
        // anything, a newline included.
        if (err != "orvand: unrecognized listening mask\n" &&
            err != "orvand: invalid restart delay\n" &&
            err != "orvand: --rotate-size needs an output file (-o)\n" &&
            err != "orvand: --rotate-keep needs --rotate-size\n" &&
            !((starts_with(err, "orvand: invalid ") ||
               starts_with(err, "orvand: unrecognized stamp format \"")) &&
              ends_with(err, "\n")))
            fail("wrong message", status, err);
        return;
    default: fail("undocumented exit status", status, err);
    }
}

void check_state(const struct run_state &state, char **argv, int argc)
{
    if (state.command_argv == nullptr || state.command_argv < argv + 1 ||
        state.command_argv >= argv + argc || *state.command_argv == nullptr)
        fail("no command after a successful parse", PARSED, "");
    if (state.output_mask < 0 || state.output_mask > 3)
        fail("output mask out of range", PARSED, "");
    if (state.restart_wanted && state.restart_delay_secs < 1)
        fail("restart delay below 1", PARSED, "");
    if (argv[0] != std::string("orvand"))
        fail("argv[0] not given back", PARSED, "");
    if (state.rotate_size != 0 &&
        (state.rotate_size < ROTATE_SIZE_MIN || state.output_file == nullptr))
        fail("rotation size below the least, or without a file", PARSED, "");
    if (state.rotate_keep < 0 || state.rotate_keep > ROTATE_KEEP_MAX)
        fail("rotation keep count out of range", PARSED, "");
}

// Kept outside the frames that the jump leaves.
std::vector<std::string> words;
std::vector<char *> argv;
struct run_state state;
char program_name[] = "orvand";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    words.assign(1, program_name);
    std::string word;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0)
        words.push_back(word);
    argv.clear();
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());

    state = run_state();
    program_invocation_short_name = program_name;
    optind = 0; // a full restart of getopt_long, as in a new process
    exit_status = PARSED;
    capture.start();
    if (sigsetjmp(back_to_test, 0) == 0) {
        parsing = true;
        parse_options(argc, argv.data(), &state);
        parsing = false;
    }
    std::string err = capture.stop();
    check_outcome(exit_status, err);
    if (exit_status == PARSED)
        check_state(state, argv.data(), argc);
    return 0;
}
