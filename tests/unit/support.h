// Small file and descriptor helpers shared by the unit tests.
#ifndef ORVAND_TESTS_UNIT_SUPPORT_H
#define ORVAND_TESTS_UNIT_SUPPORT_H

#include <cstdio>
#include <poll.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

// The whole content of a file, or "(missing)".
inline std::string read_file(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "(missing)";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

inline void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Reads fd until end of file, or until nothing arrives for timeout_ms.
inline std::string read_all(int fd, int timeout_ms)
{
    std::string text;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

#endif
