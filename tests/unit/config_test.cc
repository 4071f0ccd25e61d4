// Command-line parsing: the options and their effect on run_state, the
// number and name validation, getopt's rules, the usage text.
#include <cerrno>
#include <climits>
#include <cstring>
#include <getopt.h>
#include <sys/resource.h>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "orvand.h"
#include "support.h"

namespace {

// The usage text, byte for byte, from the fixture the end-to-end tests
// compare against too.
const std::string usage_text = read_file(ORVAND_USAGE_FIXTURE);

uint32_t bit(int signo) { return 1u << signo; }
void set_code(run_state *s, int code) { s->no_restart_exit_codes[code / 64] |= uint64_t{1} << (code % 64); }

// Parsing fills in the minimum uptime: 10 s, or the backoff cap.
void min_uptime(run_state *s, int secs) { s->min_uptime_secs = secs; }

// One row of the table. Copying a row copies only the view of its options; the words live in
// arrays that last as long as the static table, so the copies gtest makes stay valid.
struct option_case {
    std::initializer_list<const char *> options; // placed before "cmd arg"
    // Applies to a default run_state just the changes the options should cause. Any further field
    // the parser alters then differs from the expectation and fails the test.
    void (*expect)(run_state *);
};

const option_case option_cases[] = {
    {{}, [](run_state *) {}},
    {{"-c"}, [](run_state *s) { s->no_chdir = 0; }},
    {{"-f"}, [](run_state *s) { s->no_close = 0; }},
    {{"-H"}, [](run_state *s) { s->reopen_on_sighup = true; }},
    {{"-S"}, [](run_state *s) { s->syslog_on = true; s->run_mode = RUN_SUPERVISE; }},
    {{"-o", "out.log"}, [](run_state *s) { s->output_file = "out.log"; s->run_mode = RUN_SUPERVISE; }},
    {{"-m", "1"}, [](run_state *s) { s->output_mask = 1; }},
    {{"-m", "0"}, [](run_state *s) { s->output_mask = 0; }},
    {{"-p", "c.pid"}, [](run_state *s) { s->child_pidfile = "c.pid"; s->run_mode = RUN_SUPERVISE; }},
    {{"-P", "s.pid"}, [](run_state *s) { s->supervisor_pidfile = "s.pid"; s->run_mode = RUN_SUPERVISE; }},
    {{"-r"}, [](run_state *s) { s->restart_wanted = true; s->run_mode = RUN_SUPERVISE; }},
    {{"-R", "7"}, [](run_state *s) {
         s->restart_wanted = true; s->restart_delay_secs = 7; s->run_mode = RUN_SUPERVISE; }},
    {{"-t", "my title"}, [](run_state *s) { s->title = "my title"; }},
    {{"-u", "nobody"}, [](run_state *s) { s->user = "nobody"; }},
    {{"-s", "err"}, [](run_state *s) {
         s->syslog_priority = 3; s->syslog_on = true; s->run_mode = RUN_SUPERVISE; }},
    {{"-l", "local3"}, [](run_state *s) {
         s->syslog_facility = 152; s->syslog_on = true; s->run_mode = RUN_SUPERVISE; }},
    {{"-T", "tag"}, [](run_state *s) {
         s->syslog_tag = "tag"; s->syslog_on = true; s->run_mode = RUN_SUPERVISE; }},
    // Grouped short options, and an argument glued to its option.
    {{"-cfH"}, [](run_state *s) { s->no_chdir = 0; s->no_close = 0; s->reopen_on_sighup = true; }},
    {{"-ofile", "-m2"}, [](run_state *s) {
         s->output_file = "file"; s->output_mask = 2; s->run_mode = RUN_SUPERVISE; }},
    // The later of two values wins.
    {{"-o", "a", "-o", "b"}, [](run_state *s) { s->output_file = "b"; s->run_mode = RUN_SUPERVISE; }},
    {{"-m", "1", "-m", "2"}, [](run_state *s) { s->output_mask = 2; }},
    {{"-s", "err", "-s", "info"}, [](run_state *s) {
         s->syslog_priority = 6; s->syslog_on = true; s->run_mode = RUN_SUPERVISE; }},
    {{"-R", "5", "-R", "9"}, [](run_state *s) {
         s->restart_wanted = true; s->restart_delay_secs = 9; s->run_mode = RUN_SUPERVISE; }},
    {{"-t", "x", "-t", "y"}, [](run_state *s) { s->title = "y"; }},
    // Long forms, full and abbreviated, with separate or "=" arguments.
    {{"--change-dir", "--close-fds", "--sighup"}, [](run_state *s) {
         s->no_chdir = 0; s->no_close = 0; s->reopen_on_sighup = true; }},
    {{"--output-f", "f"}, [](run_state *s) { s->output_file = "f"; s->run_mode = RUN_SUPERVISE; }},
    {{"--output-file=f"}, [](run_state *s) { s->output_file = "f"; s->run_mode = RUN_SUPERVISE; }},
    {{"--output-m", "1"}, [](run_state *s) { s->output_mask = 1; }},
    {{"--syslog"}, [](run_state *s) { s->syslog_on = true; s->run_mode = RUN_SUPERVISE; }},
    {{"--syslog-t", "t"}, [](run_state *s) {
         s->syslog_tag = "t"; s->syslog_on = true; s->run_mode = RUN_SUPERVISE; }},
    {{"--syslog-priority=debug"}, [](run_state *s) {
         s->syslog_priority = 7; s->syslog_on = true; s->run_mode = RUN_SUPERVISE; }},
    {{"--syslog-facility", "kern"}, [](run_state *s) {
         s->syslog_facility = 0; s->syslog_on = true; s->run_mode = RUN_SUPERVISE; }},
    {{"--child", "c"}, [](run_state *s) { s->child_pidfile = "c"; s->run_mode = RUN_SUPERVISE; }},
    {{"--sup", "s"}, [](run_state *s) { s->supervisor_pidfile = "s"; s->run_mode = RUN_SUPERVISE; }},
    {{"--restart"}, [](run_state *s) { s->restart_wanted = true; s->run_mode = RUN_SUPERVISE; }},
    {{"--restart-d", "3"}, [](run_state *s) {
         s->restart_wanted = true; s->restart_delay_secs = 3; s->run_mode = RUN_SUPERVISE; }},
    {{"--ti", "T"}, [](run_state *s) { s->title = "T"; }},
    {{"--user", "u"}, [](run_state *s) { s->user = "u"; }},
    // Stamps ask for no supervisor of their own.
    {{"--stamp=iso"}, [](run_state *s) { s->stamp_format = STAMP_ISO; }},
    {{"--stamp", "utc"}, [](run_state *s) { s->stamp_format = STAMP_UTC; }},
    // "--st" is shared with --stop-signal; "--sta" names --stamp alone.
    {{"--sta=unix"}, [](run_state *s) { s->stamp_format = STAMP_UNIX; }},
    {{"--stamp=tai64n", "-o", "f"}, [](run_state *s) {
         s->stamp_format = STAMP_TAI64N; s->output_file = "f"; s->run_mode = RUN_SUPERVISE; }},
    {{"--stamp=iso", "--stamp=unix"}, [](run_state *s) { s->stamp_format = STAMP_UNIX; }},
    {{"--join-writes", "-o", "f"}, [](run_state *s) {
         s->join_writes = true; s->output_file = "f"; s->run_mode = RUN_SUPERVISE; }},
    {{"--j"}, [](run_state *s) { s->join_writes = true; }},
    // Numbers with strtol's rules: white space, sign, trailing junk, base.
    {{"-m", "3x"}, [](run_state *s) { s->output_mask = 3; }},
    {{"-m", " 2"}, [](run_state *s) { s->output_mask = 2; }},
    {{"-m", "+1"}, [](run_state *s) { s->output_mask = 1; }},
    {{"-m", "02"}, [](run_state *s) { s->output_mask = 2; }},
    {{"-R", "0x10"}, [](run_state *s) {
         s->restart_wanted = true; s->restart_delay_secs = 16; s->run_mode = RUN_SUPERVISE; }},
    {{"-R", "0X1f"}, [](run_state *s) {
         s->restart_wanted = true; s->restart_delay_secs = 31; s->run_mode = RUN_SUPERVISE; }},
    {{"-R", "010"}, [](run_state *s) {
         s->restart_wanted = true; s->restart_delay_secs = 8; s->run_mode = RUN_SUPERVISE; }},
    {{"-R", " +5s"}, [](run_state *s) {
         s->restart_wanted = true; s->restart_delay_secs = 5; s->run_mode = RUN_SUPERVISE; }},
    {{"-R", "99999999999999999999"}, [](run_state *s) {
         s->restart_wanted = true; s->restart_delay_secs = INT_MAX; s->run_mode = RUN_SUPERVISE; }},
    // 2^32 + 1: saturates, where a cut to 32 bits would give 1.
    {{"-R", "4294967297"}, [](run_state *s) {
         s->restart_wanted = true; s->restart_delay_secs = INT_MAX; s->run_mode = RUN_SUPERVISE; }},
    // Long-only controls: none of them asks for a supervisor by itself.
    {{"--kill-after=5"}, [](run_state *s) { s->kill_after_secs = 5; }},
    {{"--kill-a", "0x10"}, [](run_state *s) { s->kill_after_secs = 16; }},
    {{"--kill-after", "99999999999"}, [](run_state *s) { s->kill_after_secs = INT_MAX; }},
    {{"--kill-group"}, [](run_state *s) { s->kill_group = true; }},
    {{"--stop-signal=QUIT"}, [](run_state *s) { s->stop_signal = SIGQUIT; }},
    {{"--stop-signal", "sigint"}, [](run_state *s) { s->stop_signal = SIGINT; }},
    {{"--stop-signal", "SiGuSr1"}, [](run_state *s) { s->stop_signal = SIGUSR1; }},
    {{"--stop-signal", "9"}, [](run_state *s) { s->stop_signal = SIGKILL; }},
    {{"--stop-signal", "34"}, [](run_state *s) { s->stop_signal = 34; }},
    // A signal's number is read as -R reads its delay, base by prefix.
    {{"--stop-signal", "0xf"}, [](run_state *s) { s->stop_signal = SIGTERM; }},
    {{"--stop-signal", "03"}, [](run_state *s) { s->stop_signal = SIGQUIT; }},
    {{"--forward-signals=HUP,int,SIGQUIT,usr1,USR2,WINCH,ALRM"}, [](run_state *s) {
         s->forward_signal_mask = bit(SIGHUP) | bit(SIGINT) | bit(SIGQUIT) | bit(SIGUSR1) |
                                  bit(SIGUSR2) | bit(SIGWINCH) | bit(SIGALRM); }},
    {{"--forward-signals", "10"}, [](run_state *s) { s->forward_signal_mask = bit(SIGUSR1); }},
    {{"--forward-signals=HUP", "--forward-signals=INT"}, [](run_state *s) {
         s->forward_signal_mask = bit(SIGINT); }},
    {{"--backoff-max=8"}, [](run_state *s) { s->backoff_max_secs = 8; min_uptime(s, 8); }},
    {{"--backoff-max=8", "--min-uptime=3"}, [](run_state *s) {
         s->backoff_max_secs = 8; min_uptime(s, 3); }},
    {{"--min-uptime=30"}, [](run_state *s) { min_uptime(s, 30); }},
    // The cap is checked against the delay once all options are read.
    {{"--backoff-max=4", "-R", "4"}, [](run_state *s) {
         s->backoff_max_secs = 4; min_uptime(s, 4); s->restart_wanted = true;
         s->restart_delay_secs = 4; s->run_mode = RUN_SUPERVISE; }},
    {{"--give-up=3"}, [](run_state *s) { s->give_up_runs = 3; }},
    {{"--no-restart-on=0"}, [](run_state *s) { set_code(s, 0); }},
    {{"--no-restart-on=0,2-4,255,TERM,sigkill"}, [](run_state *s) {
         for (int code : {0, 2, 3, 4, 255})
             set_code(s, code);
         s->no_restart_signals = uint64_t{1} << SIGTERM | uint64_t{1} << SIGKILL; }},
    {{"--no-restart-on=0x40-0x41"}, [](run_state *s) { set_code(s, 64); set_code(s, 65); }},
    // A number with a sign or a leading space is an exit code all the
    // same, not a signal's number.
    {{"--no-restart-on=+1, 2"}, [](run_state *s) { set_code(s, 1); set_code(s, 2); }},
    // A list given twice is replaced, not merged.
    {{"--no-restart-on=3", "--no-restart-on=TERM"}, [](run_state *s) {
         s->no_restart_signals = uint64_t{1} << SIGTERM; }},
    {{"--log-exits"}, [](run_state *s) { s->log_exits = true; }},
    {{"--exit-with-child"}, [](run_state *s) { s->exit_with_child = true; }},
    // In the foreground the status is the child's, with or without a
    // supervisor; the mode is still chosen by the other options.
    {{"--in-foreground"}, [](run_state *s) {
         s->in_foreground = true; s->exit_with_child = true; }},
    {{"--in-f", "-P", "s.pid"}, [](run_state *s) {
         s->in_foreground = true; s->exit_with_child = true;
         s->supervisor_pidfile = "s.pid"; s->run_mode = RUN_SUPERVISE; }},
    {{"--in-foreground", "-P", "s.pid", "--ready-fd=3"}, [](run_state *s) {
         s->in_foreground = true; s->exit_with_child = true;
         s->supervisor_pidfile = "s.pid"; s->run_mode = RUN_SUPERVISE;
         s->ready_fd = 3; }},
    // Rotation: sizes in powers of 1024 from the smallest one up; the
    // size asks for a supervisor, as the -o it needs does.
    {{"-o", "f", "--rotate-size=8192"}, [](run_state *s) {
         s->output_file = "f"; s->rotate_size = 8192; s->run_mode = RUN_SUPERVISE; }},
    {{"-o", "f", "--rotate-size", "8k"}, [](run_state *s) {
         s->output_file = "f"; s->rotate_size = 8192; s->run_mode = RUN_SUPERVISE; }},
    {{"--rotate-size=3M", "-o", "f"}, [](run_state *s) {
         s->output_file = "f"; s->rotate_size = 3 << 20; s->run_mode = RUN_SUPERVISE; }},
    {{"-o", "f", "--rotate-s=2g"}, [](run_state *s) {
         s->output_file = "f"; s->rotate_size = 2LL << 30; s->run_mode = RUN_SUPERVISE; }},
    {{"-o", "f", "--rotate-size=10K", "--rotate-size=1m"}, [](run_state *s) {
         s->output_file = "f"; s->rotate_size = 1 << 20; s->run_mode = RUN_SUPERVISE; }},
    // The largest size a file offset holds, 2^63 - 1 bytes.
    {{"-o", "f", "--rotate-size=9223372036854775807"}, [](run_state *s) {
         s->output_file = "f"; s->rotate_size = LLONG_MAX; s->run_mode = RUN_SUPERVISE; }},
    {{"-o", "f", "--rotate-size=8191G"}, [](run_state *s) {
         s->output_file = "f"; s->rotate_size = 8191LL << 30; s->run_mode = RUN_SUPERVISE; }},
    {{"-o", "f", "--rotate-size=1M", "--rotate-keep=0"}, [](run_state *s) {
         s->output_file = "f"; s->rotate_size = 1 << 20; s->rotate_keep = 0;
         s->run_mode = RUN_SUPERVISE; }},
    {{"--rotate-k", "1000", "-o", "f", "--rotate-size=1M"}, [](run_state *s) {
         s->output_file = "f"; s->rotate_size = 1 << 20; s->rotate_keep = 1000;
         s->run_mode = RUN_SUPERVISE; }},
    // Only a supervisor can clear a cgroup: this one asks for one. Its
    // argument is optional, so it must be glued on with "=".
    {{"--cgroup"}, [](run_state *s) { s->cgroup_wanted = true; s->run_mode = RUN_SUPERVISE; }},
    {{"--cgroup=/sys/fs/cgroup/x"}, [](run_state *s) {
         s->cgroup_wanted = true; s->cgroup_parent = "/sys/fs/cgroup/x"; s->run_mode = RUN_SUPERVISE; }},
    {{"--cg"}, [](run_state *s) { s->cgroup_wanted = true; s->run_mode = RUN_SUPERVISE; }},
};

class OptionEffect : public testing::TestWithParam<option_case> {};

TEST_P(OptionEffect, SetsExactlyItsFields)
{
    std::vector<std::string> words{"orvand"};
    for (const char *o : GetParam().options)
        words.push_back(o);
    words.push_back("cmd");
    words.push_back("arg");
    Args args(words);
    char **argv = args.argv();

    run_state got;
    run_state want;
    want.min_uptime_secs = 10;
    GetParam().expect(&want);
    char *argv0 = argv[0];
    parse_here(args, &got);
    expect_same_config(want, got);
    // The command is the tail of the vector itself, not a copy.
    EXPECT_EQ(argv + args.argc() - 2, got.command_argv);
    EXPECT_EQ((std::vector<std::string>{"cmd", "arg"}), command_of(got));
    // argv[0] is given back as it was.
    EXPECT_EQ(argv0, argv[0]);
    EXPECT_STREQ("orvand", argv[0]);
}

// gtest numbers the instances by row, starting at 0, so a row inserted in the middle renumbers the
// tests after it.
INSTANTIATE_TEST_SUITE_P(Table, OptionEffect, testing::ValuesIn(option_cases));

// Parsing stops at the first word that is not an option; "--" ends the
// options and is not part of the command.
TEST(OptionEnd, CommandKeepsItsOwnOptions)
{
    struct {
        Args args;
        std::vector<std::string> command;
        bool restart;
        bool syslog;
    } cases[] = {
        {Args{"orvand", "-S", "cmd", "-r"}, {"cmd", "-r"}, false, true},
        {Args{"orvand", "cmd", "-S", "-r"}, {"cmd", "-S", "-r"}, false, false},
        {Args{"orvand", "-r", "--", "-S", "x"}, {"-S", "x"}, true, false},
        {Args{"orvand", "--", "--"}, {"--"}, false, false},
        {Args{"orvand", "-o", "-S", "cmd"}, {"cmd"}, false, false},
        {Args{"orvand", "-", "-r"}, {"-", "-r"}, false, false},
    };
    for (auto &c : cases) {
        run_state state;
        parse_here(c.args, &state);
        EXPECT_EQ(c.command, command_of(state)) << c.args.argv()[1];
        EXPECT_EQ(c.restart, state.restart_wanted) << c.args.argv()[1];
        EXPECT_EQ(c.syslog, state.syslog_on) << c.args.argv()[1];
    }
}

TEST(OptionEnd, TitleStaysUnsetWithoutT)
{
    Args args{"orvand", "-S", "/usr/bin/cmd"};
    run_state state;
    parse_here(args, &state);
    EXPECT_EQ(nullptr, state.title);
    EXPECT_STREQ("/usr/bin/cmd", state.command_argv[0]);
}

// A facility (-l) or priority (-s) name and the value it gives; the other
// of the two stays at its default.
struct name_case {
    const char *option;
    const char *name;
    int value;
};

const name_case name_cases[] = {
    {"-l", "auth", 32},      {"-l", "authpriv", 80}, {"-l", "console", 112},
    {"-l", "cron", 72},      {"-l", "daemon", 24},   {"-l", "ftp", 88},
    {"-l", "kern", 0},       {"-l", "lpr", 48},      {"-l", "mail", 16},
    {"-l", "mark", 192},     {"-l", "news", 56},     {"-l", "ntp", 96},
    {"-l", "security", 104}, {"-l", "syslog", 40},   {"-l", "user", 8},
    {"-l", "uucp", 64},      {"-l", "local0", 128},  {"-l", "local1", 136},
    {"-l", "local2", 144},   {"-l", "local3", 152},  {"-l", "local4", 160},
    {"-l", "local5", 168},   {"-l", "local6", 176},  {"-l", "local7", 184},
    {"-s", "alert", 1},      {"-s", "crit", 2},      {"-s", "debug", 7},
    {"-s", "emerg", 0},      {"-s", "err", 3},       {"-s", "error", 3},
    {"-s", "info", 6},       {"-s", "none", 16},     {"-s", "notice", 5},
    {"-s", "panic", 0},      {"-s", "warn", 4},      {"-s", "warning", 4},
};

class SyslogName : public testing::TestWithParam<name_case> {};

TEST_P(SyslogName, GivesItsValue)
{
    const name_case &c = GetParam();
    Args args{"orvand", c.option, c.name, "cmd"};
    run_state state;
    parse_here(args, &state);
    bool facility = std::string(c.option) == "-l";
    EXPECT_EQ(facility ? c.value : DEFAULT_SYSLOG_FACILITY, state.syslog_facility);
    EXPECT_EQ(facility ? DEFAULT_SYSLOG_PRIORITY : c.value, state.syslog_priority);
    EXPECT_TRUE(state.syslog_on);
}

INSTANTIATE_TEST_SUITE_P(Table, SyslogName, testing::ValuesIn(name_cases));

// Messages carry the name of the running test binary, not the "orvand" given as argv[0], so the
// expected prefix is taken from the same variable the C library uses.
std::string program_prefix() { return std::string(program_invocation_short_name) + ": "; }

// Configuration errors: status and the one-line message, nothing else.
struct error_case {
    std::initializer_list<std::string> words;
    int status;
    const char *message;
};

const error_case error_cases[] = {
    {{"orvand", "-m", "x", "cmd"}, 6, "unrecognized listening mask"},
    {{"orvand", "-m", "-1", "cmd"}, 6, "unrecognized listening mask"},
    {{"orvand", "-m", "4", "cmd"}, 6, "unrecognized listening mask"},
    {{"orvand", "-m", "", "cmd"}, 6, "unrecognized listening mask"},
    {{"orvand", "-m", " ", "cmd"}, 6, "unrecognized listening mask"},
    // Each value is checked as it comes: a good one after it does not save it.
    {{"orvand", "-m", "9", "-m", "1", "cmd"}, 6, "unrecognized listening mask"},
    {{"orvand", "--kill-after=0", "--kill-after=5", "cmd"}, 6, "invalid kill delay: 0"},
    // 2^32 + 3 saturates, where a cut to 32 bits would give 3.
    {{"orvand", "-m", "4294967299", "cmd"}, 6, "unrecognized listening mask"},
    {{"orvand", "-R", "0", "cmd"}, 6, "invalid restart delay"},
    {{"orvand", "-R", "abc", "cmd"}, 6, "invalid restart delay"},
    {{"orvand", "-R", "-3", "cmd"}, 6, "invalid restart delay"},
    {{"orvand", "-R", "0x", "cmd"}, 6, "invalid restart delay"},
    {{"orvand", "-R", "", "cmd"}, 6, "invalid restart delay"},
    {{"orvand", "-R", "-99999999999", "cmd"}, 6, "invalid restart delay"},
    {{"orvand", "-l", "LOCAL0", "cmd"}, 5, "unrecognized syslog facility"},
    {{"orvand", "-l", "local8", "cmd"}, 5, "unrecognized syslog facility"},
    {{"orvand", "-l", "daemon ", "cmd"}, 5, "unrecognized syslog facility"},
    {{"orvand", "-l", "", "cmd"}, 5, "unrecognized syslog facility"},
    {{"orvand", "-s", "NOTICE", "cmd"}, 4, "unrecognized syslog priority"},
    {{"orvand", "-s", "warnin", "cmd"}, 4, "unrecognized syslog priority"},
    {{"orvand", "-s", "", "cmd"}, 4, "unrecognized syslog priority"},
    // Stamp formats are matched exactly.
    {{"orvand", "--stamp=ISO", "cmd"}, 6,
     "unrecognized stamp format \"ISO\": use iso, utc, unix or tai64n"},
    {{"orvand", "--stamp=", "cmd"}, 6,
     "unrecognized stamp format \"\": use iso, utc, unix or tai64n"},
    {{"orvand", "--stamp", "tai64", "cmd"}, 6,
     "unrecognized stamp format \"tai64\": use iso, utc, unix or tai64n"},
    // Validation happens as the option is read, even with no command.
    {{"orvand", "-m", "9"}, 6, "unrecognized listening mask"},
    // The first error ends the run.
    {{"orvand", "-s", "bad", "-l", "bad", "cmd"}, 4, "unrecognized syslog priority"},
    // The long-only controls: numbers at least 1, known signals, lists.
    {{"orvand", "--kill-after=0", "cmd"}, 6, "invalid kill delay: 0"},
    {{"orvand", "--kill-after=x", "cmd"}, 6, "invalid kill delay: x"},
    {{"orvand", "--kill-after=-2", "cmd"}, 6, "invalid kill delay: -2"},
    {{"orvand", "--min-uptime=0", "cmd"}, 6, "invalid minimum uptime: 0"},
    {{"orvand", "--give-up=", "cmd"}, 6, "invalid give-up count: "},
    {{"orvand", "--backoff-max=0", "cmd"}, 6, "invalid backoff cap: 0"},
    {{"orvand", "-R", "5", "--backoff-max=4", "cmd"}, 6,
     "invalid backoff cap: 4 is below the restart delay of 5"},
    {{"orvand", "--backoff-max=4", "-R", "5", "cmd"}, 6,
     "invalid backoff cap: 4 is below the restart delay of 5"},
    {{"orvand", "--stop-signal=TERMS", "cmd"}, 6, "invalid stop signal: TERMS"},
    {{"orvand", "--stop-signal=0", "cmd"}, 6, "invalid stop signal: 0"},
    {{"orvand", "--stop-signal=65", "cmd"}, 6, "invalid stop signal: 65"},
    {{"orvand", "--stop-signal=9x", "cmd"}, 6, "invalid stop signal: 9x"},
    {{"orvand", "--stop-signal=", "cmd"}, 6, "invalid stop signal: "},
    // The SIGCONT after the stop signal would undo it: no stop at all.
    {{"orvand", "--stop-signal=STOP", "cmd"}, 6, "invalid stop signal: STOP"},
    {{"orvand", "--stop-signal=19", "cmd"}, 6, "invalid stop signal: 19"},
    {{"orvand", "--forward-signals=TERM", "cmd"}, 6, "invalid signal to forward: TERM"},
    {{"orvand", "--forward-signals=HUP,KILL", "cmd"}, 6, "invalid signal to forward: HUP,KILL"},
    {{"orvand", "--forward-signals=STOP", "cmd"}, 6, "invalid signal to forward: STOP"},
    {{"orvand", "--forward-signals=CHLD", "cmd"}, 6, "invalid signal to forward: CHLD"},
    {{"orvand", "--forward-signals=PIPE", "cmd"}, 6, "invalid signal to forward: PIPE"},
    {{"orvand", "--forward-signals=HUP,", "cmd"}, 6, "invalid signal to forward: HUP,"},
    {{"orvand", "--forward-signals=,HUP", "cmd"}, 6, "invalid signal to forward: ,HUP"},
    {{"orvand", "--forward-signals=", "cmd"}, 6, "invalid signal to forward: "},
    {{"orvand", "--no-restart-on=256", "cmd"}, 6, "invalid exit list: 256"},
    {{"orvand", "--no-restart-on=4-2", "cmd"}, 6, "invalid exit list: 4-2"},
    {{"orvand", "--no-restart-on=1-", "cmd"}, 6, "invalid exit list: 1-"},
    {{"orvand", "--no-restart-on=-1", "cmd"}, 6, "invalid exit list: -1"},
    {{"orvand", "--no-restart-on=3x", "cmd"}, 6, "invalid exit list: 3x"},
    {{"orvand", "--no-restart-on=1,,2", "cmd"}, 6, "invalid exit list: 1,,2"},
    {{"orvand", "--no-restart-on=BOGUS", "cmd"}, 6, "invalid exit list: BOGUS"},
    {{"orvand", "--no-restart-on=", "cmd"}, 6, "invalid exit list: "},
    // In the foreground without a supervisor nobody waits for the word.
    {{"orvand", "--in-foreground", "--ready-fd=3", "cmd"}, 6,
     "readiness needs a supervisor in the foreground"},
    {{"orvand", "--ready-notify", "--in-foreground", "cmd"}, 6,
     "readiness needs a supervisor in the foreground"},
    // Sizes: whole decimal numbers with at most one suffix, at least 8k.
    {{"orvand", "-o", "f", "--rotate-size=8191", "cmd"}, 6, "invalid rotation size: 8191"},
    {{"orvand", "-o", "f", "--rotate-size=7k", "cmd"}, 6, "invalid rotation size: 7k"},
    {{"orvand", "-o", "f", "--rotate-size=0", "cmd"}, 6, "invalid rotation size: 0"},
    {{"orvand", "-o", "f", "--rotate-size=", "cmd"}, 6, "invalid rotation size: "},
    {{"orvand", "-o", "f", "--rotate-size=-1M", "cmd"}, 6, "invalid rotation size: -1M"},
    {{"orvand", "-o", "f", "--rotate-size=+1M", "cmd"}, 6, "invalid rotation size: +1M"},
    {{"orvand", "-o", "f", "--rotate-size= 1M", "cmd"}, 6, "invalid rotation size:  1M"},
    {{"orvand", "-o", "f", "--rotate-size=1kM", "cmd"}, 6, "invalid rotation size: 1kM"},
    {{"orvand", "-o", "f", "--rotate-size=1MB", "cmd"}, 6, "invalid rotation size: 1MB"},
    {{"orvand", "-o", "f", "--rotate-size=1T", "cmd"}, 6, "invalid rotation size: 1T"},
    {{"orvand", "-o", "f", "--rotate-size=0x100000", "cmd"}, 6, "invalid rotation size: 0x100000"},
    {{"orvand", "-o", "f", "--rotate-size=M", "cmd"}, 6, "invalid rotation size: M"},
    // Past 2^63 - 1 bytes, with or without a suffix: refused, not cut.
    {{"orvand", "-o", "f", "--rotate-size=9223372036854775808", "cmd"}, 6,
     "invalid rotation size: 9223372036854775808"},
    {{"orvand", "-o", "f", "--rotate-size=8589934592G", "cmd"}, 6,
     "invalid rotation size: 8589934592G"},
    {{"orvand", "-o", "f", "--rotate-size=18446744073709551617", "cmd"}, 6,
     "invalid rotation size: 18446744073709551617"},
    {{"orvand", "-o", "f", "--rotate-size=1M", "--rotate-keep=1001", "cmd"}, 6,
     "invalid rotation keep count: 1001"},
    {{"orvand", "-o", "f", "--rotate-size=1M", "--rotate-keep=-1", "cmd"}, 6,
     "invalid rotation keep count: -1"},
    {{"orvand", "-o", "f", "--rotate-size=1M", "--rotate-keep=", "cmd"}, 6,
     "invalid rotation keep count: "},
    {{"orvand", "-o", "f", "--rotate-size=1M", "--rotate-keep=2x", "cmd"}, 6,
     "invalid rotation keep count: 2x"},
    // Rotation acts on the output file, and the keep count on a size.
    {{"orvand", "--rotate-size=1M", "cmd"}, 6, "--rotate-size needs an output file (-o)"},
    {{"orvand", "-S", "--rotate-size=1M", "cmd"}, 6, "--rotate-size needs an output file (-o)"},
    {{"orvand", "-o", "f", "--rotate-keep=3", "cmd"}, 6, "--rotate-keep needs --rotate-size"},
};

TEST(ConfigError, MessageAndStatus)
{
    for (const error_case &c : error_cases) {
        std::string shown;
        for (const std::string &w : c.words)
            shown += "'" + w + "' ";
        child_outcome got = parse_in_child(c.words);
        EXPECT_EQ(c.status, got.status) << shown;
        EXPECT_EQ(program_prefix() + c.message + "\n", got.err) << shown;
        EXPECT_EQ("", got.out) << shown;
    }
}

TEST(ConfigError, ReadyFdBelowTheDescriptorLimit)
{
    // Past the limit the command could not be given the pipe: refused
    // before detaching, as a number out of range is.
    child_outcome got = run_in_child([] {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) < 0)
            return 98;
        limit.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
            return 98;
        Args below{"orvand", "--ready-fd=63", "cmd"};
        run_state state;
        parse_here(below, &state);
        if (state.ready_fd != 63)
            return 97;
        Args at{"orvand", "--ready-fd=64", "cmd"};
        parse_here(at, &state);
        return 99;
    });
    EXPECT_EQ(6, got.status);
    EXPECT_EQ(program_prefix() + "invalid ready fd: 64\n", got.err);
}

TEST(ConfigError, MaskTakesOnlyDecimal)
{
    // "0x1" in base 10 is the number 0 followed by junk: a valid mask 0.
    Args args{"orvand", "-m", "0x1", "cmd"};
    run_state state;
    parse_here(args, &state);
    EXPECT_EQ(0, state.output_mask);
}

// The usage text, byte for byte, with both blocks every time.
TEST(Usage, HelpAndMissingCommand)
{
    struct {
        std::initializer_list<std::string> words;
        int status;
    } cases[] = {
        {{"orvand", "-h"}, 0},
        {{"orvand", "--help"}, 0},
        {{"orvand", "--he"}, 0},
        {{"orvand", "-h", "cmd"}, 0},
        {{"orvand", "-S", "-h", "cmd"}, 0},
        {{"orvand"}, 1},
        {{"orvand", "-S"}, 1},
        {{"orvand", "-r", "--"}, 1},
    };
    for (auto &c : cases) {
        child_outcome got = parse_in_child(c.words);
        std::string shown = *(c.words.begin() + (c.words.size() > 1 ? 1 : 0));
        EXPECT_EQ(c.status, got.status) << shown;
        EXPECT_EQ(usage_text, got.err) << shown;
        EXPECT_EQ("", got.out) << shown;
    }
}

// getopt's own complaint comes first, naming the program as err() does
// (by the last component of its name, not argv[0] as typed), then usage.
TEST(Usage, GetoptComplaintThenUsage)
{
    struct {
        std::initializer_list<std::string> words;
        const char *complaint; // after "name: "; null: any text
    } cases[] = {
        {{"/some/dir/orvand", "-x", "cmd"}, "invalid option -- 'x'\n"},
        {{"/some/dir/orvand", "-o"}, "option requires an argument -- 'o'\n"},
        {{"/some/dir/orvand", "-S", "-R"}, "option requires an argument -- 'R'\n"},
        {{"/some/dir/orvand", "--bogus", "cmd"}, "unrecognized option '--bogus'\n"},
        {{"/some/dir/orvand", "--output-file"}, "option '--output-file' requires an argument\n"},
        {{"/some/dir/orvand", "--restart=3", "cmd"}, "option '--restart' doesn't allow an argument\n"},
        // Several long options start with these.
        {{"/some/dir/orvand", "--sys", "cmd"}, nullptr},
        {{"/some/dir/orvand", "--res", "cmd"}, nullptr},
        {{"/some/dir/orvand", "--s", "cmd"}, nullptr},
        {{"/some/dir/orvand", "--out", "f", "cmd"}, nullptr},
        {{"/some/dir/orvand", "-o", "f", "--rotate=1M", "cmd"}, nullptr},
    };
    for (auto &c : cases) {
        child_outcome got = parse_in_child(c.words);
        std::string shown = *(c.words.begin() + 1);
        EXPECT_EQ(1, got.status) << shown;
        EXPECT_EQ("", got.out) << shown;
        size_t end_of_complaint = got.err.find('\n');
        ASSERT_NE(std::string::npos, end_of_complaint) << shown;
        std::string complaint = got.err.substr(0, end_of_complaint + 1);
        EXPECT_EQ(0u, complaint.rfind(program_prefix(), 0)) << shown << ": " << complaint;
        EXPECT_EQ(std::string::npos, complaint.find("/some/dir")) << complaint;
        if (c.complaint != nullptr) {
            EXPECT_EQ(program_prefix() + c.complaint, complaint) << shown;
        }
        EXPECT_EQ(usage_text, got.err.substr(end_of_complaint + 1)) << shown;
    }
}

} // namespace
