// The opener's rule against real directories, links, FIFOs and hard links:
// what it follows, what it refuses and why, and that the directory it
// reached stays the one it opens in.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/safe_open.h"
#include "support.h"

namespace {

constexpr int OUTPUT_FLAGS = O_WRONLY | O_APPEND | O_CREAT;

// One directory trusted (only we can write it), two that others can write
// (one of them sticky, as /tmp), a target beside them, and in each what an
// attacker or the administrator may have left.
class SafeOpen : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
        make_dir("trusted", 0755);
        make_dir("open", 0777);
        make_dir("sticky", 01777);
        make_dir("target", 0755);
        make_dir("open/dir", 0755);
        write_file(dir_ / "target/file", "target\n");
        const char *links[][2] = {
            {"open/link.log", "../target/file"},
            {"open/dangling.log", "../target/created-open"},
            {"open/dirlink", "../target"},
            {"open/null", "/dev/null"},
            {"sticky/link.log", "../target/file"},
            {"trusted/link.log", "../target/file"},
            {"trusted/dangling", "../target/created-trusted"},
            {"trusted/into-open", "../open/link.log"},
            {"trusted/dirlink", "../target"},
            {"trusted/dirlink-to-open", "../open/dirlink"},
            {"trusted/loop", "loop"},
            {"trusted/null", "/dev/null"},
        };
        for (const auto &link : links)
            ASSERT_EQ(0, symlink(link[1], (dir_ / link[0]).c_str())) << link[0];
        std::string abs = dir_ / "target/file";
        ASSERT_EQ(0, symlink(abs.c_str(), (dir_ / "trusted/abs").c_str()));
        ASSERT_EQ(0, mkfifo((dir_ / "open/fifo").c_str(), 0666));
        ASSERT_EQ(0, mkfifo((dir_ / "trusted/fifo").c_str(), 0666));
        ASSERT_EQ(0, link(abs.c_str(), (dir_ / "open/hard").c_str()));
    }
    void make_dir(const char *name, mode_t mode)
    {
        std::string path = dir_ / name;
        ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << name;
        ASSERT_EQ(0, chmod(path.c_str(), mode)) << name;
    }
    // Opens path (relative to the test directory, made absolute) as the
    // output file is opened; -1 with errno and why on failure.
    int open_output(const std::string &path, const char **why)
    {
        std::string full = path.empty() ? path : dir_ / path;
        const char *name = nullptr;
        int dir_fd = safe_open_parent(full.c_str(), &name, why);
        if (dir_fd < 0)
            return -1;
        int fd = safe_openat(dir_fd, name, OUTPUT_FLAGS, 0600, why);
        int saved = errno;
        close(dir_fd);
        errno = saved;
        return fd;
    }
    scoped_temp_dir dir_;
};

struct output_case {
    const char *path;
    int error;            // 0: opened
    bool refused;         // the rule refused (a reason is given)
    const char *receives; // the file that gets what is written, if any
    const char *absent;   // a file that must not come into being, if any
};

const output_case output_cases[] = {
    {"trusted/new.log", 0, false, "trusted/new.log", nullptr},
    {"open/new.log", 0, false, "open/new.log", nullptr},
    {"open/../trusted/dotdot.log", 0, false, "trusted/dotdot.log", nullptr},
    {"trusted//./new2.log", 0, false, "trusted/new2.log", nullptr},
    // Links in a directory only we can write are followed, by the rule.
    {"trusted/link.log", 0, false, "target/file", nullptr},
    {"trusted/abs", 0, false, "target/file", nullptr},
    {"trusted/dangling", 0, false, "target/created-trusted", nullptr},
    {"trusted/dirlink/x.log", 0, false, "target/x.log", nullptr},
    {"trusted/null", 0, false, nullptr, nullptr},
    // Whatever an attacker plants where others can write is refused.
    {"open/link.log", ELOOP, true, nullptr, nullptr},
    {"open/dangling.log", ELOOP, true, nullptr, "target/created-open"},
    {"open/dirlink/z.log", ELOOP, true, nullptr, "target/z.log"},
    {"open/null", ELOOP, true, nullptr, nullptr},
    {"open/fifo", EPERM, true, nullptr, nullptr},
    {"open/hard", EPERM, true, nullptr, nullptr},
    {"sticky/link.log", ELOOP, true, nullptr, nullptr},
    // Also when a trusted link leads into an untrusted directory.
    {"trusted/into-open", ELOOP, true, nullptr, nullptr},
    {"trusted/dirlink-to-open/y.log", ELOOP, true, nullptr, "target/y.log"},
    // The system's own failures.
    {"open/dir", EISDIR, false, nullptr, nullptr},
    {"trusted/loop", ELOOP, false, nullptr, nullptr},
    {"missing/x.log", ENOENT, false, nullptr, "missing"},
    {"target/file/x.log", ENOTDIR, false, nullptr, nullptr},
    {"trusted/", EISDIR, false, nullptr, nullptr},
    {"", ENOENT, false, nullptr, nullptr},
};

TEST_F(SafeOpen, OutputFileByTheRule)
{
    std::set<int> before = open_fds();
    for (const output_case &c : output_cases) {
        SCOPED_TRACE(c.path);
        std::string receives = c.receives != nullptr ? dir_ / c.receives : "";
        std::string old = c.receives != nullptr ? read_file(receives) : "";
        if (old == "(missing)")
            old.clear();
        const char *why = "unset";
        errno = 0;
        int fd = open_output(c.path, &why);
        if (c.error == 0) {
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ(nullptr, why);
            EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD));
            EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
            EXPECT_EQ(2, write(fd, "x\n", 2));
            close(fd);
            if (c.receives != nullptr) {
                EXPECT_EQ(old + "x\n", read_file(receives));
            }
        } else {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(c.error, errno) << strerror(errno);
            EXPECT_EQ(c.refused, why != nullptr);
        }
        if (c.absent != nullptr) {
            EXPECT_EQ("(missing)", read_file(dir_ / c.absent));
        }
        EXPECT_EQ(before, open_fds());
    }
    EXPECT_EQ("target\n", read_file(dir_ / "target/file").substr(0, 7));
}

// A stat looks through a link only where the rule would follow it; where
// others can write, it describes the link itself.
TEST_F(SafeOpen, StatByTheRule)
{
    struct stat target;
    ASSERT_EQ(0, lstat((dir_ / "target/file").c_str(), &target));
    // Each case: directory | name | errno (0: found) | what is described.
    const struct {
        const char *dir;
        const char *name;
        int error;
        const char *described; // "target", "link" or "fifo"
    } cases[] = {
        {"trusted", "link.log", 0, "target"},
        {"trusted", "abs", 0, "target"},
        {"open", "hard", 0, "target"},
        {"open", "link.log", 0, "link"},
        {"sticky", "link.log", 0, "link"},
        {"trusted", "into-open", 0, "link"},
        {"open", "fifo", 0, "fifo"},
        {"trusted", "dangling", ENOENT, nullptr},
        {"trusted", "loop", ELOOP, nullptr},
        {"trusted", "dirlink-to-open", 0, "link"},
    };
    std::set<int> before = open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + "/" + c.name);
        int dir_fd = open((dir_ / c.dir).c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(dir_fd, 0);
        struct stat st;
        errno = 0;
        int result = safe_statat(dir_fd, c.name, &st, nullptr);
        close(dir_fd);
        if (c.error != 0) {
            EXPECT_EQ(-1, result);
            EXPECT_EQ(c.error, errno) << strerror(errno);
            continue;
        }
        ASSERT_EQ(0, result) << strerror(errno);
        std::string described = S_ISLNK(st.st_mode)          ? "link"
                                : S_ISFIFO(st.st_mode)       ? "fifo"
                                : st.st_ino == target.st_ino ? "target"
                                                             : "other";
        EXPECT_EQ(c.described, described);
    }
    EXPECT_EQ(before, open_fds());
}

// Pid files: a link, a FIFO or a device is refused in any directory; a
// file with other names only where others can write.
TEST_F(SafeOpen, RegularFilesOnly)
{
    struct {
        const char *dir;
        const char *name;
        int error;
    } cases[] = {
        {"trusted", "new.pid", 0},      {"open", "new.pid", 0},
        {"trusted", "link.log", ELOOP}, {"trusted", "fifo", EPERM},
        {"trusted", "null", ELOOP},     {"open", "fifo", EPERM},
        {"open", "hard", EPERM},        {"open", "link.log", ELOOP},
        {"target", "file", 0},
    };
    std::set<int> before = open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + "/" + c.name);
        int dir_fd = open((dir_ / c.dir).c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(dir_fd, 0);
        const char *why = nullptr;
        errno = 0;
        int fd = open_regular_at(dir_fd, c.name, O_RDWR | O_CREAT, 0600, &why);
        if (c.error == 0) {
            EXPECT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
            close(fd);
        } else {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(c.error, errno) << strerror(errno);
            EXPECT_NE(nullptr, why);
        }
        close(dir_fd);
    }
    EXPECT_EQ(before, open_fds());
}

// The directory reached at the start is the one every later open uses:
// the attacker moves it away and puts a link to another directory in its
// place, and the file still goes to the directory first reached.
TEST_F(SafeOpen, HeldDirectoryOutlivesSwap)
{
    std::string path = dir_ / "open/logs/app.log";
    make_dir("open/logs", 0777);
    const char *name = nullptr;
    int dir_fd = safe_open_parent(path.c_str(), &name, nullptr);
    ASSERT_GE(dir_fd, 0);
    EXPECT_STREQ("app.log", name);
    ASSERT_EQ(0, rename((dir_ / "open/logs").c_str(),
                        (dir_ / "open/logs.old").c_str()));
    ASSERT_EQ(0, symlink("../target", (dir_ / "open/logs").c_str()));
    int fd = safe_openat(dir_fd, name, OUTPUT_FLAGS, 0600, nullptr);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(2, write(fd, "x\n", 2));
    close(fd);
    close(dir_fd);
    EXPECT_EQ("x\n", read_file(dir_ / "open/logs.old/app.log"));
    EXPECT_EQ("(missing)", read_file(dir_ / "target/app.log"));
}

// A relative path is walked from the start directory given, whatever the
// working directory is now; an absolute one from /, and the start is the
// caller's still.
TEST_F(SafeOpen, RelativePathWalkedFromStartDirectory)
{
    int start = open((dir_ / "trusted").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(0, chdir((dir_ / "target").c_str()));
    const char *name = nullptr;
    int rel = safe_open_parent_at(start, "dirlink/x.log", &name, nullptr);
    std::string abs = dir_ / "open/dir/y.log";
    const char *abs_name = nullptr;
    int from_root = safe_open_parent_at(start, abs.c_str(), &abs_name, nullptr);
    EXPECT_EQ(0, fchdir(cwd));
    close(cwd);
    ASSERT_GE(rel, 0) << strerror(errno);
    EXPECT_STREQ("x.log", name);
    ASSERT_GE(from_root, 0) << strerror(errno);
    EXPECT_STREQ("y.log", abs_name);
    struct stat got, want;
    ASSERT_EQ(0, fstat(rel, &got));
    ASSERT_EQ(0, stat((dir_ / "target").c_str(), &want));
    EXPECT_EQ(want.st_ino, got.st_ino);
    ASSERT_EQ(0, fstat(from_root, &got));
    ASSERT_EQ(0, stat((dir_ / "open/dir").c_str(), &want));
    EXPECT_EQ(want.st_ino, got.st_ino);
    // The start is not taken over.
    EXPECT_EQ(0, fcntl(start, F_GETFD) & ~FD_CLOEXEC);
    close(rel);
    close(from_root);
    close(start);
}

// The names in a directory, sorted.
std::string names_in(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename());
    std::string list;
    for (const std::string &name : names)
        list += name + " ";
    return list;
}

// A property over random paths: a directory reachable only through links
// planted where others can write is never opened or created in, by the
// output file's open or by the pid files', and whatever the opener does
// open is the very file the kernel's own lookup of the path names (the
// rule only ever refuses, it never redirects).
TEST_F(SafeOpen, RandomPathsNeverReachPastPlantedLinks)
{
    make_dir("secret", 0755);
    write_file(dir_ / "secret/f", "secret\n");
    struct stat secret;
    ASSERT_EQ(0, stat((dir_ / "secret/f").c_str(), &secret));
    const char *links[][2] = {
        {"open/s", "../secret"},        {"open/sf", "../secret/f"},
        {"open/sd", "../secret/new"},   {"sticky/s", "../secret"},
        {"trusted/t", "../target"},     {"trusted/tf", "../target/file"},
        {"trusted/to", "../open"},      {"trusted/tos", "../open/s"},
        {"trusted/tosf", "../open/sf"},
    };
    for (const auto &link : links)
        ASSERT_EQ(0, symlink(link[1], (dir_ / link[0]).c_str())) << link[0];
    // Every name in the tree but "secret" itself, and some new ones. No
    // "..": after a link it could climb out of the test's directory, and
    // the opener would then create files in /tmp.
    const char *parts[] = {
        "trusted", "open", "sticky",  "target",   ".",       "s",
        "sf",      "sd",   "t",       "tf",       "to",      "tos",
        "tosf",    "file", "new.log", "link.log", "dirlink", "into-open"};
    std::mt19937 random(17);
    std::uniform_int_distribution<size_t> pick(0, std::size(parts) - 1);
    std::uniform_int_distribution<int> length(1, 6);
    std::set<int> before = open_fds();
    for (int i = 0; i < 3000; i++) {
        std::string path = dir_.path();
        for (int n = length(random); n > 0; n--)
            path += std::string("/") + parts[pick(random)];
        SCOPED_TRACE(path);
        const char *name = nullptr;
        int dir_fd = safe_open_parent(path.c_str(), &name, nullptr);
        int fds[2] = {-1, -1};
        if (dir_fd >= 0) {
            fds[0] = safe_openat(dir_fd, name, OUTPUT_FLAGS, 0600, nullptr);
            fds[1] =
                open_regular_at(dir_fd, name, O_RDWR | O_CREAT, 0600, nullptr);
            close(dir_fd);
        }
        for (int fd : fds) {
            if (fd < 0)
                continue;
            struct stat opened, named;
            ASSERT_EQ(0, fstat(fd, &opened));
            ASSERT_EQ(0, stat(path.c_str(), &named));
            EXPECT_EQ(named.st_ino, opened.st_ino);
            EXPECT_EQ(named.st_dev, opened.st_dev);
            EXPECT_FALSE(opened.st_ino == secret.st_ino &&
                         opened.st_dev == secret.st_dev);
            close(fd);
        }
        ASSERT_EQ("secret\n", read_file(dir_ / "secret/f"));
        ASSERT_EQ("f ", names_in(dir_ / "secret"));
    }
    EXPECT_EQ(before, open_fds());
}

// Random trees, each built and searched in a forked child that has made the
// tree its root, so that ".." and absolute links cannot climb out of it.
// Every directory is trusted (root's, 0755) or not (0777, sticky, writable
// by its group, or nobody's), and /secret is reachable only through what an
// attacker planted: every link in a directory others can write leads into
// /secret, no trusted link and no searched path names it, and a hard link to
// its file sits where others can write. Then for random paths: nothing the
// opener returns is in /secret, nothing comes into being there, and what
// it opens or describes is what the kernel's own lookup of the path names.
class random_tree {
  public:
    explicit random_tree(unsigned seed) : random_(seed)
    {
    }

    // Builds the tree in the working directory, which is the root.
    bool build()
    {
        if (mkdir("secret", 0755) < 0 || mkdir("secret/a", 0755) < 0 ||
            mkdir("secret/b", 0755) < 0 || !make_file("secret/f") ||
            !make_file("secret/c"))
            return fail("setup", "/secret");
        dirs_.push_back({"", true});
        for (int i = 0; i < 14; i++)
            if (!add_entry())
                return false;
        return true;
    }

    // Searches count random paths; false after the first broken property,
    // which is printed.
    bool search(int count)
    {
        std::set<int> fds_before = open_fds();
        std::string secret_before = listing("/secret");
        for (int i = 0; i < count; i++) {
            if (!check_path(random_path()))
                return false;
            if (listing("/secret") != secret_before)
                return fail("something came into being in /secret",
                            listing("/secret"));
        }
        if (open_fds() != fds_before)
            return fail("a descriptor leaked", "");
        return true;
    }

  private:
    struct dir {
        std::string path; // "" for the root
        bool trusted;
    };

    size_t pick(size_t n)
    {
        return random_() % n;
    }
    const char *name()
    {
        return NAMES[pick(std::size(NAMES))];
    }

    bool fail(const char *what, const std::string &where)
    {
        printf("%s: %s\n", what, where.c_str());
        return false;
    }

    static bool make_file(const char *path)
    {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && write(fd, "x\n", 2) == 2 && close(fd) == 0;
    }

    bool add_entry()
    {
        const dir parent = dirs_[pick(dirs_.size())];
        std::string path = parent.path + "/" + name();
        struct stat st;
        if (lstat(path.c_str(), &st) == 0)
            return true; // the name is taken: one entry fewer
        switch (pick(parent.trusted ? 3 : 5)) {
        case 0: return add_dir(path);
        case 1: return make_file(path.c_str()) || fail("file", path);
        case 2: return add_link(path, parent.trusted);
        case 3: return mkfifo(path.c_str(), 0666) == 0 || fail("fifo", path);
        default:
            return link("/secret/f", path.c_str()) == 0 || fail("link", path);
        }
    }

    bool add_dir(const std::string &path)
    {
        // The last is nobody's.
        static const mode_t modes[] = {0755, 0777, 01777, 0775, 0755};
        size_t kind = pick(std::size(modes));
        if (mkdir(path.c_str(), 0700) < 0 || chmod(path.c_str(), modes[kind]))
            return fail("mkdir", path);
        if (kind == std::size(modes) - 1 &&
            chown(path.c_str(), NOBODY, NOBODY) < 0)
            return fail("chown", path);
        dirs_.push_back({path, kind == 0});
        return true;
    }

    bool add_link(const std::string &path, bool trusted)
    {
        std::string target;
        if (!trusted) {
            target = "/secret";
            if (pick(3) > 0)
                target += std::string("/") + SECRET_NAMES[pick(4)];
        } else {
            target = random_path();
        }
        return symlink(target.c_str(), path.c_str()) == 0 ||
               fail("symlink", path);
    }

    std::string random_path()
    {
        static const char *parts[] = {"a", "b", "c", "d", ".", "..", ""};
        std::string path = pick(2) == 0 ? "/" : "";
        for (size_t n = 1 + pick(5); n > 0; n--) {
            path += parts[pick(std::size(parts))];
            if (n > 1)
                path += "/";
        }
        if (pick(8) == 0)
            path += "/";
        return path.empty() ? "a" : path;
    }

    // What is in dir and below, with each file's size and link count.
    static std::string listing(const std::string &dir)
    {
        std::set<std::string> entries;
        for (const auto &entry :
             std::filesystem::recursive_directory_iterator(dir)) {
            struct stat st;
            lstat(entry.path().c_str(), &st);
            entries.insert(entry.path().string() + ":" +
                           std::to_string(st.st_size) + ":" +
                           std::to_string(st.st_nlink));
        }
        std::string text;
        for (const std::string &entry : entries)
            text += entry + " ";
        return text;
    }

    // Whether st is /secret or something in it. A stat may describe
    // /secret/f through its hard link, which is that file and no lookup
    // through a link: with_f false leaves it out.
    static bool in_secret(const struct stat &st, bool with_f = true)
    {
        for (const char *name :
             {"/secret", "/secret/a", "/secret/b", "/secret/c", "/secret/f"}) {
            struct stat s;
            if ((with_f || strcmp(name, "/secret/f") != 0) &&
                stat(name, &s) == 0 && s.st_dev == st.st_dev &&
                s.st_ino == st.st_ino)
                return true;
        }
        return false;
    }

    // The opener's results for path against the kernel's lookup.
    bool check_path(const std::string &path)
    {
        const char *name = nullptr;
        int dir_fd = safe_open_parent(path.c_str(), &name, nullptr);
        if (dir_fd < 0)
            return true;
        struct stat st, named;
        bool ok = fstat(dir_fd, &st) == 0 && !in_secret(st);
        int fds[2] = {
            safe_openat(dir_fd, name, OUTPUT_FLAGS, 0600, nullptr),
            open_regular_at(dir_fd, name, O_RDWR | O_CREAT, 0600, nullptr)};
        bool named_ok = stat(path.c_str(), &named) == 0;
        for (int fd : fds) {
            if (fd < 0)
                continue;
            ok = ok && fstat(fd, &st) == 0 && !in_secret(st) && named_ok &&
                 st.st_dev == named.st_dev && st.st_ino == named.st_ino;
            close(fd);
        }
        if (ok && safe_statat(dir_fd, name, &st, nullptr) == 0)
            ok = !in_secret(st, false) &&
                 (S_ISLNK(st.st_mode) ||
                  (named_ok && st.st_ino == named.st_ino));
        close(dir_fd);
        return ok || fail("reached past the rule", path);
    }

    static constexpr const char *NAMES[] = {"a", "b", "c", "d"};
    static constexpr const char *SECRET_NAMES[] = {"a", "b", "c", "f"};
    static constexpr uid_t NOBODY = 65534;
    std::mt19937 random_;
    std::vector<dir> dirs_;
};

TEST_F(SafeOpen, RandomTreesNeverReachPastPlantedLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a tree of its own as root needs root";
    for (unsigned seed = 1; seed <= 300; seed++) {
        std::string root = dir_ / ("tree" + std::to_string(seed));
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
        child_outcome outcome = run_in_child([&] {
            if (chroot(root.c_str()) < 0 || chdir("/") < 0)
                return 2;
            random_tree tree(seed);
            return tree.build() && tree.search(40) ? 0 : 1;
        });
        ASSERT_EQ(0, outcome.status)
            << "seed " << seed << ": " << outcome.out << outcome.err;
    }
}

} // namespace
