// The command line as it stood before any long-only option: every
// abbreviation of an old long option must resolve as it did, whatever
// options are added to the table, and parse to the same run state.
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvand.h"
#include "support.h"

namespace {

// Today's table, frozen: the reference the real one is held to.
const char old_short_options[] = "+cfHSp:P:ru:o:s:l:t:m:R:T:h";

const struct option old_long_options[] = {
    {"change-dir", no_argument, nullptr, 'c'},
    {"close-fds", no_argument, nullptr, 'f'},
    {"sighup", no_argument, nullptr, 'H'},
    {"syslog", no_argument, nullptr, 'S'},
    {"output-file", required_argument, nullptr, 'o'},
    {"output-mask", required_argument, nullptr, 'm'},
    {"child-pidfile", required_argument, nullptr, 'p'},
    {"supervisor-pidfile", required_argument, nullptr, 'P'},
    {"restart", no_argument, nullptr, 'r'},
    {"restart-delay", required_argument, nullptr, 'R'},
    {"title", required_argument, nullptr, 't'},
    {"user", required_argument, nullptr, 'u'},
    {"syslog-priority", required_argument, nullptr, 's'},
    {"syslog-facility", required_argument, nullptr, 'l'},
    {"syslog-tag", required_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The long-only options as they stand, frozen too: a new option must not
// take an abbreviation that resolves to one of them today. The values are
// the table's own business; the names are compared.
const struct option frozen_long_only[] = {
    {"kill-after", required_argument, nullptr, 256},
    {"kill-group", no_argument, nullptr, 257},
    {"stop-signal", required_argument, nullptr, 258},
    {"forward-signals", required_argument, nullptr, 259},
    {"backoff-max", required_argument, nullptr, 260},
    {"min-uptime", required_argument, nullptr, 261},
    {"give-up", required_argument, nullptr, 262},
    {"no-restart-on", required_argument, nullptr, 263},
    {"log-exits", no_argument, nullptr, 264},
    {"exit-with-child", no_argument, nullptr, 265},
    {"ready-fd", required_argument, nullptr, 266},
    {"ready-notify", no_argument, nullptr, 267},
    {"ready-timeout", required_argument, nullptr, 268},
    {"reopen-moved", no_argument, nullptr, 269},
    {"stamp", required_argument, nullptr, 270},
    {"in-foreground", no_argument, nullptr, 271},
    {"version", no_argument, nullptr, 272},
    {"rotate-size", required_argument, nullptr, 273},
    {"rotate-keep", required_argument, nullptr, 274},
    {"cgroup", optional_argument, nullptr, 275},
    {"join-writes", no_argument, nullptr, 276},
};

// The old table and the frozen long-only options in one table, ended as
// getopt_long wants.
std::vector<struct option> frozen_table()
{
    std::vector<struct option> table;
    for (const struct option *o = old_long_options; o->name; o++)
        table.push_back(*o);
    for (const struct option &o : frozen_long_only)
        table.push_back(o);
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// What getopt_long made of the first word: the value it returned, the
// option it matched, its argument and where it stopped.
struct resolution {
    int value;
    std::string name;
    std::string argument;
    int next;
    bool operator==(const resolution &) const = default;
};

std::ostream &operator<<(std::ostream &out, const resolution &r)
{
    return out << "value " << r.value << " name '" << r.name << "' argument '"
               << r.argument << "' next " << r.next;
}

resolution resolve(const char *short_options, const struct option *table,
                   const std::vector<std::string> &words)
{
    Args args(words);
    optind = 0; // a fresh scan, as in a new process
    opterr = 0; // an ambiguous or unknown option is compared, not printed
    int index = -1;
    int value =
        getopt_long(args.argc(), args.argv(), short_options, table, &index);
    resolution r = {value, "", optarg != nullptr ? optarg : "", optind};
    if (value != '?' && value != ':' && index >= 0)
        r.name = table[index].name;
    opterr = 1;
    return r;
}

TEST(OptionPrefix, EveryOldAbbreviationResolvesAsBefore)
{
    EXPECT_STREQ(old_short_options, orvand_short_options);
    int compared = 0;
    for (const struct option *old = old_long_options; old->name; old++) {
        std::string name = old->name;
        for (size_t len = 1; len <= name.size(); len++) {
            std::string prefix = "--" + name.substr(0, len);
            // The argument as the next word and glued with "=", and no
            // argument at all.
            const std::vector<std::string> forms[] = {
                {"orvand", prefix, "value", "cmd"},
                {"orvand", prefix + "=value", "cmd"},
                {"orvand", prefix},
            };
            for (const std::vector<std::string> &words : forms) {
                resolution before =
                    resolve(old_short_options, old_long_options, words);
                resolution after =
                    resolve(orvand_short_options, orvand_long_options, words);
                EXPECT_EQ(before, after) << words[1];
                compared++;
            }
        }
    }
    EXPECT_GT(compared, 3 * 16);
}

// Every abbreviation of a long-only option resolves to the option it names
// today, or stays ambiguous or unknown: a new name that begins as one of
// them (--foreground beside --forward-signals) would take "--fo" from it.
TEST(OptionPrefix, EveryLongOnlyAbbreviationResolvesAsBefore)
{
    std::vector<struct option> frozen = frozen_table();
    for (const struct option &o : frozen_long_only) {
        std::string name = o.name;
        for (size_t len = 1; len <= name.size(); len++) {
            std::string prefix = "--" + name.substr(0, len);
            const std::vector<std::string> forms[] = {
                {"orvand", prefix, "value", "cmd"},
                {"orvand", prefix + "=value", "cmd"},
            };
            for (const std::vector<std::string> &words : forms) {
                resolution before =
                    resolve(old_short_options, frozen.data(), words);
                resolution after =
                    resolve(orvand_short_options, orvand_long_options, words);
                EXPECT_EQ(before.name, after.name) << words[1];
                EXPECT_EQ(before.argument, after.argument) << words[1];
                EXPECT_EQ(before.next, after.next) << words[1];
                if (before.name.empty()) {
                    EXPECT_EQ(before.value, after.value) << words[1];
                }
            }
        }
    }
}

// The same through parse_options itself: a prefix the old table resolves
// to an option must leave the same state, status and messages
// as that option's full name; one the old table finds ambiguous must
// still end in the usage text with status 1.
TEST(OptionPrefix, EveryOldAbbreviationParsesAsItsFullName)
{
    int compared = 0;
    for (const struct option *old = old_long_options; old->name; old++) {
        std::string name = old->name;
        for (size_t len = 1; len <= name.size(); len++) {
            std::string prefix = "--" + name.substr(0, len);
            resolution meant = resolve(old_short_options, old_long_options,
                                       {"orvand", prefix, "value", "cmd"});
            // An exact name wins over the longer names it begins.
            bool resolved = !meant.name.empty();
            std::string full = "--" + meant.name;
            const std::vector<std::string> forms[2][3] = {
                {{"orvand", prefix, "value", "cmd"},
                 {"orvand", prefix + "=value", "cmd"},
                 {"orvand", prefix}},
                {{"orvand", full, "value", "cmd"},
                 {"orvand", full + "=value", "cmd"},
                 {"orvand", full}},
            };
            for (int form = 0; form < 3; form++) {
                const std::vector<std::string> &words = forms[0][form];
                child_outcome got = parse_in_child(words);
                if (!resolved) {
                    EXPECT_EQ(1, got.status) << words[1];
                    EXPECT_NE(std::string::npos, got.err.find("usage: "))
                        << words[1];
                    compared++;
                    continue;
                }
                const std::vector<std::string> &whole = forms[1][form];
                child_outcome want = parse_in_child(whole);
                EXPECT_EQ(want.status, got.status) << words[1];
                EXPECT_EQ(want.out, got.out) << words[1];
                EXPECT_EQ(want.err, got.err) << words[1];
                compared++;
                if (got.status != 99 || want.status != 99)
                    continue;
                Args got_args(words), want_args(whole);
                run_state got_state, want_state;
                parse_here(got_args, &got_state);
                parse_here(want_args, &want_state);
                SCOPED_TRACE(words[1]);
                expect_same_config(want_state, got_state);
                EXPECT_EQ(command_of(want_state), command_of(got_state));
            }
        }
    }
    EXPECT_GT(compared, 3 * 16);
}

// Every option that was not there before is long-only: no short letter, no
// flag pointer, and a value no character can take.
TEST(OptionPrefix, NewOptionsAreLongOnly)
{
    for (const struct option *o = orvand_long_options; o->name; o++) {
        const struct option *old = old_long_options;
        while (old->name != nullptr && strcmp(old->name, o->name) != 0)
            old++;
        if (old->name != nullptr) {
            EXPECT_EQ(old->has_arg, o->has_arg) << o->name;
            EXPECT_EQ(old->val, o->val) << o->name;
            EXPECT_EQ(nullptr, o->flag) << o->name;
            continue;
        }
        EXPECT_GE(o->val, 256) << o->name;
        EXPECT_EQ(nullptr, o->flag) << o->name;
    }
}

} // namespace
