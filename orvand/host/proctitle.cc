#include "proctitle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

char *title_area;
size_t title_area_size;
// Bytes of the area that held the argument strings; the environment's
// follow.
size_t argv_area_size;

// Moves end past every string of strings that begins exactly where end
// points, in order: the end of the run of strings laid out one after the
// other from there, or end itself when none begins there.
char *extend_area(char *end, char *const *strings)
{
    for (size_t i = 0; strings[i] != nullptr; i++)
        if (strings[i] == end)
            end = strings[i] + strlen(strings[i]) + 1;
    return end;
}

bool copy_strings(char **strings, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        strings[i] = strdup(strings[i]);
        if (strings[i] == nullptr)
            return false;
    }
    return true;
}

// The copied strings, and the array environ is set to, kept here: glibc's
// clearenv() at exit drops environ, and unsetenv() takes strings out of
// its array, and neither may make a copy look lost to a leak checker.
char **environment_copy;
char **environment_array;

bool copy_environment(void)
{
    size_t count = 0;
    while (environ[count] != nullptr)
        count++;
    environment_copy = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    environment_array = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    if (environment_copy == nullptr || environment_array == nullptr)
        return false;
    memcpy(environment_copy, environ, count * sizeof(char *));
    if (!copy_strings(environment_copy, count))
        return false;
    memcpy(environment_array, environment_copy, count * sizeof(char *));
    environ = environment_array;
    return true;
}

bool copy_invocation_names(void)
{
    char *name = strdup(program_invocation_name);
    if (name == nullptr)
        return false;
    program_invocation_name = name;
    char *short_name = strdup(program_invocation_short_name);
    if (short_name == nullptr)
        return false;
    program_invocation_short_name = short_name;
    return true;
}

} // namespace

void setproctitle_init(int argc, char **argv)
{
    if (argc < 1 || argv[0] == nullptr)
        return;
    char *start = argv[0];
    char *argv_end = extend_area(start, argv);
    char *end = extend_area(argv_end, environ);
    // Everything that lives in the area moves out of it first.
    if (!copy_invocation_names() || !copy_environment() ||
        !copy_strings(argv, static_cast<size_t>(argc)))
        return;
    title_area = start;
    title_area_size = static_cast<size_t>(end - start);
    argv_area_size = static_cast<size_t>(argv_end - start);
}

void setproctitle(const char *format, ...)
{
    if (title_area == nullptr || title_area_size < 2)
        return;
    int used = snprintf(title_area, title_area_size,
                        "%s: ", program_invocation_short_name);
    if (used < 0)
        return;
    size_t offset = static_cast<size_t>(used);
    if (offset < title_area_size) {
        va_list args;
        va_start(args, format);
        vsnprintf(title_area + offset, title_area_size - offset, format, args);
        va_end(args);
    }
    size_t len = strlen(title_area);
    memset(title_area + len, 0, title_area_size - len);
    // Linux shows the whole argument area in /proc/PID/cmdline, padding
    // included, unless its last byte is not NUL: then only the text up to
    // the first NUL, which is the title alone.
    if (len + 1 < argv_area_size)
        title_area[argv_area_size - 1] = ' ';
}
