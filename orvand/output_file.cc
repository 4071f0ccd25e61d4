// The output file: the one rule it is opened by, the start-up open, the
// reopen on SIGHUP, following a file moved away (--reopen-moved), the
// plain write of a regular file and its rotation by size. A file that is
// no regular one (a FIFO, a terminal) is written as an outlet that may
// wait.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "host/monotonic.h"
#include "host/rarely_touched.h"
#include "host/safe_open.h"
#include "orvand.h"

namespace {

// Opened without waiting: a FIFO without a reader fails (ENXIO) instead of
// holding the supervisor, which could then answer no signal. The
// supervisor leads a session without a terminal, so a terminal named as
// the output file must not become its controlling one (O_NOCTTY).
constexpr int OUTPUT_FILE_FLAGS =
    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr mode_t OUTPUT_FILE_MODE = 0600;

// Room for the longest line the file can be left holding; apart from the
// record for the reason the echo's is (outlet.cc).
RARELY_TOUCHED char file_waiting_line[WAITING_LINE_SIZE];

struct output_file {
    // Named by the output file's path once it is known.
    struct outlet outlet = {
        {"", false, 0, 0}, -1,   OUTLET_NEVER_WAITS, true, false,
        file_waiting_line, false};
    // Every open walks the path again from its start by the rule of
    // host/safe_open.h: from / for an absolute path, and for a relative
    // one from the directory the run started in, held here (-1 for an
    // absolute path), so that -c does not change what it names. name is
    // the file's name in the directory the walk reaches.
    int start_dir_fd = -1;
    const char *name = nullptr;
    // When the path was last looked at, since when it has been missing,
    // and whether the last attempt to follow it failed.
    struct timespec checked_at = {};
    struct timespec missing_since = {};
    bool path_missing = false;
    bool reopen_failing = false;
    // Set when a disk that filled took only a part of a line: the file
    // holds that part without its end, and the next write begins with a
    // newline, so that no later line is glued to it.
    bool line_cut = false;
    // Rotation by size: whether the file held is a regular file, and its
    // size as counted, that at its open and what was written since, so
    // that no line costs a look at the file. A failed rotation is warned
    // about once, until one succeeds.
    bool regular = false;
    long long size = 0;
    bool rotation_failing = false;
};

struct output_file file;

// The name the next file of a rotation is made under before it takes the
// file's own, in the same directory, so that a file that cannot be made
// costs no rename; and that name in the path as given, for a warning,
// in memory of malloc's taken with --rotate-size alone: a static buffer
// of a path's size would move the statics of a run without it.
constexpr char NEXT_PREFIX[] = ".";
constexpr char NEXT_SUFFIX[] = ".rotate";
RARELY_TOUCHED char next_name[NAME_MAX + 1];
char *next_shown;

// With --join-writes, the lines of a read are put together where a line
// would wait, and what a FIFO or a terminal does not take of them waits
// there, as for the echo.
void room_for_joined_lines(const struct run_state *state)
{
    if (state->join_writes && file.outlet.waiting_line == file_waiting_line)
        file.outlet.waiting_line = new_join_buffer();
}

int clear_nonblocking(int fd)
{
    int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
}

// The directory that holds the output file now, reached by the walk from
// the path's start; -1 with errno, and *why set when the rule refused.
int walk_output_path(const struct run_state *state, const char **why)
{
    return safe_open_parent_at(file.start_dir_fd, state->output_file,
                               &file.name, why);
}

// The file name names in the directory the path leads to now, opened by
// the rule.
int open_in_output_dir(const struct run_state *state, int flags,
                       const char **why)
{
    int dir_fd = walk_output_path(state, why);
    if (dir_fd < 0)
        return -1;
    int fd = safe_openat(dir_fd, file.name, flags, OUTPUT_FILE_MODE, why);
    int saved = errno;
    close_fd(&dir_fd);
    errno = saved;
    return fd;
}

// The one rule for the output file, with or without creating it. It is
// opened without waiting; a regular file or a block device is then set
// back to plain blocking writes, anything else (a FIFO, a terminal) stays
// non-blocking, so that a reader who does not read cannot hold us. *kind
// says which, and *size is the size of a regular file, -1 for anything
// else. Returns the descriptor, or -1 with errno; *why is then the rule's
// reason when the rule refused, else null.
int open_output_path(const struct run_state *state, int flags, const char **why,
                     enum outlet_kind *kind, long long *size)
{
    int fd = open_in_output_dir(state, flags, why);
    if (fd < 0)
        return -1;
    struct stat st;
    bool failed = fstat(fd, &st) < 0;
    bool blocking = !failed && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    if (blocking)
        failed = clear_nonblocking(fd) < 0;
    if (failed) {
        int saved = errno;
        close_fd(&fd);
        errno = saved;
        return -1;
    }
    *kind = blocking                             ? OUTLET_NEVER_WAITS
            : S_ISCHR(st.st_mode) && !isatty(fd) ? OUTLET_UNASKED
                                                 : OUTLET_NONBLOCKING;
    *size = S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
    return fd;
}

// The warning for an open of path that failed: the rule's reason why when
// the rule refused it, else errno's.
void warn_open_refused(const char *path, const char *why)
{
    if (why != nullptr)
        warnx("open: %s: %s", path, why);
    else
        warn("open: %s", path);
}

// What the output path names now, by the same walk as the file is opened
// by; -1 with errno (ENOENT) when it names nothing, a directory on the
// way included, and *why set when the rule refused a step.
int stat_output_path(const struct run_state *state, struct stat *named,
                     const char **why)
{
    int dir_fd = walk_output_path(state, why);
    if (dir_fd < 0)
        return -1;
    // By the opener's rule: a link planted where others can write is not
    // looked through (it could lead the lookup to a mount that hangs).
    int result = safe_statat(dir_fd, file.name, named, why);
    int saved = errno;
    close_fd(&dir_fd);
    errno = saved;
    return result;
}

// Whether at least a second has passed from since to now.
bool second_passed(const struct timespec &since, const struct timespec &now)
{
    return !time_earlier(now, time_plus(since, 1));
}

// Makes fd, of the given kind and size (-1: no regular file), the output
// file in place of the one held, or, when fd is -1, leaves no output file.
// What waited for the old one goes to the new one; with none it is lost,
// counted for a later file.
void use_output_file(int fd, enum outlet_kind kind, long long size,
                     struct run_state *state)
{
    close_fd(&file.outlet.fd);
    file.outlet.fd = fd;
    file.outlet.kind = kind;
    file.outlet.line_open = false;
    file.line_cut = false;
    file.regular = size >= 0;
    file.size = size;
    file.rotation_failing = false;
    // A watch on the old descriptor is not one on a new one of the number.
    state->destination_generation++;
    hand_over_waiting_line(&file.outlet);
}

// Moves the file destination to what the path names now, creating it when
// asked. A failure keeps the old file; only the first of a run of them is
// reported, and the next check tries again.
void switch_output_file(bool create, struct run_state *state)
{
    const char *why = nullptr;
    enum outlet_kind kind = OUTLET_NEVER_WAITS;
    long long size = -1;
    int fd = open_output_path(
        state, create ? OUTPUT_FILE_FLAGS : OUTPUT_FILE_FLAGS & ~O_CREAT, &why,
        &kind, &size);
    if (fd < 0) {
        if (!file.reopen_failing)
            warn_open_refused(state->output_file, why);
        file.reopen_failing = true;
        return;
    }
    file.reopen_failing = false;
    file.path_missing = false;
    use_output_file(fd, kind, size, state);
}

// The next file's name, and the path it is warned about by: the path as
// given up to its last component, then the name. Set once, at start-up,
// from the last component, which every walk of the path ends at; false
// when that or an old name would be longer than a name can be.
bool name_next_file(const char *path, int keep)
{
    const char *slash = strrchr(path, '/');
    const char *last = slash != nullptr ? slash + 1 : path;
    if (!rotation_names_fit(last, keep) ||
        strlen(last) + sizeof NEXT_PREFIX + sizeof NEXT_SUFFIX - 2 > NAME_MAX)
        return false;
    (void)snprintf(next_name, sizeof next_name, "%s%s%s", NEXT_PREFIX, last,
                   NEXT_SUFFIX);
    free(next_shown); // set-up may run more than once in one process
    if (asprintf(&next_shown, "%.*s%s", static_cast<int>(last - path), path,
                 next_name) < 0)
        err(1, "malloc");
    return true;
}

// The next file of a rotation, made new under its own name in dir_fd:
// whatever is there is removed first, as itself (a leftover of ours, or
// something planted), and the file is then created where nothing is,
// never through a link. Returns the descriptor, or -1 after a warning
// unless quiet.
int make_next_file(int dir_fd, bool quiet)
{
    if (unlinkat(dir_fd, next_name, 0) < 0 && errno != ENOENT) {
        if (!quiet)
            warn("unlink: %s", next_shown);
        return -1;
    }
    const char *why = nullptr;
    int fd = open_regular_at(dir_fd, next_name,
                             (OUTPUT_FILE_FLAGS & ~O_NONBLOCK) | O_EXCL,
                             OUTPUT_FILE_MODE, &why);
    if (fd < 0 && !quiet)
        warn_open_refused(next_shown, why);
    return fd;
}

// In the directory the path leads to now: the next file is made, the old
// names move up, and the next file takes the file's name, with the file
// held now the newest old one. Returns the next file, or -1 when a step
// failed (the first failure of a run is warned about): what fails before
// the last step leaves the file held where it is.
int rotate_in(int dir_fd, struct run_state *state)
{
    bool quiet = file.rotation_failing;
    int fd = make_next_file(dir_fd, quiet);
    if (fd < 0)
        return -1;
    bool moved = shift_old_names(dir_fd, file.name, state->output_file,
                                 state->rotate_keep, quiet);
    if (moved && renameat(dir_fd, next_name, dir_fd, file.name) < 0) {
        if (!quiet)
            warn("rename: %s", next_shown);
        moved = false;
    }
    if (moved)
        return fd;
    // Nothing was made of it: the next try makes it again.
    (void)unlinkat(dir_fd, next_name, 0); // gone already, or cannot be
    close_fd(&fd);
    return -1;
}

// Rotates the output file, in the directory reached by the same walk as
// every open of it. A failure keeps the file held, and lines go on to it;
// the next line past the size tries again.
void rotate_output_file(size_t len, struct run_state *state)
{
    // Someone may have emptied the file (logrotate's copytruncate): one
    // look per rotation, none per line.
    struct stat held;
    if (fstat(file.outlet.fd, &held) < 0)
        warn("fstat");
    else if (held.st_size + static_cast<long long>(len) <= state->rotate_size) {
        file.size = held.st_size;
        return;
    }
    const char *why = nullptr;
    int dir_fd = walk_output_path(state, &why);
    if (dir_fd < 0 && !file.rotation_failing)
        warn_open_refused(state->output_file, why);
    int fd = dir_fd >= 0 ? rotate_in(dir_fd, state) : -1;
    close_fd(&dir_fd);
    if (fd < 0) {
        file.rotation_failing = true;
        return;
    }
    use_output_file(fd, OUTLET_NEVER_WAITS, 0, state);
}

// Before len bytes go to the file: a line that would take the file past
// the rotation size starts a new file, unless the file is empty. Only at
// the start of a line, so that all the pieces of one go to one file.
void make_room(size_t len, struct run_state *state)
{
    if (state->rotate_size == 0 || !file.regular || file.outlet.line_open ||
        file.size == 0 ||
        file.size + static_cast<long long>(len) <= state->rotate_size)
        return;
    rotate_output_file(len, state);
}

// Writes text until all of it went or a write fails (a filling disk
// takes a part and refuses the rest on the next write); returns what went,
// with errno when that is less than len.
size_t write_prefix(int fd, const char *text, size_t len)
{
    size_t written = 0;
    while (written < len) {
        ssize_t n = write(fd, text + written, len - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            break;
        }
        written += static_cast<size_t>(n);
    }
    return written;
}

// Writes what a short write left of text; false, with errno, when a write
// fails.
bool write_rest(int fd, const char *text, size_t len, size_t written)
{
    return write_prefix(fd, text + written, len - written) == len - written;
}

// The line a full disk cut is ended before anything else goes; false when
// even that newline finds no room.
bool end_cut_line(int fd)
{
    if (!file.line_cut)
        return true;
    if (!write_rest(fd, "\n", 1, 0))
        return false;
    file.size++;
    file.line_cut = false;
    file.outlet.line_open = false;
    return true;
}

// The plain write of a regular output file. The newline that ends an
// unfinished line on its own gets no stamp: its line had one. A line that
// cannot be written whole is warned about once.
void write_file(const char *buf, size_t len, bool stamped,
                struct run_state *state)
{
    bool was_cut = file.line_cut;
    if (!end_cut_line(file.outlet.fd)) {
        warn("write");
        return;
    }
    // The newline that ends the line has just gone.
    if (was_cut && !stamped)
        return;
    size_t text_len = len;
    const char *text = stamped ? stamp_join(buf, len, state, &text_len) : buf;
    make_room(text_len, state);
    int fd = file.outlet.fd;
    ssize_t n = write(fd, text, text_len);
    if (n < 0) {
        warn("write");
        return;
    }
    file.size += n;
    if (static_cast<size_t>(n) < text_len &&
        !write_rest(fd, text, text_len, static_cast<size_t>(n))) {
        warn("write");
        // Nothing of it went: the file's line is as it was.
        if (n == 0)
            return;
        file.line_cut = true;
        file.outlet.line_open = true;
        return;
    }
    file.size += static_cast<long long>(text_len) - n;
    file.outlet.line_open = buf[len - 1] != '\n';
}

// Writes a part of the lines joined, whole lines, to a regular file; false
// after the warning when the disk took less. A line it cut is ended
// before the next write.
bool write_joined_part(const char *text, size_t len)
{
    size_t written = write_prefix(file.outlet.fd, text, len);
    file.size += static_cast<long long>(written);
    if (written == len) {
        file.outlet.line_open = false;
        return true;
    }
    warn("write");
    if (written > 0 && text[written - 1] != '\n') {
        file.line_cut = true;
        file.outlet.line_open = true;
    }
    return false;
}

// Where line i of the lines joined ends in their text: each line took the
// same stamp.
size_t joined_end(const uint16_t *ends, size_t stamp_len, size_t i)
{
    return ends[i] + (i + 1) * stamp_len;
}

// How far the lines joined go, from line first on (at, in their text),
// before the file is to be rotated: the lines that keep it within the
// rotation size, and at least one, which make_room rotates before when it
// would take the file past.
size_t lines_within_size(const uint16_t *ends, size_t count, size_t stamp_len,
                         size_t first, size_t at, const struct run_state *state)
{
    if (state->rotate_size == 0 || !file.regular)
        return count;
    long long room = state->rotate_size - file.size;
    size_t last = first;
    while (last < count && static_cast<long long>(
                               joined_end(ends, stamp_len, last) - at) <= room)
        last++;
    return last > first ? last : first + 1;
}

// The lines of one read, joined, in one write to a regular file, or in
// one per file where they would take it past the rotation size: split
// there, between two lines. When the disk fills, whole lines are lost
// with one warning.
void write_file_lines(const char *buf, const uint16_t *ends, size_t count,
                      struct run_state *state)
{
    if (!end_cut_line(file.outlet.fd)) {
        warn("write");
        return;
    }
    size_t len = 0;
    const char *text = join_lines(file.outlet.waiting_line, buf, ends, count,
                                  false, state, &len);
    size_t stamp_len = (len - ends[count - 1]) / count;
    size_t at = 0;
    for (size_t first = 0; first < count;) {
        size_t last =
            lines_within_size(ends, count, stamp_len, first, at, state);
        size_t part_end = joined_end(ends, stamp_len, last - 1);
        make_room(part_end - at, state);
        if (!write_joined_part(text + at, part_end - at))
            return;
        at = part_end;
        first = last;
    }
}

// A regular file is written plainly, unless the count of lines a FIFO
// before it lost is still to go.
bool written_plainly(void)
{
    return file.outlet.kind == OUTLET_NEVER_WAITS &&
           file.outlet.destination.dropped == 0 &&
           !file.outlet.destination.waiting;
}

// The file gets every byte.
void offer_piece(const char *buf, size_t len, bool stamped,
                 struct run_state *state)
{
    if (written_plainly())
        write_file(buf, len, stamped, state);
    else
        offer_outlet(&file.outlet, buf, len, len, stamped, state);
}

bool file_in_use(const struct run_state * /*state*/)
{
    return file.outlet.fd >= 0;
}

void open_file(struct run_state *state)
{
    if (state->output_file == nullptr)
        return;
    room_for_joined_lines(state);
    const char *why = nullptr;
    if (state->output_file[0] != '/') {
        file.start_dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (file.start_dir_fd < 0)
            err(7, "open");
    }
    // Refused before anything is made, as the options are.
    if (state->rotate_size != 0 &&
        !name_next_file(state->output_file, state->rotate_keep))
        errx(6, "cannot rotate %s: its old names would be too long",
             state->output_file);
    enum outlet_kind kind = OUTLET_NEVER_WAITS;
    long long size = -1;
    file.outlet.fd =
        open_output_path(state, OUTPUT_FILE_FLAGS, &why, &kind, &size);
    if (file.outlet.fd < 0 && why != nullptr)
        errx(7, "open: %s: %s", state->output_file, why);
    if (file.outlet.fd < 0)
        err(7, "open");
    if (state->rotate_size != 0 && size < 0)
        errx(6, "cannot rotate %s: not a regular file", state->output_file);
    file.outlet.destination.name = state->output_file;
    file.outlet.kind = kind;
    file.regular = size >= 0;
    file.size = size;
}

void offer_file(const char *buf, size_t len, struct run_state *state)
{
    offer_piece(buf, len, true, state);
}

void offer_file_lines(const char *buf, const uint16_t *ends, size_t count,
                      struct run_state *state)
{
    if (written_plainly())
        write_file_lines(buf, ends, count, state);
    else
        offer_outlet_lines(&file.outlet, buf, ends, count, false, state);
}

void end_file_line(bool takes, struct run_state *state)
{
    if (file.outlet.line_open && takes)
        offer_piece("\n", 1, false, state);
    file.outlet.line_open = false;
}

void retry_file(struct run_state *state)
{
    retry_or_report(&file.outlet, state);
}

bool file_holds_line(void)
{
    return file.outlet.destination.waiting;
}

enum destination_watch watch_file(int *fd)
{
    return watch_outlet(&file.outlet, fd);
}

void give_up_file(struct run_state * /*state*/)
{
    give_up_outlet(&file.outlet);
}

void close_file(struct run_state * /*state*/)
{
    close_fd(&file.outlet.fd);
    close_fd(&file.start_dir_fd);
}

} // namespace

const struct destination output_file_destination = {
    "output file",    false,         file_in_use, open_file,       offer_file,
    offer_file_lines, end_file_line, retry_file,  file_holds_line, watch_file,
    give_up_file,     close_file,
};

void reopen_output_file(struct run_state *state)
{
    const char *why = nullptr;
    enum outlet_kind kind = OUTLET_NEVER_WAITS;
    long long size = -1;
    int fd = open_output_path(state, OUTPUT_FILE_FLAGS, &why, &kind, &size);
    if (fd < 0)
        warn_open_refused(state->output_file, why);
    use_output_file(fd, kind, size, state);
    // The path named a file just now, or could not be created: a missing
    // path seen before is no reason to create the next one sooner.
    file.path_missing = false;
}

void follow_moved_output(struct run_state *state)
{
    if (!state->reopen_moved || file.outlet.fd < 0)
        return;
    struct timespec now = monotonic_now();
    if (!second_passed(file.checked_at, now))
        return;
    file.checked_at = now;
    struct stat held;
    struct stat named;
    if (fstat(file.outlet.fd, &held) < 0) {
        warn("fstat");
        return;
    }
    const char *why = nullptr;
    if (stat_output_path(state, &named, &why) == 0) {
        if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            switch_output_file(false, state);
        } else {
            // Back to the file held: a run of failures has ended.
            file.path_missing = false;
            file.reopen_failing = false;
        }
        return;
    }
    if (errno != ENOENT) {
        if (!file.reopen_failing && why != nullptr)
            warn_open_refused(state->output_file, why);
        else if (!file.reopen_failing)
            warn("stat %s", state->output_file);
        file.reopen_failing = true;
        return;
    }
    bool removed = held.st_nlink == 0;
    if (!removed && !file.path_missing) {
        file.path_missing = true;
        file.missing_since = now;
    } else if (removed || second_passed(file.missing_since, now)) {
        switch_output_file(true, state);
    }
}

void output_file_adopt(int fd, struct run_state *state)
{
    room_for_joined_lines(state);
    // Not counted: rotation is for a file opened by the rule.
    use_output_file(fd, OUTLET_NEVER_WAITS, -1, state);
}

int output_file_fd(void)
{
    return file.outlet.fd;
}
