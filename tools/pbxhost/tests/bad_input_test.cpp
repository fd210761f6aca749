// pbxhost meets bad input with one line on standard error and a nonzero
// exit, never an abort, a hang or a silent wrong result: empty paths, a
// database or an export target that is not a regular file, numbers out of
// range, a wake-up at a time the clocks skip, bytes another program wrote
// that are not UTF-8 or not of their column's type, and a full disk. Each
// case runs the real executable in a directory of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "store.h"

namespace pbxhost {
namespace {

using test::Result;
using test::RunProgram;

// Exactly one line, holding `fragment`.
::testing::AssertionResult OneLineWith(const std::string& text, const std::string& fragment) {
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1)
        return ::testing::AssertionFailure() << "not one line: [" << text << "]";
    if (text.find(fragment) == std::string::npos)
        return ::testing::AssertionFailure() << "[" << text << "] does not hold [" << fragment << "]";
    return ::testing::AssertionSuccess();
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class BadInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-bad-input-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        db_ = dir_ + "/host.db";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    Result Pbxhost(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        args.insert(args.begin(), PBXHOST_EXECUTABLE);
        return RunProgram(args, dir_, env);
    }

    // A database holding one job (id 1), made as any user makes one.
    void MakeDatabase() {
        const Result r = Pbxhost({"--db", db_, "job", "checkin", "101"});
        ASSERT_EQ(r.Status, 0) << r.Err;
    }

    // A statement run on the database as another program would run it.
    void Sql(const std::string& sql) {
        std::string error;
        std::unique_ptr<Store> store = Store::Open(db_, OpenMode::ExistingOnly, &error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->Query(sql, {}, nullptr, &error)) << sql << ": " << error;
    }

    // Two charges on 5 March 2026, the first one given `column = value`.
    void TwoCharges(const std::string& column, const std::string& value) {
        Sql("INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, "
            "received_unix) VALUES ('101', '0981234567', '2026-03-05T14:30:00+01:00', 1772717400, "
            "'2026-03-05 14:30:00', 60, 1.5, '2026-03-05T14:31:00+01:00', 1772717460), ('102', '0987654321', "
            "'2026-03-05T15:00:00+01:00', 1772719200, '2026-03-05 15:00:00', 120, 2.25, "
            "'2026-03-05T15:02:00+01:00', 1772719320)");
        if (!column.empty()) Sql("UPDATE charges SET " + column + " = " + value + " WHERE id = 1");
    }

    std::vector<std::string> ExportArgs(const std::string& output) {
        std::vector<std::string> args = {"--db",   db_,          "export", "charges",
                                         "--from", "2026-03-01", "--to",   "2026-03-31"};
        if (!output.empty()) args.insert(args.end(), {"--output", output});
        return args;
    }

    // Whether any charge is marked exported.
    bool AnyExported() {
        const Result r = Pbxhost({"--db", db_, "show", "charges", "--json"});
        EXPECT_EQ(r.Status, 0) << r.Err;
        for (const auto& charge : nlohmann::json::parse(r.Out, nullptr, false))
            if (!charge["exported_at"].is_null()) return true;
        return false;
    }

    // The directory's entries other than the database's own files.
    std::vector<std::string> Strays() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("host.db", 0) != 0) names.push_back(name);
        }
        return names;
    }

    std::string dir_, db_;
};

// What stands at the database's path before the command runs.
enum class AtDb { Nothing, Database, Fifo, Directory };

TEST_F(BadInputTest, EveryCommandRefusesBadInputInOneLineBeforeItTouchesAnything) {
    struct Case {
        const char* Name;
        AtDb At;
        std::vector<std::string> Args;  // "@db" stands for the database's path
        int Status;
        std::string Fragment;
        std::vector<std::string> Env;
        // health's line is a monitoring plugin's, on standard output.
        bool OnStdout = false;
    };
    const std::string lib = PBXLINK_LIBRARY;
    const std::string big = "9223372036854775808";  // 2^63
    const std::vector<Case> cases = {
        // An empty path would open SQLite's private temporary database.
        {"empty --db: job", AtDb::Nothing, {"--db", "", "job", "checkin", "101"}, 2, "--db: an empty path", {}},
        {"empty --db: show", AtDb::Nothing, {"--db", "", "show", "jobs"}, 2, "--db: an empty path", {}},
        {"empty --db: health", AtDb::Nothing, {"--db", "", "health"}, 2, "--db: an empty path", {}},
        {"empty --db: run",
         AtDb::Nothing,
         {"--db", "", "run", "--connect", "127.0.0.1:9", "--driver", lib},
         2,
         "--db: an empty path",
         {}},
        {"empty --output",
         AtDb::Database,
         {"--db", "@db", "export", "charges", "--from", "2026-03-01", "--to", "2026-03-31", "--output", ""},
         2,
         "--output: an empty path",
         {}},
        // Ids and counts are decimal numbers in range, never clamped.
        {"job id 2^63", AtDb::Database, {"--db", "@db", "show", "job", big}, 2, "ID: '" + big + "' is not a whole", {}},
        {"job id in hex", AtDb::Database, {"--db", "@db", "show", "job", "0x1"}, 2, "'0x1' is not a whole number", {}},
        {"job id 010 is decimal", AtDb::Database, {"--db", "@db", "show", "job", "010"}, 1, "no job 10", {}},
        {"job id 0", AtDb::Database, {"--db", "@db", "show", "job", "0"}, 2, "'0' is not a whole number", {}},
        {"job id -1", AtDb::Database, {"--db", "@db", "show", "job", "-1"}, 2, "'-1' is not a whole", {}},
        {"job id with a tail", AtDb::Database, {"--db", "@db", "show", "job", "1x"}, 2, "'1x' is not a whole", {}},
        {"limit 2^63",
         AtDb::Database,
         {"--db", "@db", "show", "jobs", "--limit", big},
         2,
         "--limit: '" + big + "'",
         {}},
        // An empty entry would leave loopback only.
        {"--allow empty",
         AtDb::Nothing,
         {"--db", "@db", "run", "--listen", "127.0.0.1:0", "--allow", "", "--driver", lib},
         2,
         "--allow: '' has an empty entry",
         {}},
        {"--allow with an empty entry",
         AtDb::Nothing,
         {"--db", "@db", "run", "--listen", "127.0.0.1:0", "--allow", "127.0.0.1,,::1", "--driver", lib},
         2,
         "has an empty entry",
         {}},
        {"--allow a name",
         AtDb::Nothing,
         {"--db", "@db", "run", "--listen", "127.0.0.1:0", "--allow", "localhost", "--driver", lib},
         2,
         "'localhost' is not a numeric address",
         {}},
        // 29 March 2026: Zagreb's clocks go from 02:00 to 03:00.
        {"wake-up in the skipped hour",
         AtDb::Nothing,
         {"--db", "@db", "job", "wakeup", "101", "2026-03-29", "02:30"},
         2,
         "the local clock skips that time",
         {"TZ=Europe/Zagreb"}},
        {"wake-up at the skipped hour's start",
         AtDb::Nothing,
         {"--db", "@db", "job", "wakeup", "101", "2026-03-29", "02:00"},
         2,
         "the local clock skips that time",
         {"TZ=Europe/Zagreb"}},
        {"wake-up in New York's skipped hour",
         AtDb::Nothing,
         {"--db", "@db", "job", "wakeup", "101", "2026-03-08", "02:59"},
         2,
         "the local clock skips that time",
         {"TZ=America/New_York"}},
        // A FIFO would hold the open forever; a directory is no database.
        {"FIFO: health", AtDb::Fifo, {"--db", "@db", "health"}, 3, "is not a regular file", {}, true},
        {"FIFO: show", AtDb::Fifo, {"--db", "@db", "show", "jobs"}, 1, "is not a regular file", {}},
        {"FIFO: show job", AtDb::Fifo, {"--db", "@db", "show", "job", "1"}, 1, "is not a regular file", {}},
        {"FIFO: job", AtDb::Fifo, {"--db", "@db", "job", "checkin", "101"}, 1, "is not a regular file", {}},
        {"FIFO: export",
         AtDb::Fifo,
         {"--db", "@db", "export", "charges", "--from", "2026-03-01", "--to", "2026-03-31"},
         1,
         "is not a regular file",
         {}},
        {"FIFO: prune", AtDb::Fifo, {"--db", "@db", "prune", "--before", "2026-01-01"}, 1, "is not a regular file", {}},
        {"FIFO: run",
         AtDb::Fifo,
         {"--db", "@db", "run", "--connect", "127.0.0.1:9", "--driver", lib},
         1,
         "is not a regular file",
         {}},
        {"directory: health", AtDb::Directory, {"--db", "@db", "health"}, 3, "is not a regular file", {}, true},
        {"directory: job", AtDb::Directory, {"--db", "@db", "job", "checkin", "101"}, 1, "is not a regular file", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(db_);
        for (const char* suffix : {"-wal", "-shm"}) unlink((db_ + suffix).c_str());
        if (c.At == AtDb::Database) MakeDatabase();
        if (c.At == AtDb::Fifo) {
            ASSERT_EQ(mkfifo(db_.c_str(), 0600), 0);
        } else if (c.At == AtDb::Directory) {
            ASSERT_EQ(mkdir(db_.c_str(), 0700), 0);
        }
        std::vector<std::string> args = c.Args;
        for (std::string& a : args)
            if (a == "@db") a = db_;
        const Result r = Pbxhost(args, c.Env);
        EXPECT_EQ(r.Status, c.Status) << r.Err;
        EXPECT_TRUE(OneLineWith(c.OnStdout ? r.Out : r.Err, c.Fragment));
        EXPECT_EQ(c.OnStdout ? r.Err : r.Out, "") << "nothing else is printed, no job id above all";
        if (c.At == AtDb::Nothing) {
            EXPECT_NE(access(db_.c_str(), F_OK), 0) << "a database was written";
        }
        if (c.At == AtDb::Fifo) {
            struct stat info{};
            EXPECT_TRUE(lstat(db_.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
        }
        EXPECT_EQ(Strays(), std::vector<std::string>{});
    }
}

// A wake-up in the hour that repeats is a time the clock shows: taken.
TEST_F(BadInputTest, AWakeUpInTheRepeatedHourIsQueued) {
    const Result r = Pbxhost({"--db", db_, "job", "wakeup", "101", "2099-10-25", "02:30"}, {"TZ=Europe/Zagreb"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "1\n");
}

// The export writes a new file or replaces a regular one, never a device,
// a FIFO, a directory or what a symbolic link leads to; a refused export
// writes nothing and marks nothing exported.
TEST_F(BadInputTest, TheExportReplacesOnlyARegularFile) {
    MakeDatabase();
    TwoCharges("", "");
    const std::string kept = "the previous export\n";
    struct Case {
        const char* Name;
        std::string (*Make)(const std::string& dir);  // the target's path after making it
        const char* Fragment;
    };
    const Case cases[] = {
        {"a FIFO",
         [](const std::string& d) {
             mkfifo((d + "/fifo").c_str(), 0600);
             return d + "/fifo";
         },
         "exists and is not a regular file"},
        {"a directory",
         [](const std::string& d) {
             mkdir((d + "/dir").c_str(), 0700);
             return d + "/dir";
         },
         "exists and is not a regular file"},
        {"a link to a regular file",
         [](const std::string& d) {
             std::ofstream(d + "/kept.csv") << "the previous export\n";
             symlink("kept.csv", (d + "/link").c_str());
             return d + "/link";
         },
         "is a symbolic link"},
        {"a link to nowhere",
         [](const std::string& d) {
             symlink("missing.csv", (d + "/dangling").c_str());
             return d + "/dangling";
         },
         "is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string target = c.Make(dir_);
        struct stat before{};
        ASSERT_EQ(lstat(target.c_str(), &before), 0);
        const Result r = Pbxhost(ExportArgs(target));
        EXPECT_EQ(r.Status, 1);
        EXPECT_TRUE(OneLineWith(r.Err, c.Fragment));
        EXPECT_TRUE(OneLineWith(r.Err, "nothing exported"));
        struct stat after{};
        ASSERT_EQ(lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the target was replaced";
        EXPECT_EQ(after.st_ino, before.st_ino) << "the target was replaced";
        EXPECT_FALSE(AnyExported());
    }
    EXPECT_EQ(Contents(dir_ + "/kept.csv"), kept);
    EXPECT_NE(access((dir_ + "/missing.csv").c_str(), F_OK), 0);
    for (const std::string& name : Strays()) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
    // A regular file is replaced, and the charges are marked.
    const std::string file = dir_ + "/kept.csv";
    const Result r = Pbxhost(ExportArgs(file));
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(Contents(file).find("101,0981234567,2026-03-05T14:30:00+01:00,60,1.5\r\n"), std::string::npos);
    EXPECT_TRUE(AnyExported());
}

// Another program may store any value in any column. The export reads each
// column as the schema declares it and refuses the whole export, naming
// the row, when one does not hold its type.
TEST_F(BadInputTest, TheExportRefusesARowWhoseColumnBreaksItsType) {
    struct Case {
        const char* Column;
        const char* Value;
        const char* Fragment;
    };
    const Case cases[] = {
        {"duration_s", "'a minute'", "charge 1: duration_s holds the text 'a minute', not an integer"},
        {"duration_s", "61.5", "charge 1: duration_s holds the real 61.5, not an integer"},
        {"amount", "'free'", "charge 1: amount holds the text 'free', not a number"},
        {"amount", "9e999", "charge 1: amount holds the real inf, not a finite number"},
        {"room", "X'31FF31'", "charge 1: room holds bytes that are not UTF-8, not UTF-8 text"},
        {"number", "CAST(X'30FE' AS TEXT)", "charge 1: number holds bytes that are not UTF-8, not UTF-8 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Column) + " = " + c.Value);
        std::filesystem::remove(db_);
        MakeDatabase();
        TwoCharges(c.Column, c.Value);
        const std::string file = dir_ + "/charges.csv";
        std::ofstream(file) << "the previous export\n";
        for (const bool toFile : {true, false}) {
            const Result r = Pbxhost(ExportArgs(toFile ? file : ""));
            EXPECT_EQ(r.Status, 1);
            EXPECT_TRUE(OneLineWith(r.Err, c.Fragment));
            EXPECT_EQ(r.Out, "");
        }
        EXPECT_EQ(Contents(file), "the previous export\n");
        EXPECT_FALSE(AnyExported());
    }
}

// Texts another program wrote that are not UTF-8 come out of --json with
// U+FFFD in place of the bad bytes, and the rest as it is.
TEST_F(BadInputTest, JsonReplacesBytesThatAreNotUtf8) {
    MakeDatabase();
    Sql("UPDATE jobs SET room = CAST(X'3130FF31' AS TEXT), detail = CAST(X'C3A9E282' AS TEXT) WHERE id = 1");
    Sql("INSERT INTO messages (at, at_unix, text) VALUES ('2026-03-05T14:30:00+01:00', 1772717400, " "CAST(X'4B9A' AS TEXT))");
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::vector<std::string> Args;
        const char* Field;
        std::string Expected;
    };
    const Case cases[] = {
        {{"show", "jobs", "--json"}, "room", "10" + fffd + "1"},
        {{"show", "jobs", "--json"}, "detail", "\xC3\xA9" + fffd},
        {{"show", "job", "1", "--json"}, "room", "10" + fffd + "1"},
        {{"show", "messages", "--json"}, "text", "K" + fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args[1] + " " + c.Field);
        std::vector<std::string> args = {"--db", db_};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const Result r = Pbxhost(args);
        ASSERT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Err, "");
        const nlohmann::json shown = nlohmann::json::parse(r.Out, nullptr, false);
        ASSERT_FALSE(shown.is_discarded()) << r.Out;
        const nlohmann::json& row = shown.is_array() ? shown[0] : shown;
        EXPECT_EQ(row[c.Field], c.Expected);
    }
}

// Whether this process may mount in a mount namespace of its own (root, or
// a user namespace allowed).
bool PrivateMountsWork(const std::string& directory) {
    const std::string command = "unshare -m --propagation private sh -c 'mount -t tmpfs -o size=64k pbxhost-test " +
                                directory + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// On a full disk a database at the current schema opens without writing,
// so the line names what the command failed to do, not the schema. The
// disk is a small tmpfs inside the test's own directory, in a private
// mount namespace that ends with the command.
TEST_F(BadInputTest, AFullDiskNamesTheStepThatFailed) {
    const std::string disk = dir_ + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    if (!PrivateMountsWork(disk)) GTEST_SKIP() << "no private mount namespace here";
    MakeDatabase();
    // The shared-memory file is made before the disk fills, as a running
    // pbxhost would have it; then every free block is taken.
    const std::string script =
        "set -e; mount -t tmpfs -o size=1m pbxhost-test \"$1\"; cp \"$2\" \"$1/host.db\"; "
        "dd if=/dev/zero of=\"$1/host.db-shm\" bs=32768 count=1 2>/dev/null; "
        "dd if=/dev/zero of=\"$1/fill\" bs=4096 2>/dev/null || true; "
        "exec \"$3\" --db \"$1/host.db\" job checkin 102";
    const Result r = RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                 disk, db_, PBXHOST_EXECUTABLE},
                                dir_);
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_TRUE(OneLineWith(r.Err, "cannot queue the job: database or disk is full"));
    EXPECT_EQ(r.Err.find("schema"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
}

}  // namespace
}  // namespace pbxhost
