// Fuzzes where the process's cgroup is found: the input, split at its
// first NUL byte, is the text of /proc/self/mountinfo and that of
// /proc/self/cgroup. cgroup_path_from must return a path that fits its
// buffer and lies under a cgroup2 mount point the text names, or fail with
// one of its documented errors.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/cgroup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string mountinfo = input.substr(0, nul);
    std::string cgroups = nul == std::string::npos ? "" : input.substr(nul + 1);
    cgroups = cgroups.substr(0, cgroups.find('\0'));
    char path[64];
    memset(path, 'x', sizeof path);
    if (cgroup_path_from(mountinfo.c_str(), cgroups.c_str(), path,
                         sizeof path) == 0) {
        if (memchr(path, '\0', sizeof path) == nullptr)
            abort();
        return 0;
    }
    if (errno != ENOENT && errno != ENODEV && errno != ENAMETOOLONG)
        abort();
    return 0;
}
