// Output relay: the line assembler over a real pipe, the destinations of
// do_output, and the reopen of the output file.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "host/monotonic.h"
#include "orvand.h"
#include "support.h"

using namespace std::string_literals;

namespace {

// The pipe (by its inode) whose next writes are refused, and how many.
ino_t refused_pipe;
int refusals_left;

} // namespace

// Every write of the test binary comes here (it is linked with
// --wrap=write) and goes on to the real one, but for the refusals armed
// with refuse_writes: those fail with EAGAIN whatever room the pipe has,
// as a write does when another writer fills the pipe between the poll
// that reported room and the write.
extern "C" ssize_t __real_write(int fd, const void *buf, size_t len);
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t len)
{
    struct stat st;
    if (refusals_left > 0 && fstat(fd, &st) == 0 && st.st_ino == refused_pipe) {
        refusals_left--;
        errno = EAGAIN;
        return -1;
    }
    return __real_write(fd, buf, len);
}

namespace {

// The next count writes to the pipe that fd is an end of are refused.
bool refuse_writes(int fd, int count)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return false;
    refused_pipe = st.st_ino;
    refusals_left = count;
    return true;
}

// Runs fn with stderr going to a pipe; returns what it wrote there.
template <typename Fn>
std::string capture_stderr(Fn fn)
{
    scoped_pipe p;
    if (!p.ok())
        return "(pipe failed)";
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(p.write_end(), STDERR_FILENO);
    p.close_write();
    fn();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return read_all(p.read_end(), 0);
}

// Empties the assembler's process-wide buffer: an end of file relays and
// drops whatever it holds.
void drain_line_buffer()
{
    scoped_pipe p;
    if (!p.ok())
        return;
    p.close_write();
    run_state state;
    state.no_close = 0;
    listen_child(p.read_end(), &state);
}

// The child's pipe on one side; on the other, an output "file" that keeps
// the boundary of every write, so each do_output call is one record.
class LineAssembler : public testing::Test {
protected:
    void SetUp() override
    {
        drain_line_buffer();
        ASSERT_TRUE(pipe_.ok());
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sink_));
        int size = 1 << 20;
        setsockopt(sink_[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        state_.no_close = 0;
        output_file_adopt(sink_[1], &state_);
    }
    void TearDown() override
    {
        drain_line_buffer();
        // The output file's descriptor is sink_[1]: closed with the file.
        close_output_destinations(&state_);
        if (sink_[0] >= 0)
            close(sink_[0]);
    }
    void feed(const std::string &bytes)
    {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  write(pipe_.write_end(), bytes.data(), bytes.size()));
    }
    void close_writer()
    {
        pipe_.close_write();
    }
    // One call on the child's pipe, made only when it cannot block: with
    // nothing to read the call would wait for ever.
    bool listen()
    {
        struct pollfd p = {pipe_.read_end(), POLLIN, 0};
        if (poll(&p, 1, 0) != 1) {
            ADD_FAILURE() << "listen_child would block on an empty pipe";
            return false;
        }
        return listen_child(pipe_.read_end(), &state_);
    }
    // The pieces relayed since the last call, one per write.
    std::vector<std::string> pieces()
    {
        std::vector<std::string> got;
        char buf[LBUF_SIZE + 128]; // room for a stamp
        ssize_t n;
        while ((n = recv(sink_[0], buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            got.emplace_back(buf, static_cast<size_t>(n));
        return got;
    }
    scoped_pipe pipe_;
    int sink_[2] = {-1, -1};
    run_state state_;
};

using pieces_t = std::vector<std::string>;

// One call of listen_child: what the child wrote before it, what the
// call returns and the pieces it relays.
struct step {
    std::string input; // written to the pipe before the call
    bool close_writer; // then the writer closes
    bool returns;
    pieces_t relayed;
};

struct assembler_case {
    const char *name;
    std::vector<step> steps;
};

std::string pattern(size_t length, char end)
{
    std::string text;
    for (size_t i = 0; i + 1 < length; i++)
        text += static_cast<char>('a' + i % 26);
    return text + end;
}

std::vector<assembler_case> assembler_cases()
{
    std::string long_line = pattern(10000, '\n');
    std::string full = pattern(4095, 'z');
    return {
        {"SplitAcrossReads",
         {{"hel", false, true, {}}, {"lo wor", false, true, {}}, {"ld\n", false, true, {"hello world\n"}}}},
        {"TwoLinesAndStartOfThird",
         {{"one\ntwo\nthr", false, true, {"one\n", "two\n"}},
          {"ee\n", false, true, {"three\n"}}}},
        {"LongLineInPieces",
         {{long_line, false, true, {long_line.substr(0, 4095)}},
          {"", false, true, {long_line.substr(4095, 4095)}},
          {"", false, true, {long_line.substr(8190)}}}},
        // The held start of a line counts towards its first piece.
        {"LongLineAfterHeldStart",
         {{"abc", false, true, {}},
          {pattern(5000, '\n'), false, true, {"abc" + pattern(5000, '\n').substr(0, 4092)}},
          {"", false, true, {pattern(5000, '\n').substr(4092)}}}},
        {"FullBufferWithoutNewline",
         {{full, false, true, {full}}, {"\n", false, true, {"\n"}}}},
        {"LineOfExactlyFullBuffer",
         {{pattern(4095, '\n'), false, true, {pattern(4095, '\n')}}}},
        {"EmptyLines", {{"\n\nx\n", false, true, {"\n", "\n", "x\n"}}}},
        {"NulInsideLine",
         {{"ab\0cd\n\0\n"s, false, true, {"ab\0cd\n"s, "\0\n"s}}}},
        {"TailAtEndOfFile",
         {{"first\nlast", false, true, {"first\n"}}, {"", true, false, {"last"}}}},
        {"EndOfFileWithNothingHeld",
         {{"line\n", false, true, {"line\n"}}, {"", true, false, {}}}},
        {"DataAndEndOfFileTogether",
         {{"a\nb", true, true, {"a\n"}}, {"", false, false, {"b"}}}},
    };
}

class LineAssemblerTable : public LineAssembler,
                           public testing::WithParamInterface<assembler_case> {};

TEST_P(LineAssemblerTable, RelaysPiecesPerCall)
{
    int call = 0;
    for (const step &s : GetParam().steps) {
        call++;
        if (!s.input.empty())
            feed(s.input);
        if (s.close_writer)
            close_writer();
        EXPECT_EQ(s.returns, listen()) << "call " << call;
        EXPECT_EQ(s.relayed, pieces()) << "call " << call;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LineAssemblerTable, testing::ValuesIn(assembler_cases()),
                         [](const testing::TestParamInfo<assembler_case> &info) {
                             return std::string(info.param.name);
                         });

// With --join-writes the same calls relay the same bytes, and all that one
// call relays goes in one write: its whole lines together, or the one
// piece of a line longer than the buffer.
class JoinedLineAssemblerTable : public LineAssemblerTable {
protected:
    void SetUp() override
    {
        state_.join_writes = true;
        // What the option sets up: the stdout echo's part, with no output
        // file named, and the relay's.
        open_output_destinations(&state_);
        LineAssemblerTable::SetUp();
    }
};

TEST_P(JoinedLineAssemblerTable, RelaysOneWritePerCall)
{
    int call = 0;
    for (const step &s : GetParam().steps) {
        call++;
        if (!s.input.empty())
            feed(s.input);
        if (s.close_writer)
            close_writer();
        pieces_t joined;
        if (!s.relayed.empty()) {
            std::string all;
            for (const std::string &piece : s.relayed)
                all += piece;
            joined.push_back(all);
        }
        EXPECT_EQ(s.returns, listen()) << "call " << call;
        EXPECT_EQ(joined, pieces()) << "call " << call;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, JoinedLineAssemblerTable, testing::ValuesIn(assembler_cases()),
                         [](const testing::TestParamInfo<assembler_case> &info) {
                             return std::string(info.param.name);
                         });

// A failed read keeps the held start of a line; the next call relays it in
// front of what comes next.
TEST_F(LineAssembler, HeldTailSurvivesReadError)
{
    feed("partial ");
    EXPECT_TRUE(listen());
    // Reading a directory fails at once, with EISDIR.
    int bad_fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(bad_fd, 0);
    bool result = true;
    std::string warning = capture_stderr([&] { result = listen_child(bad_fd, &state_); });
    close(bad_fd);
    EXPECT_FALSE(result);
    EXPECT_EQ(std::string(program_invocation_short_name) + ": read: " + strerror(EISDIR) + "\n",
              warning);
    EXPECT_EQ(pieces_t{}, pieces());
    feed("line\n");
    EXPECT_TRUE(listen());
    EXPECT_EQ(pieces_t{"partial line\n"}, pieces());
}

// The held tail outlives the pipe it came from, as it does across cycles.
TEST_F(LineAssembler, HeldTailGoesInFrontOfNextPipe)
{
    feed("end of cycle ");
    EXPECT_TRUE(listen());
    scoped_pipe next;
    ASSERT_TRUE(next.ok());
    ASSERT_EQ(6, write(next.write_end(), "one\ntw", 6));
    EXPECT_TRUE(listen_child(next.read_end(), &state_));
    EXPECT_EQ(pieces_t{"end of cycle one\n"}, pieces());
    next.close_write();
    EXPECT_FALSE(listen_child(next.read_end(), &state_));
    EXPECT_EQ(pieces_t{"tw"}, pieces());
}

void on_alarm(int) {}

// An interrupted read returns true and loses nothing held.
TEST_F(LineAssembler, InterruptedReadLosesNothing)
{
    feed("held ");
    EXPECT_TRUE(listen());

    struct sigaction action = {}, saved_action;
    action.sa_handler = on_alarm; // no SA_RESTART: the read fails with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &action, &saved_action));
    sigset_t alarm_only, saved_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &saved_mask);
    // Repeating, so that a tick that comes before the read blocks is
    // followed by one that interrupts it.
    struct itimerval tick = {{0, 20000}, {0, 20000}};
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &tick, nullptr));
    bool result = listen_child(pipe_.read_end(), &state_);
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGALRM, &saved_action, nullptr);

    EXPECT_TRUE(result);
    EXPECT_EQ(pieces_t{}, pieces());
    feed("line\n");
    EXPECT_TRUE(listen());
    EXPECT_EQ(pieces_t{"held line\n"}, pieces());
}

// With a stamp every piece is one write of stamp and piece; the lines of
// one read share the time of that read, and the tail relayed at the end
// of file is stamped once.
TEST_F(LineAssembler, StampedPiecesOneWriteEach)
{
    state_.stamp_format = STAMP_UNIX;
    const std::regex stamped("([0-9]{10}\\.[0-9]{6}) ([^]*)");
    // Splits each record into its stamp and its piece.
    auto split = [&](const pieces_t &records) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const std::string &r : records) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(r, m, stamped)) << r;
            got.emplace_back(m[1], m[2]);
        }
        return got;
    };
    feed("one\ntwo\nthr");
    EXPECT_TRUE(listen());
    auto first = split(pieces());
    ASSERT_EQ(2u, first.size());
    EXPECT_EQ("one\n", first[0].second);
    EXPECT_EQ("two\n", first[1].second);
    EXPECT_EQ(first[0].first, first[1].first);

    std::string long_line = pattern(5000, '\n');
    feed("ee\n" + long_line);
    for (int call = 0; call < 3; call++)
        EXPECT_TRUE(listen());
    auto second = split(pieces());
    ASSERT_EQ(3u, second.size());
    EXPECT_EQ("three\n", second[0].second);
    EXPECT_EQ(long_line.substr(0, 4095), second[1].second);
    EXPECT_EQ(long_line.substr(4095), second[2].second);
    EXPECT_LE(std::stod(first[0].first), std::stod(second[0].first));

    feed("last");
    EXPECT_TRUE(listen());
    EXPECT_EQ(pieces_t{}, pieces());
    close_writer();
    EXPECT_FALSE(listen());
    auto tail = split(pieces());
    ASSERT_EQ(1u, tail.size());
    EXPECT_EQ("last", tail[0].second);
    // The newline that ends it before a restart belongs to its line.
    end_unfinished_line(&state_);
    EXPECT_EQ(pieces_t{"\n"}, pieces());
}

// A line of the supervisor's own takes the time it is made at; the line
// still held from the read before it keeps that read's time, also when it
// goes out after the own line.
TEST_F(LineAssembler, OwnLineLeavesHeldLineItsReadTime)
{
    state_.stamp_format = STAMP_UNIX;
    feed("one\npartial");
    EXPECT_TRUE(listen());
    // Stamps show microseconds: the own line is made in a later one.
    usleep(2000);
    relay_own_line("child 1 ready after 0.0 s", &state_);
    close_writer();
    EXPECT_FALSE(listen());
    pieces_t got = pieces();
    ASSERT_EQ(3u, got.size());
    const std::regex stamped("([0-9]{10}\\.[0-9]{6}) ([^]*)");
    std::smatch one, own, tail;
    ASSERT_TRUE(std::regex_match(got[0], one, stamped)) << got[0];
    ASSERT_TRUE(std::regex_match(got[1], own, stamped)) << got[1];
    ASSERT_TRUE(std::regex_match(got[2], tail, stamped)) << got[2];
    EXPECT_EQ("one\n", one.str(2));
    EXPECT_TRUE(own.str(2).ends_with(": child 1 ready after 0.0 s\n")) << own.str(2);
    EXPECT_EQ("partial", tail.str(2));
    EXPECT_LT(std::stod(one.str(1)), std::stod(own.str(1)));
    EXPECT_EQ(one.str(1), tail.str(1));
}

// The same assembler writing to a real output file, checked after each call.
TEST(LineAssemblerFile, FileGrowsLineByLine)
{
    drain_line_buffer();
    scoped_temp_dir dir;
    std::string path = dir / "out.log";
    scoped_pipe p;
    ASSERT_TRUE(p.ok());
    run_state state;
    state.no_close = 0;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    output_file_adopt(fd, &state);
    ASSERT_EQ(13, write(p.write_end(), "one\ntwo\nthr\0e", 13));
    EXPECT_TRUE(listen_child(p.read_end(), &state));
    EXPECT_EQ("one\ntwo\n", read_file(path));
    ASSERT_EQ(3, write(p.write_end(), "e\nx", 3));
    EXPECT_TRUE(listen_child(p.read_end(), &state));
    EXPECT_EQ("one\ntwo\nthr\0ee\n"s, read_file(path));
    p.close_write();
    EXPECT_FALSE(listen_child(p.read_end(), &state));
    EXPECT_EQ("one\ntwo\nthr\0ee\nx"s, read_file(path));
    close_output_destinations(&state);
}

// do_output in a forked child whose stdout is a pipe: what reached stdout,
// the output file and stderr.
struct output_result {
    std::string out, file, err;
    int status = -1;
};

enum file_kind { NO_FILE, TEMP_FILE, UNWRITABLE_FILE };

output_result run_do_output(const std::string &piece, bool syslog_on, int priority,
                            file_kind file, int no_close)
{
    scoped_temp_dir dir;
    std::string path = dir / "out.log";
    child_outcome got = run_in_child([&] {
        run_state state;
        state.syslog_on = syslog_on;
        state.syslog_priority = priority;
        state.no_close = no_close;
        if (file == TEMP_FILE)
            output_file_adopt(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600), &state);
        if (file == UNWRITABLE_FILE)
            output_file_adopt(open("/dev/null", O_RDONLY), &state);
        do_output(piece.data(), piece.size(), &state);
        return 0;
    });
    output_result result;
    result.out = got.out;
    result.err = got.err;
    result.status = got.status;
    result.file = file == TEMP_FILE ? read_file(path) : "";
    return result;
}

struct destination_case {
    const char *name;
    std::string piece;
    bool syslog_on;
    int priority;
    file_kind file;
    int no_close;
    std::string want_out, want_file, want_err;
};

std::vector<destination_case> destination_cases()
{
    std::string write_error =
        std::string(program_invocation_short_name) + ": write: " + strerror(EBADF) + "\n";
    return {
        {"SyslogAndFile", "line\n", true, 5, TEMP_FILE, 1, "", "line\n", ""},
        {"SyslogOnly", "line\n", true, 5, NO_FILE, 1, "", "", ""},
        {"SyslogOnlyClosed", "line\n", true, 5, NO_FILE, 0, "", "", ""},
        {"FileOnly", "line\n", false, 5, TEMP_FILE, 1, "", "line\n", ""},
        {"FileOnlyClosed", "line\n", false, 5, TEMP_FILE, 0, "", "line\n", ""},
        {"StdoutEcho", "line\n", false, 5, NO_FILE, 1, "line\n", "", ""},
        {"Nowhere", "line\n", false, 5, NO_FILE, 0, "", "", ""},
        {"EmptyPieceIsNothing", "", false, 5, TEMP_FILE, 1, "", "", ""},
        {"EmptyPieceNoEcho", "", false, 5, NO_FILE, 1, "", "", ""},
        // The file takes every byte; the formatted echo stops at the NUL.
        {"NulToFile", "ab\0cd\n"s, false, 5, TEMP_FILE, 1, "", "ab\0cd\n"s, ""},
        {"NulToStdout", "ab\0cd\n"s, false, 5, NO_FILE, 1, "ab", "", ""},
        // Priority "none" sends nothing to syslog; the rest of the table holds.
        {"PriorityNoneWithFile", "line\n", true, 16, TEMP_FILE, 1, "", "line\n", ""},
        {"PriorityNoneNoEcho", "line\n", true, 16, NO_FILE, 1, "", "", ""},
        {"FullPiece", pattern(4095, 'z'), false, 5, TEMP_FILE, 1, "", pattern(4095, 'z'), ""},
        {"FullPieceEcho", pattern(4095, 'z'), false, 5, NO_FILE, 1, pattern(4095, 'z'), "", ""},
        // A failed write warns and does not fall back to the echo.
        {"WriteFailureWarns", "line\n", false, 5, UNWRITABLE_FILE, 1, "", "", write_error},
    };
}

class Destination : public testing::TestWithParam<destination_case> {};

TEST_P(Destination, PieceGoesWhereTheTableSays)
{
    const destination_case &c = GetParam();
    output_result got = run_do_output(c.piece, c.syslog_on, c.priority, c.file, c.no_close);
    EXPECT_EQ(0, got.status);
    EXPECT_EQ(c.want_out, got.out);
    EXPECT_EQ(c.want_file, got.file);
    EXPECT_EQ(c.want_err, got.err);
}

INSTANTIATE_TEST_SUITE_P(Table, Destination, testing::ValuesIn(destination_cases()),
                         [](const testing::TestParamInfo<destination_case> &info) {
                             return std::string(info.param.name);
                         });

// A stdout pipe with one free page takes a write of PIPE_BUF bytes at
// once, a longer one only as far as that page goes, and the writer then
// waits for the reader. A full piece with its stamp is longer: the echo
// shows what fits, keeps the rest as a line that waits, and shows more as
// the reader reads, each byte once. With one page free, the first part
// goes at once; with none, the whole waits.
TEST(StampedEcho, LongPieceToFullPipeWaitsInPartsInsteadOfBlocking)
{
    std::string piece = pattern(4095, 'z');
    for (int free_pages : {1, 0}) {
        child_outcome got = run_in_child([&] {
            int report = dup(STDOUT_FILENO);
            int q[2];
            if (report < 0 || pipe(q) < 0)
                return 2;
            // The other pages taken, and full: nothing more fits in them.
            int filled = fcntl(q[1], F_GETPIPE_SZ) / PIPE_BUF - free_pages;
            std::string page(PIPE_BUF, 'p');
            for (int i = 0; i < filled; i++)
                if (write(q[1], page.data(), page.size()) != PIPE_BUF)
                    return 3;
            if (dup2(q[1], STDOUT_FILENO) < 0)
                return 4;
            run_state state;
            state.stamp_format = STAMP_UNIX;
            open_output_destinations(&state); // a stdout that can block
            stamp_now(&state);
            // A write that waits for the reader stays here until the run's
            // timeout ends it.
            do_output(piece.data(), piece.size(), &state);
            if (!relay_paused())
                return 5;
            // The reader takes a page at a time; each time the echo goes on.
            std::string shown;
            char buf[PIPE_BUF];
            for (int round = 0; relay_paused() && round < 4; round++) {
                ssize_t n = read(q[0], buf, sizeof buf);
                if (n <= 0)
                    return 6;
                shown.append(buf, static_cast<size_t>(n));
                relay_retry(&state);
            }
            if (relay_paused())
                return 7;
            shown += read_all(q[0], 0);
            shown.erase(0, static_cast<size_t>(filled) * PIPE_BUF);
            if (write(report, shown.data(), shown.size()) != static_cast<ssize_t>(shown.size()))
                return 8;
            return 0;
        }, 5000);
        EXPECT_EQ(0, got.status) << free_pages << " free: " << got.err;
        EXPECT_TRUE(std::regex_match(got.out, std::regex("[0-9]{10}\\.[0-9]{6} " + piece)))
            << free_pages << " free: " << got.out.substr(0, 40) << "... (" << got.out.size()
            << " bytes)";
    }
}

// A destination that reports room and then refuses the write has the
// line wait as one without room does: within the bound, watched for room,
// without a warning; it goes once the destination takes it, and nothing
// is lost. The stdout echo on a pipe, and an output file that is a FIFO.
TEST(RefusedWrite, LineWaitsWhenWriteRefusesAfterRoomWasReported)
{
    for (bool to_file : {false, true}) {
        scoped_temp_dir dir;
        std::string fifo = dir / "fifo";
        child_outcome got = run_in_child([&] {
            int report = dup(STDOUT_FILENO);
            int q[2];
            if (report < 0 || pipe(q) < 0 || mkfifo(fifo.c_str(), 0600) < 0)
                return 2;
            int reader = to_file ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : q[0];
            if (reader < 0 || dup2(q[1], STDOUT_FILENO) < 0)
                return 3;
            run_state state;
            state.run_mode = RUN_SUPERVISE;
            if (to_file)
                state.output_file = fifo.c_str();
            open_output_destinations(&state);
            struct pollfd room = {to_file ? output_file_fd() : STDOUT_FILENO, POLLOUT, 0};
            if (poll(&room, 1, 0) != 1 || !refuse_writes(room.fd, 1))
                return 4;
            do_output("one\n", 4, &state);
            struct relay_wait wait;
            relay_wait_state(&wait, &state);
            if (!wait.paused || wait.fd < 0 ||
                state.deadlines[DEADLINE_DESTINATION].tv_sec == 0)
                return 5;
            // The room the destination reports again brings the retry.
            relay_retry(&state);
            if (relay_paused())
                return 6;
            do_output("two\n", 4, &state);
            std::string shown = read_all(reader, 0);
            if (write(report, shown.data(), shown.size()) != static_cast<ssize_t>(shown.size()))
                return 7;
            return 0;
        }, 5000);
        EXPECT_EQ(0, got.status) << (to_file ? "file" : "echo");
        EXPECT_EQ("one\ntwo\n", got.out) << (to_file ? "file" : "echo");
        EXPECT_EQ("", got.err) << (to_file ? "file" : "echo");
    }
}

// Each test starts and ends in the directory the binary was started in.
class OutputFile : public testing::Test {
protected:
    void SetUp() override { start_dir_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    void TearDown() override
    {
        close_output_destinations(&state_);
        if (start_dir_ >= 0) {
            EXPECT_EQ(0, fchdir(start_dir_));
            close(start_dir_);
        }
    }
    void put(const char *text) { do_output(text, strlen(text), &state_); }
    int start_dir_ = -1;
    scoped_temp_dir dir_;
    run_state state_;
};

TEST_F(OutputFile, OpenAppendsAndReopenCreatesAfterMove)
{
    std::string path = dir_ / "out.log";
    write_file(path, "old\n");
    state_.output_file = path.c_str();
    state_.no_close = 0;
    open_output_destinations(&state_);
    ASSERT_GE(output_file_fd(), 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(output_file_fd(), F_GETFD) & FD_CLOEXEC);
    put("a\n");
    ASSERT_EQ(0, rename(path.c_str(), (path + ".1").c_str()));
    put("b\n");
    reopen_output_file(&state_);
    ASSERT_GE(output_file_fd(), 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(output_file_fd(), F_GETFD) & FD_CLOEXEC);
    put("c\n");
    EXPECT_EQ("old\na\nb\n", read_file(path + ".1"));
    EXPECT_EQ("c\n", read_file(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A reopen of a file still in place appends to it.
    reopen_output_file(&state_);
    put("d\n");
    EXPECT_EQ("c\nd\n", read_file(path));
}

// Every reopen opens the file the start-up opened, also after the working
// directory changed.
TEST_F(OutputFile, RelativePathReopenedInOriginalDirectory)
{
    ASSERT_EQ(0, mkdir((dir_ / "elsewhere").c_str(), 0700));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    state_.output_file = "rel.log";
    state_.no_close = 0;
    std::set<int> before = open_fds();
    open_output_destinations(&state_);
    ASSERT_GE(output_file_fd(), 0);
    put("before\n");
    ASSERT_EQ(0, chdir("elsewhere"));
    ASSERT_EQ(0, rename((dir_ / "rel.log").c_str(), (dir_ / "rel.log.1").c_str()));
    reopen_output_file(&state_);
    ASSERT_GE(output_file_fd(), 0);
    put("after\n");
    EXPECT_EQ("before\n", read_file(dir_ / "rel.log.1"));
    EXPECT_EQ("after\n", read_file(dir_ / "rel.log"));
    EXPECT_EQ("(missing)", read_file(dir_ / "elsewhere/rel.log"));
    close_output_destinations(&state_);
    EXPECT_EQ(-1, output_file_fd());
    // The directory held for the reopens is closed with the file.
    EXPECT_EQ(before, open_fds());
}

// A reopen that cannot open says so once, closes the old descriptor and
// leaves no output file; the next reopen tries again.
TEST_F(OutputFile, FailedReopenWarnsAndDropsFile)
{
    std::string sub = dir_ / "sub";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    std::string path = sub + "/out.log";
    state_.output_file = path.c_str();
    open_output_destinations(&state_);
    int old_fd = output_file_fd();
    ASSERT_GE(old_fd, 0);
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, rmdir(sub.c_str()));
    std::string said = capture_stderr([&] { reopen_output_file(&state_); });
    EXPECT_EQ(std::string(program_invocation_short_name) + ": open: " + path + ": " +
                  strerror(ENOENT) + "\n",
              said);
    EXPECT_EQ(-1, output_file_fd());
    errno = 0;
    EXPECT_EQ(-1, fcntl(old_fd, F_GETFD));
    EXPECT_EQ(EBADF, errno);
    close_output_destinations(&state_);

    // A cause that goes away: a directory where the file was.
    std::string retry = dir_ / "retry.log";
    state_.output_file = retry.c_str();
    open_output_destinations(&state_);
    ASSERT_GE(output_file_fd(), 0);
    ASSERT_EQ(0, unlink(retry.c_str()));
    ASSERT_EQ(0, mkdir(retry.c_str(), 0700));
    EXPECT_EQ(std::string(program_invocation_short_name) + ": open: " + retry + ": " +
                  strerror(EISDIR) + "\n",
              capture_stderr([&] { reopen_output_file(&state_); }));
    EXPECT_EQ(-1, output_file_fd());
    ASSERT_EQ(0, rmdir(retry.c_str()));
    EXPECT_EQ("", capture_stderr([&] { reopen_output_file(&state_); }));
    EXPECT_GE(output_file_fd(), 0);
    close_output_destinations(&state_);
}

// Each destination in the three states a line can meet: it takes the line,
// it cannot take it now, it has gone. The relay must treat them alike:
// only a destination that cannot take the line now pauses the relay, is
// watched and starts the bound; once the bound has passed the line is
// counted, and the count reaches the destination when it has room again.
enum peer_state { TAKES, NOT_NOW, GONE };

struct destination_peer {
    int reader = -1; // what the destination's bytes reach
    int filler = -1; // fills the reader's queue up
};

// Reads what has reached the peer, or nothing when it has none.
std::string drain_peer(const destination_peer &peer)
{
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = recv(peer.reader, buf, sizeof buf, MSG_DONTWAIT)) > 0 ||
           (n < 0 && errno == ENOTSOCK &&
            (n = read(peer.reader, buf, sizeof buf)) > 0))
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Writes until the queue of the peer takes no more.
void fill_peer(const destination_peer &peer)
{
    static const char page[PIPE_BUF] = {'f'};
    while (write(peer.filler, page, sizeof page) > 0) {
    }
}

// A listener on /dev/log in a mount namespace of the child's own, and a
// sender beside the destination's. False when the namespace cannot be had.
bool listen_dev_log(destination_peer *peer)
{
    if (unshare(CLONE_NEWNS) < 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("orvand-unit-dev", "/dev", "tmpfs", 0, "mode=755") < 0)
        return false;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    peer->reader = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    peer->filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const auto *any = reinterpret_cast<const struct sockaddr *>(&addr);
    return bind(peer->reader, any, sizeof addr) == 0 &&
           connect(peer->filler, any, sizeof addr) == 0;
}

// Sets up the peer of the named destination and the options that make it
// the one in use; false when it cannot be had here.
bool set_up_destination(const std::string &name, const std::string &dir,
                        destination_peer *peer, run_state *state)
{
    state->run_mode = RUN_SUPERVISE;
    if (name == "syslog") {
        state->syslog_on = true;
        return listen_dev_log(peer);
    }
    int ends[2];
    if (name == "stdout") {
        if (pipe2(ends, O_CLOEXEC) < 0 || dup2(ends[1], STDOUT_FILENO) < 0)
            return false;
        peer->reader = ends[0];
        peer->filler = ends[1];
        return fcntl(peer->reader, F_SETFL, O_NONBLOCK) == 0 &&
               fcntl(peer->filler, F_SETFL, O_NONBLOCK) == 0;
    }
    static std::string fifo;
    fifo = dir + "/out.fifo";
    state->output_file = fifo.c_str();
    if (mkfifo(fifo.c_str(), 0600) < 0)
        return false;
    peer->reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    peer->filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return peer->reader >= 0 && peer->filler >= 0;
}

struct destination_state_case {
    const char *destination; // its name in the loss report
    enum peer_state peer;
};

class DestinationState : public testing::TestWithParam<destination_state_case> {};

// What the relay made of one line: "paused", "watched" and "bound" for the
// pause, the watch and the deadline of the bound, then what reached the
// peer; after the bound, the same again.
TEST_P(DestinationState, RelayTreatsEachAlike)
{
    const destination_state_case &c = GetParam();
    if (std::string(c.destination) == "syslog" && geteuid() != 0)
        GTEST_SKIP() << "a private /dev/log needs root";
    scoped_temp_dir dir;
    // The output file is named by its path.
    std::string named = c.destination == "out.fifo"s ? dir / c.destination : c.destination;
    child_outcome got = run_in_child([&] {
        signal(SIGPIPE, SIG_IGN);
        // The echo's peer takes the place of stdout.
        int report = dup(STDOUT_FILENO);
        destination_peer peer;
        run_state state;
        if (!set_up_destination(c.destination, dir.path(), &peer, &state))
            return 2;
        open_output_destinations(&state);
        if (c.peer == NOT_NOW)
            fill_peer(peer);
        if (c.peer == GONE)
            close(peer.reader);
        // What the relay waits for, in words.
        auto waits = [&] {
            struct relay_wait wait;
            relay_wait_state(&wait, &state);
            std::string said;
            said += relay_paused() ? "paused " : "";
            said += wait.fd >= 0 ? "watched " : "";
            said += time_is_set(state.deadlines[DEADLINE_DESTINATION]) ? "bound " : "";
            return said;
        };
        do_output("a line\n", 7, &state);
        std::string said = waits();
        if (c.peer == TAKES)
            said += drain_peer(peer).find("a line\n") != std::string::npos ? "took" : "";
        if (c.peer == NOT_NOW) {
            state.deadlines[DEADLINE_DESTINATION] = {};
            relay_bound_passed(&state);
            said += "| " + waits();
            (void)drain_peer(peer);
            relay_retry(&state);
            std::string reported = drain_peer(peer);
            said += reported.find("orvand: 1 lines not delivered to " + named + "\n") !=
                            std::string::npos
                        ? "reported"
                        : "";
            said += reported.find("a line") != std::string::npos ? " and took" : "";
        }
        return write(report, said.data(), said.size()) == static_cast<ssize_t>(said.size())
                   ? 0
                   : 3;
    });
    const char *want[] = {"took", "paused watched bound | watched reported", ""};
    EXPECT_EQ(0, got.status) << got.err;
    EXPECT_EQ(want[c.peer], got.out) << got.err;
}

const destination_state_case destination_states[] = {
    {"syslog", TAKES},   {"syslog", NOT_NOW},   {"syslog", GONE},
    {"out.fifo", TAKES}, {"out.fifo", NOT_NOW}, {"out.fifo", GONE},
    {"stdout", TAKES},   {"stdout", NOT_NOW},   {"stdout", GONE},
};

std::string destination_state_name(const testing::TestParamInfo<destination_state_case> &info)
{
    const char *states[] = {"Takes", "NotNow", "Gone"};
    std::string name = info.param.destination;
    name = name == "out.fifo" ? "File" : name == "syslog" ? "Syslog" : "Echo";
    return name + states[info.param.peer];
}

INSTANTIATE_TEST_SUITE_P(Table, DestinationState, testing::ValuesIn(destination_states),
                         destination_state_name);

} // namespace
