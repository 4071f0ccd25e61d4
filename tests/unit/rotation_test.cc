// The old names of a rotated output file: which names move where, gaps,
// keep 0, and planted links, FIFOs and directories, moved as themselves.
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvand.h"
#include "support.h"

namespace {

// A directory's entries, each as "f:CONTENT" (a file), "l" (a link to the
// victim, a file outside), "p" (a FIFO) or "d" (a directory).
using listing = std::map<std::string, std::string>;

void plant(const scoped_temp_dir &dir, const std::string &name,
           const std::string &what, const std::string &victim)
{
    std::string path = dir / name;
    switch (what[0]) {
    case 'f': write_file(path, what.substr(2)); break;
    case 'l': ASSERT_EQ(0, symlink(victim.c_str(), path.c_str())); break;
    case 'p': ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); break;
    case 'd':
        ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        write_file(path + "/inside", "x");
        break;
    }
}

listing list_dir(const scoped_temp_dir &dir, const std::string &victim)
{
    listing entries;
    DIR *d = opendir(dir.path().c_str());
    if (d == nullptr)
        return entries;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir / name;
        struct stat st;
        if (lstat(path.c_str(), &st) < 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            std::string to(target, n > 0 ? static_cast<size_t>(n) : 0);
            entries[name] = to == victim ? "l" : "l:" + to;
        } else if (S_ISFIFO(st.st_mode)) {
            entries[name] = "p";
        } else if (S_ISDIR(st.st_mode)) {
            entries[name] = "d";
        } else {
            entries[name] = "f:" + read_file(path);
        }
    }
    closedir(d);
    return entries;
}

struct shift_case {
    const char *what;
    listing before;
    int keep;
    const char *warning; // the start of the one warning; null: none
    listing after;
};

const shift_case shift_cases[] = {
    {"the first rotation", {{"log", "f:0"}}, 3, nullptr, {{"log.1", "f:0"}}},
    {"a full set: the oldest goes",
     {{"log", "f:0"}, {"log.1", "f:1"}, {"log.2", "f:2"}, {"log.3", "f:3"}}, 3, nullptr,
     {{"log.1", "f:0"}, {"log.2", "f:1"}, {"log.3", "f:2"}}},
    {"keep 1", {{"log", "f:0"}, {"log.1", "f:1"}}, 1, nullptr, {{"log.1", "f:0"}}},
    // Only the names below the gap move: the file above it stays.
    {"a gap", {{"log", "f:0"}, {"log.1", "f:1"}, {"log.3", "f:3"}}, 3, nullptr,
     {{"log.1", "f:0"}, {"log.2", "f:1"}, {"log.3", "f:3"}}},
    // Names past the keep count are not ours to remove.
    {"names past the count", {{"log", "f:0"}, {"log.1", "f:1"}, {"log.2", "f:2"}}, 1, nullptr,
     {{"log.1", "f:0"}, {"log.2", "f:2"}}},
    // With keep 0 the next file replaces the file itself.
    {"keep 0", {{"log", "f:0"}, {"log.1", "f:1"}}, 0, nullptr,
     {{"log", "f:0"}, {"log.1", "f:1"}}},
    {"the file already gone", {{"log.1", "f:1"}}, 3, nullptr, {{"log.1", "f:1"}}},
    // What someone planted under an old name moves or goes as itself.
    {"a link moved up", {{"log", "f:0"}, {"log.1", "l"}}, 2, nullptr,
     {{"log.1", "f:0"}, {"log.2", "l"}}},
    {"a link replaced", {{"log", "f:0"}, {"log.1", "l"}}, 1, nullptr,
     {{"log.1", "f:0"}}},
    {"a FIFO moved up", {{"log", "f:0"}, {"log.1", "p"}}, 2, nullptr,
     {{"log.1", "f:0"}, {"log.2", "p"}}},
    {"a FIFO replaced", {{"log", "f:0"}, {"log.1", "p"}}, 1, nullptr, {{"log.1", "f:0"}}},
    // A directory cannot be replaced: nothing below it moves, no file is lost.
    {"a directory in the way", {{"log", "f:0"}, {"log.1", "f:1"}, {"log.2", "d"}}, 2,
     "rename: /shown/log.1: ",
     {{"log", "f:0"}, {"log.1", "f:1"}, {"log.2", "d"}}},
    {"a directory as the file", {{"log", "d"}, {"log.1", "f:1"}}, 1, "rename: /shown/log: ",
     {{"log", "d"}, {"log.1", "f:1"}}},
};

TEST(ShiftOldNames, MovesEachNameAsItself)
{
    for (const shift_case &c : shift_cases) {
        SCOPED_TRACE(c.what);
        scoped_temp_dir outside;
        write_file(outside / "victim", "untouched");
        scoped_temp_dir dir;
        std::string victim = outside / "victim";
        for (const auto &[name, what] : c.before)
            plant(dir, name, what, victim);
        int dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        child_outcome got = run_in_child([&] {
            return shift_old_names(dir_fd, "log", "/shown/log", c.keep, false) ? 0 : 1;
        });
        close(dir_fd);
        EXPECT_EQ(c.warning == nullptr ? 0 : 1, got.status);
        EXPECT_EQ(c.after, list_dir(dir, victim));
        EXPECT_EQ("untouched", read_file(victim));
        // A failure says which call and which name, on one line.
        if (c.warning == nullptr) {
            EXPECT_EQ("", got.err);
        } else {
            std::string start = program_invocation_short_name + std::string(": ") + c.warning;
            EXPECT_EQ(0u, got.err.find(start)) << got.err;
            EXPECT_EQ(got.err.size() - 1, got.err.find('\n')) << got.err;
        }
    }
}

TEST(ShiftOldNames, QuietAfterTheFirstFailure)
{
    scoped_temp_dir dir;
    plant(dir, "log", "f:0", "");
    plant(dir, "log.1", "d", "");
    int dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    child_outcome got = run_in_child(
        [&] { return shift_old_names(dir_fd, "log", "log", 1, true) ? 0 : 1; });
    close(dir_fd);
    EXPECT_EQ(1, got.status);
    EXPECT_EQ("", got.err);
}

TEST(RotationNames, FitAComponent)
{
    std::string longest(NAME_MAX - 5, 'a'); // room for ".1000"
    EXPECT_TRUE(rotation_names_fit(longest.c_str(), 1000));
    EXPECT_FALSE(rotation_names_fit((longest + "a").c_str(), 1000));
    EXPECT_TRUE(rotation_names_fit((longest + "a").c_str(), 999));
    EXPECT_TRUE(rotation_names_fit("log", 0));
}

} // namespace
