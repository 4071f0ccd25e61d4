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

// The end of the contiguous run of strings starting at start, or start
// when the next string does not follow directly.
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

bool copy_environment(void)
{
    size_t count = 0;
    while (environ[count] != nullptr)
        count++;
    char **copy = static_cast<char **>(calloc(count + 1, sizeof *copy));
    if (copy == nullptr)
        return false;
    memcpy(copy, environ, count * sizeof *copy);
    if (!copy_strings(copy, count))
        return false;
    environ = copy;
    return true;
}

} // namespace

void setproctitle_init(int argc, char **argv)
{
    if (argc < 1 || argv[0] == nullptr)
        return;
    char *start = argv[0];
    char *end = extend_area(start, argv);
    end = extend_area(end, environ);
    char *name = strdup(program_invocation_name);
    char *short_name = strdup(program_invocation_short_name);
    if (name == nullptr || short_name == nullptr || !copy_environment() ||
        !copy_strings(argv, static_cast<size_t>(argc)))
        return;
    program_invocation_name = name;
    program_invocation_short_name = short_name;
    title_area = start;
    title_area_size = static_cast<size_t>(end - start);
}

void setproctitle(const char *format, ...)
{
    if (title_area == nullptr || title_area_size < 2)
        return;
    int used = snprintf(title_area, title_area_size, "%s: ",
                        program_invocation_short_name);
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
}
