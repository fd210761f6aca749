// `pbxhost run` with the real driver library against a PBX scripted here:
// jobs go out and their answers are stored, call charges are stored once,
// a refused peer is turned away, and what happens while the host stops is
// stored as a shutdown. Every wait is for an event, bounded only as a guard
// against a hung run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "store.h"
#include "time_zone_scope.h"

namespace pbxhost {
namespace {

using Clock = std::chrono::steady_clock;
// Each wait counts its own 20 seconds, so a failing test with several waits can take longer than
// this.
constexpr auto kGuard = std::chrono::seconds(20);

// A child process with its standard output on a pipe.
struct Child {
    // -1 means there is no child to reap: none started, or Wait has already collected it.
    pid_t Pid = -1;
    int Out = -1;
    std::string Output;

    // Reached with a live child when a test ended early or Wait gave up. SIGKILL cannot be
    // ignored, so the waitpid after it does not hang, and no process is left behind.
    ~Child() {
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
        if (Out >= 0) close(Out);
    }

    // With a directory, the child starts there and its standard error goes
    // to the pipe as well.
    void Start(const std::vector<std::string>& args, const std::string& directory = "") {
        int pipeFds[2];
        // An ASSERT returns from this method only, not from the test. After a failure here the
        // test goes on, and its own waits fail in turn.
        ASSERT_EQ(pipe(pipeFds), 0);
        Pid = fork();
        ASSERT_GE(Pid, 0);
        if (Pid == 0) {
            dup2(pipeFds[1], 1);
            // 126 marks a failed preparation and 127 a failed exec, so neither looks like one of
            // the program's usual 0, 1 or 2.
            if (!directory.empty() && (chdir(directory.c_str()) != 0 || dup2(pipeFds[1], 2) < 0)) _exit(126);
            // Descriptor 1 now holds its own copy of the write end. The originals are closed so
            // that the program does not inherit them.
            close(pipeFds[0]);
            close(pipeFds[1]);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the list by this null pointer. The other pointers lead into
            // args, which the forked child has in its own memory.
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit and not exit: the child is a copy of the test process and must not run its
            // exit handlers or flush its buffered output a second time.
            _exit(127);
        }
        // The parent has to give up its write end. While it held one, read would never report the
        // end of the output, and ReadToEnd would run until the guard.
        close(pipeFds[1]);
        Out = pipeFds[0];
    }

    // Reads output until a whole line holds `first` and then `second`;
    // the rest of that line after `first`, nothing when none came.
    std::optional<std::string> WaitForLine(const std::string& first, const std::string& second = "") {
        const auto until = Clock::now() + kGuard;
        for (;;) {
            // The search covers everything read so far, and nothing is consumed. Two waits may
            // therefore be written in either order, and a line that arrived during an earlier wait
            // is still found.
            size_t start = 0;
            // Only lines closed by a newline are looked at. A half-received line stays in Output
            // until a later read completes it.
            for (size_t end; (end = Output.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string line = Output.substr(start, end - start);
                const size_t at = line.find(first);
                // An empty `second` is found at once, so it asks for nothing more. Otherwise it
                // must come after `first`: "[job 2]" and "refused" match only in that order.
                if (at != std::string::npos && line.find(second, at + first.size()) != std::string::npos)
                    return line.substr(at + first.size());
            }
            // Polls in slices of 100 ms so that the deadline is looked at even when the child
            // writes nothing.
            pollfd p{Out, POLLIN, 0};
            if (Clock::now() > until || poll(&p, 1, 100) < 0) return std::nullopt;
            // POLLHUP has to count as readable: once the child is gone poll may report nothing
            // else, and only read then tells that the output has ended.
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(Out, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            Output.append(buffer, static_cast<size_t>(n));
        }
    }

    // Reads output until the child closes it.
    void ReadToEnd() {
        const auto until = Clock::now() + kGuard;
        char buffer[4096];
        while (Clock::now() < until) {
            pollfd p{Out, POLLIN, 0};
            if (poll(&p, 1, 100) < 0) return;
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(Out, buffer, sizeof buffer);
            if (n <= 0) return;
            Output.append(buffer, static_cast<size_t>(n));
        }
    }

    // The exit status, -1 when the guard ran out.
    int Wait() {
        const auto until = Clock::now() + kGuard;
        int status = 0;
        while (Clock::now() < until) {
            // WNOHANG keeps the guard in force; a plain waitpid would block for as long as the
            // child hangs.
            const pid_t r = waitpid(Pid, &status, WNOHANG);
            if (r == Pid) {
                // The number may be given to another process once the child is reaped, so the
                // destructor must no longer send it a signal.
                Pid = -1;
                // Death by a signal becomes 128 plus its number. A run killed by SIGTERM (15)
                // gives 143, which tells it from one that caught the signal, stopped in order and
                // returned 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Pid is left set, so the destructor still ends the hung child.
        return -1;
    }
};

// The exit status and standard output of one pbxhost command.
int Command(const std::vector<std::string>& args, std::string* out = nullptr) {
    Child c;
    // execv does not search PATH, so this has to be the path of the program.
    std::vector<std::string> all = {PBXHOST_EXECUTABLE};
    all.insert(all.end(), args.begin(), args.end());
    c.Start(all);
    // Has to come before Wait: a child with more output than the pipe holds would block in its
    // write and never exit.
    c.ReadToEnd();
    if (out) *out = c.Output;
    return c.Wait();
}

// The PBX's side of one connection: frames out, packets in.
class ScriptedPbx {
public:
    // Takes over the descriptor and closes it when destroyed, so leaving the scope is also how a
    // test drops the link.
    explicit ScriptedPbx(int fd) : fd_(fd) {}
    ~ScriptedPbx() { close(fd_); }

    void Send(const std::string& packet) {
        // A frame is the byte 02, the characters "00", the packet and the byte 03. The zeros are
        // written as escapes because digits straight after \x02 would be read as part of it.
        const std::string frame = std::string("\x02\x30\x30", 3) + packet + "\x03";
        ASSERT_EQ(::write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

    // The sequence must be that of the packet being answered. Code and text go out only with a
    // refusal: "7" and "busy" are stored by the host as "7:busy".
    void Ack(const std::string& sequence, bool success, const std::string& code = "", const std::string& text = "") {
        std::string p = "<Msg Command=\"Acknowledgment\" Sequence=\"" + sequence +
                        "\"><Data Field=\"Success\" Value=\"" + (success ? "TRUE" : "FALSE") + "\"/>";
        if (!success)
            p += "<Data Field=\"ErrorCode\" Value=\"" + code + "\"/><Data Field=\"ErrorMsg\" Value=\"" + text + "\"/>";
        Send(p + "</Msg>");
    }

    struct Packet {
        std::string Command, Sequence, Text;
    };

    // The next packet the driver sends; an empty command when the link
    // closed or the guard ran out.
    Packet Next() {
        const auto until = Clock::now() + kGuard;
        for (;;) {
            // Looks in the buffer before reading, since one read can bring several packets or only
            // part of one.
            const size_t begin = buffer_.find("<Msg ");
            // Without a start there is no sense in looking for an end, so npos is passed on and
            // the loop goes to read more.
            const size_t end = begin == std::string::npos ? begin : buffer_.find("</Msg>", begin);
            if (end != std::string::npos) {
                Packet p;
                p.Text = buffer_.substr(begin, end + 6 - begin);
                // Drops everything up to the packet's end (6 is the length of "</Msg>"), including
                // any framing bytes before it. What follows stays for the next call.
                buffer_.erase(0, end + 6);
                p.Command = Attribute(p.Text, "Command");
                p.Sequence = Attribute(p.Text, "Sequence");
                return p;
            }
            pollfd pf{fd_, POLLIN, 0};
            if (Clock::now() > until || poll(&pf, 1, 100) < 0) return Packet{};
            if (!(pf.revents & (POLLIN | POLLHUP))) continue;
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return Packet{};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Acknowledges the keep-alive that opens every connection.
    void AnswerKeepAlive() {
        const Packet k = Next();
        // A fatal check inside a helper ends the helper only; the test finds out at its next
        // packet.
        ASSERT_EQ(k.Command, "KeepAlive");
        Ack(k.Sequence, true);
    }

private:
    static std::string Attribute(const std::string& text, const std::string& name) {
        // The leading blank keeps a name from matching the tail of a longer one. The first match
        // wins, and the opening tag comes first, so a packet's own Command is found before
        // anything in its data.
        const size_t at = text.find(" " + name + "=\"");
        if (at == std::string::npos) return std::string();
        // Skips the blank, the name, the equals sign and the quote: for "Command" that is 7 + 3 =
        // 10 characters.
        const size_t from = at + name.size() + 3;
        const size_t to = text.find('"', from);
        return to == std::string::npos ? std::string() : text.substr(from, to - from);
    }

    int fd_;
    // Bytes received but not yet returned by Next, possibly the start of a packet.
    std::string buffer_;
};

// The tail of a charge packet. The caller puts the opening tag with its sequence in front, so the
// same call can be sent under different sequences.
const char kCharge[] =
    "<Data Field=\"Room\" Value=\"101\"/><Data Field=\"CalledNumber\" Value=\"0981234567\"/>"
    "<Data Field=\"Duration\" Value=\"3725\"/><Data Field=\"Charge\" Value=\"12.50\"/>"
    "<Data Field=\"StartDate\" Value=\"05.03.2026\"/><Data Field=\"StartTime\" Value=\"14:30:00\"/></Msg>";

class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pbxhost-run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        db_ = dir_ + "/host.db";
    }
    void TearDown() override {
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((db_ + suffix).c_str());
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::vector<std::string> RunArgs(const std::vector<std::string>& link,
                                     const std::string& traceName = "pbxhost-test") {
        std::vector<std::string> a = {PBXHOST_EXECUTABLE, "--db",         db_,      "run", "--driver",
                                      PBXLINK_LIBRARY,    "--trace-name", traceName};
        a.insert(a.end(), link.begin(), link.end());
        return a;
    }

    std::string Enqueue(const std::vector<std::string>& job) {
        // Returns what the command printed without its newline, which is the new job's number. The
        // check is not fatal because a method with a return value cannot use ASSERT.
        std::vector<std::string> args = {"--db", db_, "job"};
        args.insert(args.end(), job.begin(), job.end());
        std::string out;
        EXPECT_EQ(Command(args, &out), 0);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    nlohmann::json Show(const std::vector<std::string>& what) {
        std::vector<std::string> args = {"--db", db_, "show"};
        args.insert(args.end(), what.begin(), what.end());
        args.push_back("--json");
        std::string out;
        EXPECT_EQ(Command(args, &out), 0);
        // With false as the last argument, text that is not JSON gives a discarded value and no
        // exception.
        return nlohmann::json::parse(out, nullptr, false);
    }

    // A listening socket on a free loopback port.
    int Listen(uint16_t* port) {
        // Close-on-exec matters here: the programs started later are forked from this process and
        // would otherwise keep the socket open after the test has closed it.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 1), 0);
        socklen_t length = sizeof a;
        // The port was left 0, so the system chose one at bind; this is where the real number is
        // read back.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        *port = ntohs(a.sin_port);
        return fd;
    }

    int Accept(int listener) {
        pollfd p{listener, POLLIN, 0};
        // Anything but 1 means that no connection came in time or that poll failed.
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) != 1) return -1;
        return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Starts `run --connect` to a PBX listening on a free loopback port and
    // takes its one connection; -1 when none came.
    int StartConnected(Child& run) {
        return StartConnectedAs(run, [this](const std::string& address) { return RunArgs({"--connect", address}); });
    }

    // The same with the command `command` makes for the PBX's address; with
    // a directory, the child starts there and its standard error is read
    // too.
    int StartConnectedAs(Child& run, const std::function<std::vector<std::string>(const std::string&)>& command,
                         const std::string& directory = "") {
        uint16_t port = 0;
        const int listener = Listen(&port);
        run.Start(command("127.0.0.1:" + std::to_string(port)), directory);
        const int fd = Accept(listener);
        close(listener);
        return fd;
    }

    // One short session on an accepted connection: the PBX takes the
    // keep-alive, sends a call charge and reads its acknowledgment (sent
    // once the charge and the driver's messages about it are stored); then
    // the run (or the process `stop`, when given) gets SIGTERM. The run's
    // exit status, its whole output read.
    int ShortSession(Child& run, int fd, pid_t stop = -1) {
        ScriptedPbx pbx(fd);
        const ScriptedPbx::Packet keepAlive = pbx.Next();
        EXPECT_EQ(keepAlive.Command, "KeepAlive") << keepAlive.Text;
        pbx.Ack(keepAlive.Sequence, true);
        pbx.Send(std::string("<Msg Command=\"PostCharge\" Sequence=\"40\">") + kCharge);
        const ScriptedPbx::Packet ack = pbx.Next();
        EXPECT_EQ(ack.Command, "Acknowledgment") << ack.Text;
        kill(stop > 0 ? stop : run.Pid, SIGTERM);
        run.ReadToEnd();
        return run.Wait();
    }

    std::string dir_, db_;
};

// The trace files of TraceName `name` in `directory`.
std::vector<std::string> TraceFiles(const std::string& directory, const std::string& name) {
    const std::string tail = "-" + name + "-1.trace";
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string file = entry.path().filename().string();
        if (file.size() > tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0)
            found.push_back(file);
    }
    return found;
}

// What the database at `path` holds in host_state.trace_dir.
std::string RecordedTraceDirectory(const std::string& path) {
    std::string error;
    std::unique_ptr<Store> store = Store::Open(path, OpenMode::ExistingOnly, &error);
    if (!store) return "(" + error + ")";
    std::vector<Row> rows;
    if (!store->Query("SELECT trace_dir FROM host_state WHERE id = 1", {}, &rows, &error)) return "(" + error + ")";
    if (rows.empty() || rows[0].empty()) return "(no host_state row)";
    const std::string* text = std::get_if<std::string>(&rows[0][0].Data);
    return text ? *text : "(not text)";
}

// The staff messages stored in the database at `path`.
std::vector<std::string> StoredMessages(const std::string& path) {
    std::string error;
    std::unique_ptr<Store> store = Store::Open(path, OpenMode::ExistingOnly, &error);
    EXPECT_TRUE(store) << error;
    std::vector<Row> rows;
    std::vector<std::string> texts;
    if (!store || !store->Query("SELECT text FROM messages ORDER BY id", {}, &rows, &error)) return texts;
    for (const Row& r : rows)
        if (const std::string* t = std::get_if<std::string>(&r[0].Data)) texts.push_back(*t);
    return texts;
}

bool AnyStartsWith(const std::vector<std::string>& texts, const std::string& start) {
    for (const std::string& t : texts)
        if (t.rfind(start, 0) == 0) return true;
    return false;
}

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Whether a connection waits on `listener` now.
bool Knocked(int listener) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST_F(RunTest, JobsAreSentAndTheirAnswersStoredAndACallIsBilledOnce) {
    const std::string checkIn = Enqueue({"checkin", "101"});
    const std::string checkOut = Enqueue({"checkout", "102"});
    const std::string wakeUp = Enqueue({"wakeup", "103", "2099-12-24", "07:30"});
    ASSERT_EQ(checkIn, "1");
    ASSERT_EQ(checkOut, "2");
    ASSERT_EQ(wakeUp, "3");

    Child run;
    const int fd = StartConnected(run);
    ASSERT_GE(fd, 0);
    ScriptedPbx pbx(fd);
    pbx.AnswerKeepAlive();

    // The same call twice, as an exchange resends a record: billed once.
    pbx.Send(std::string("<Msg Command=\"PostCharge\" Sequence=\"40\">") + kCharge);
    pbx.Send(std::string("<Msg Command=\"PostCharge\" Sequence=\"41\">") + kCharge);

    int chargeAcks = 0;
    bool checkedIn = false, checkedOut = false, wakeUpSet = false;
    while (chargeAcks < 2 || !checkedIn || !checkedOut || !wakeUpSet) {
        const ScriptedPbx::Packet p = pbx.Next();
        ASSERT_FALSE(p.Command.empty()) << "the driver fell silent";
        if (p.Command == "Acknowledgment") {
            ++chargeAcks;
        } else if (p.Command == "CheckIn") {
            EXPECT_NE(p.Text.find("<Data Field=\"Room\" Value=\"101\"/>"), std::string::npos);
            pbx.Ack(p.Sequence, true);
            checkedIn = true;
        } else if (p.Command == "CheckOut") {
            pbx.Ack(p.Sequence, false, "7", "busy");
            checkedOut = true;
        } else if (p.Command == "SetWakeUp") {
            EXPECT_NE(
                p.Text.find(
                    "<Data Field=\"WakeUpDate\" Value=\"24.12.2099\"/><Data Field=\"WakeUpTime\" " "Value=\"07:30:00\"/>"),
                std::string::npos)
                << p.Text;
            pbx.Ack(p.Sequence, true);
            wakeUpSet = true;
        }
    }
    // The refusal is stored once its answer has been read: wait for the
    // run to say so, then stop it.
    EXPECT_TRUE(run.WaitForLine("[job 2]", "refused")) << run.Output;
    EXPECT_TRUE(run.WaitForLine("[job 3]", "confirmed")) << run.Output;
    kill(run.Pid, SIGTERM);
    EXPECT_EQ(run.Wait(), 0);

    const nlohmann::json jobs = Show({"jobs"});
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[2]["state"], "confirmed");
    const nlohmann::json wakeUps = Show({"wakeups"});
    ASSERT_EQ(wakeUps.size(), 1u);
    EXPECT_EQ(wakeUps[0]["code"], "14");
    EXPECT_EQ(wakeUps[0]["job_id"], 3);
    EXPECT_EQ(wakeUps[0]["wakeup_at"].get<std::string>().substr(0, 19), "2099-12-24T07:30:00");
    EXPECT_EQ(jobs[0]["state"], "confirmed");
    EXPECT_EQ(jobs[0]["attempts"], 1);
    EXPECT_EQ(jobs[1]["state"], "refused");
    EXPECT_EQ(jobs[1]["detail"], "7:busy");
    const nlohmann::json job = Show({"job", checkIn});
    ASSERT_EQ(job["attempts"].size(), 1u);
    EXPECT_EQ(job["attempts"][0]["outcome"], "confirmed");

    const nlohmann::json charges = Show({"charges"});
    ASSERT_EQ(charges.size(), 1u);
    EXPECT_EQ(charges[0]["room"], "101");
    EXPECT_EQ(charges[0]["number"], "0981234567");
    EXPECT_EQ(charges[0]["duration_s"], 3725);
    EXPECT_EQ(charges[0]["amount"], 12.5);
    EXPECT_EQ(charges[0]["duplicates"], 1);
    EXPECT_EQ(charges[0]["start"].get<std::string>().substr(0, 19), "2026-03-05T14:30:00");

    // Staff messages are stored in UTF-8.
    bool sawKeepAlive = false;
    for (const auto& m : Show({"messages"})) sawKeepAlive |= m["text"] == "\xC5\xA0" "aljem keepAlive";
    EXPECT_TRUE(sawKeepAlive);

    // Billing: the call once, with its offset, "." as the decimal mark.
    std::string csv;
    ASSERT_EQ(Command({"--db", db_, "export", "charges", "--from", "2026-03-01", "--to", "2026-03-31"}, &csv), 0);
    EXPECT_EQ(csv.substr(0, csv.find('\n') + 1), "id,room,number,start,duration_seconds,amount\r\n");
    EXPECT_NE(csv.find("\r\n1,101,0981234567,2026-03-05T14:30:00"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",3725,12.5\r\n"), std::string::npos) << csv;
    EXPECT_FALSE(Show({"charges"})[0]["exported_at"].is_null());

    // No run holds the database any more: CRITICAL.
    EXPECT_EQ(Command({"--db", db_, "health"}), 2);
}

TEST_F(RunTest, StoppingDuringAJobIsAShutdownAndTheJobStaysQueued) {
    Enqueue({"enable", "101"});
    Child run;
    const int fd = StartConnected(run);
    ASSERT_GE(fd, 0);
    ScriptedPbx pbx(fd);
    pbx.AnswerKeepAlive();
    // Waiting for the packet makes sure the job is under way. A stop before it was sent would
    // leave no attempt to look at.
    ASSERT_EQ(pbx.Next().Command, "Enable");
    // While the health check runs, the link is up.
    EXPECT_EQ(Command({"--db", db_, "health"}), 0);
    // Never answered: the host stops while the driver waits.
    kill(run.Pid, SIGTERM);
    EXPECT_EQ(run.Wait(), 0);

    // The attempt is recorded but the job goes back to pending, so the next run can send it again
    // without losing a retry to our own stop.
    const nlohmann::json job = Show({"job", "1"});
    EXPECT_EQ(job["state"], "pending");
    ASSERT_EQ(job["attempts"].size(), 1u);
    EXPECT_EQ(job["attempts"][0]["during_shutdown"], 1);
    int alarms = 0;
    for (const auto& e : Show({"link"})) {
        // Alarms, timeouts and resets must all carry the shutdown as their cause, so that an
        // ordinary stop does not read as a line fault. Only the alarms are counted: exactly one is
        // expected.
        if (e["event"] == "alarm_raised" || e["event"] == "timeout" || e["event"] == "reset") {
            EXPECT_EQ(e["cause"], "shutdown") << e.dump();
            alarms += e["event"] == "alarm_raised";
        }
    }
    EXPECT_EQ(alarms, 1);
}

TEST_F(RunTest, AListenerTakesTheAllowedPeerOnlyAndReportsItsPort) {
    Child run;
    // Port 0 lets the system choose, so the run has to print the real one. The allowed address is
    // not the loopback address the test connects from.
    run.Start(RunArgs({"--listen", "127.0.0.1:0", "--allow", "192.0.2.7"}));
    // The text after the match is the port. value_or turns a missing line into an empty string,
    // which the next check reports with the output so far.
    const std::string port = run.WaitForLine("listening 127.0.0.1:").value_or("");
    ASSERT_FALSE(port.empty()) << run.Output;

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    // This succeeds even for a peer that will be refused: the system completes the connection
    // before the host gets to look at the address.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Not on the list: closed at once, without a keep-alive.
    ScriptedPbx pbx(fd);
    // An empty command would also result from the guard running out, so the run's own line below
    // is what proves the refusal.
    EXPECT_EQ(pbx.Next().Command, "");
    EXPECT_TRUE(run.WaitForLine("[link] refused: 127.0.0.1")) << run.Output;
    kill(run.Pid, SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    bool refused = false;
    for (const auto& e : Show({"link"})) refused |= e["event"] == "refused" && e["detail"] == "127.0.0.1";
    EXPECT_TRUE(refused);
}

TEST_F(RunTest, UnconfirmedJobsAreRetriedOnTheNextLinkAndThenGivenUp) {
    Enqueue({"checkin", "101"});
    Enqueue({"wakeup", "102", "2099-12-24", "06:45"});
    uint16_t port = 0;
    const int listener = Listen(&port);
    Child run;
    run.Start(RunArgs({"--connect", "127.0.0.1:" + std::to_string(port), "--retries", "1"}));
    // Each connection carries one job; an acknowledgment of another
    // sequence leaves it unconfirmed at once, and the driver restarts the
    // link. The fourth attempt, the wake-up's second, is confirmed.
    const char* const expected[] = {"CheckIn", "CheckIn", "SetWakeUp", "SetWakeUp"};
    for (int connection = 0; connection < 4; ++connection) {
        SCOPED_TRACE(connection);
        const int fd = Accept(listener);
        ASSERT_GE(fd, 0);
        ScriptedPbx pbx(fd);
        pbx.AnswerKeepAlive();
        const ScriptedPbx::Packet job = pbx.Next();
        ASSERT_EQ(job.Command, expected[connection]);
        if (connection == 3) {
            pbx.Ack(job.Sequence, true);
            break;
        }
        pbx.Ack(std::to_string(std::stoi(job.Sequence) + 1000), true);
        // The attempt is stored before the driver lets the link go.
        EXPECT_EQ(pbx.Next().Command, "");
    }
    close(listener);
    EXPECT_TRUE(run.WaitForLine("[job 2] wakeup 102: confirmed")) << run.Output;
    kill(run.Pid, SIGTERM);
    EXPECT_EQ(run.Wait(), 0);

    const nlohmann::json checkIn = Show({"job", "1"});
    EXPECT_EQ(checkIn["state"], "unconfirmed");
    EXPECT_EQ(checkIn["attempts"].size(), 2u);
    const nlohmann::json wakeUp = Show({"job", "2"});
    EXPECT_EQ(wakeUp["state"], "confirmed");
    ASSERT_EQ(wakeUp["attempts"].size(), 2u);
    EXPECT_EQ(wakeUp["attempts"][0]["outcome"], "unconfirmed");
    EXPECT_EQ(wakeUp["attempts"][0]["error_code"], "0001");
    EXPECT_EQ(wakeUp["attempts"][1]["outcome"], "confirmed");
    int timeouts = 0;
    for (const auto& e : Show({"link"}))
        if (e["event"] == "timeout") {
            EXPECT_EQ(e["cause"], "link");
            ++timeouts;
        }
    EXPECT_EQ(timeouts, 3);
}

TEST_F(RunTest, ASecondRunOnTheSameDatabaseIsRefusedBeforeItConnects) {
    uint16_t port = 0;
    const int listener = Listen(&port);
    const std::vector<std::string> args = RunArgs({"--connect", "127.0.0.1:" + std::to_string(port)});
    Child first;
    first.Start(args);
    const int fd = Accept(listener);
    ASSERT_GE(fd, 0);
    ScriptedPbx pbx(fd);
    pbx.AnswerKeepAlive();
    // Waits until the first run reports its link as up, so the second one certainly meets a
    // database in use.
    EXPECT_TRUE(first.WaitForLine("[link] alarm_cleared")) << first.Output;

    Child second;
    second.Start(args);
    // The second run has ended before the listener is examined, so a connection it had made would
    // already be queued there.
    EXPECT_EQ(second.Wait(), 1);
    // The PBX never saw the second one.
    pollfd p{listener, POLLIN, 0};
    // A timeout of 0 only asks whether a connection is waiting. The listener has to be open until
    // here for the answer to mean anything.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(listener);
    EXPECT_EQ(Command({"--db", db_, "health"}), 0);
    kill(first.Pid, SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
}

// health looks at the run's lock by taking a shared one for a moment; a run
// that starts just then waits for it instead of giving up.
TEST_F(RunTest, AHealthCheckLookingAsTheRunStartsDoesNotStopIt) {
    Enqueue({"checkin", "101"});
    const int looker = open(db_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(looker, 0);
    ASSERT_EQ(flock(looker, LOCK_SH), 0);
    uint16_t port = 0;
    const int listener = Listen(&port);
    Child run;
    run.Start(RunArgs({"--connect", "127.0.0.1:" + std::to_string(port)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(looker);  // the check is done
    const int fd = Accept(listener);
    ASSERT_GE(fd, 0) << run.Output;
    close(fd);
    close(listener);
    kill(run.Pid, SIGTERM);
    EXPECT_EQ(run.Wait(), 0) << run.Output;
    EXPECT_EQ(run.Output.find("another pbxhost run holds"), std::string::npos) << run.Output;
}

TEST_F(RunTest, ASerialLineCarriesTheSameExchange) {
    // A pseudo-terminal stands in for the cable: the test holds the master side as the PBX, and
    // the run opens the other side as its serial device.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    // The other side cannot be opened until it has been unlocked, so this has to come before the
    // run starts.
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a buffer that a later call may overwrite, hence the copy into a string.
    const std::string device = ptsname(master);
    Enqueue({"checkin", "101"});
    Child run;
    run.Start(RunArgs({"--serial", device, "--baud", "19200"}));
    ScriptedPbx pbx(master);
    // A serial line has no connection to accept; the first keep-alive is the sign that the run has
    // opened the device.
    pbx.AnswerKeepAlive();
    const ScriptedPbx::Packet p = pbx.Next();
    ASSERT_EQ(p.Command, "CheckIn");
    pbx.Ack(p.Sequence, true);
    EXPECT_TRUE(run.WaitForLine("[job 1]", "confirmed")) << run.Output;
    kill(run.Pid, SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_EQ(Show({"job", "1"})["state"], "confirmed");
}

// The wake-ups the PBX confirms and reports are stored as the instant they
// ring: in the hour that repeats when clocks go back (Zagreb, 02:00 to 03:00
// twice), the first pass, for the wake-up set for 25 October 2099 and for
// the PBX's report of one on 25 October 2020, whose passes are both long
// past when the report arrives.
TEST_F(RunTest, AWakeUpInTheRepeatedHourIsStoredAsItsFirstPass) {
    const test::TimeZoneScope zagreb("Europe/Zagreb");  // for the commands started here
    ASSERT_EQ(Enqueue({"wakeup", "101", "2099-10-25", "02:30"}), "1");
    Child run;
    const int fd = StartConnected(run);
    ASSERT_GE(fd, 0);
    ScriptedPbx pbx(fd);
    pbx.AnswerKeepAlive();
    const ScriptedPbx::Packet set = pbx.Next();
    ASSERT_EQ(set.Command, "SetWakeUp") << set.Text;
    pbx.Ack(set.Sequence, true);
    pbx.Send("<Msg Command=\"WakeUpStatus\" Sequence=\"50\"><Data Field=\"Room\" Value=\"101\"/>"
             "<Data Field=\"Status\" Value=\"1\"/><Data Field=\"Date\" Value=\"25.10.2020\"/>"
             "<Data Field=\"Time\" Value=\"02:30:00\"/></Msg>");
    const ScriptedPbx::Packet ack = pbx.Next();
    EXPECT_EQ(ack.Command, "Acknowledgment") << ack.Text;
    EXPECT_TRUE(run.WaitForLine("[job 1]", "confirmed")) << run.Output;
    kill(run.Pid, SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    const nlohmann::json wakeUps = Show({"wakeups"});
    ASSERT_EQ(wakeUps.size(), 2u) << wakeUps.dump();
    for (const auto& w : wakeUps) {
        SCOPED_TRACE(w["code"].get<std::string>());
        EXPECT_EQ(w["wakeup_at"], w["code"] == "22" ? "2020-10-25T02:30:00+02:00" : "2099-10-25T02:30:00+02:00");
    }
}

// A wake-up another program queued for 02:30 on the day Zagreb's clocks
// skip from 02:00 to 03:00 is refused by the run and never sent; the next
// job goes out.
TEST_F(RunTest, AWakeUpQueuedForATimeTheClockSkipsIsRefusedUnsent) {
    const test::TimeZoneScope zagreb("Europe/Zagreb");  // for the run started here
    {
        std::string error;
        std::unique_ptr<Store> store = Store::Open(db_, OpenMode::CreateOrMigrate, &error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->Query(
            "INSERT INTO jobs (kind, room, wakeup_date, wakeup_time) VALUES ('wakeup', '101', " "'2027-03-28', '02:30')",
            {}, nullptr, &error))
            << error;
    }
    ASSERT_EQ(Enqueue({"checkin", "102"}), "2");
    Child run;
    const int fd = StartConnected(run);
    ASSERT_GE(fd, 0);
    ScriptedPbx pbx(fd);
    pbx.AnswerKeepAlive();
    const ScriptedPbx::Packet first = pbx.Next();
    EXPECT_EQ(first.Command, "CheckIn") << first.Text;
    pbx.Ack(first.Sequence, true);
    EXPECT_TRUE(run.WaitForLine("[job 2]", "confirmed")) << run.Output;
    kill(run.Pid, SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    const nlohmann::json job = Show({"job", "1"});
    EXPECT_EQ(job["state"], "refused");
    EXPECT_NE(job["detail"].get<std::string>().find("the local clock skips that time"), std::string::npos) << job;
}

// Whether this process may run a command in a mount namespace of its own
// with an empty tmpfs over /var/lib (root, or a user namespace allowed).
bool PrivateVarLibWorks() {
    return std::system("unshare -m --propagation private sh -c "
                       "'mount -t tmpfs -o size=1m pbxhost-test /var/lib && test ! -e /var/lib/pbxlink' "
                       ">/dev/null 2>&1") == 0;
}

// Installed, pbxhost serves the packaged service's database; from the build
// tree, a database in the current directory. A copy of the program outside
// the build tree stands for the installed one. The installed copy runs in a
// private mount namespace with an empty tmpfs over /var/lib, so it never
// sees (nor writes) the machine's own service database, which may be live.
TEST_F(RunTest, WithoutDbAnInstalledProgramUsesTheServicesDatabase) {
    const std::string copy = dir_ + "/pbxhost";
    std::filesystem::copy_file(PBXHOST_EXECUTABLE, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const bool isolated = PrivateVarLibWorks();
    struct Case {
        const char* Name;
        std::vector<std::string> Command;
        std::string Database;
        bool Runs;
    } const cases[] = {
        {"from the build tree", {PBXHOST_EXECUTABLE, "health"}, "pbxhost.db", true},
        {"installed",
         {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
          "mount -t tmpfs -o size=1m pbxhost-test /var/lib && exec \"$0\" health", copy},
         kInstalledDatabase,
         isolated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Runs) {
            std::printf(
                "(case %s left out: no private mount namespace here, and the machine's own " "/var/lib/pbxlink is never touched\n",
                c.Name);
            continue;
        }
        Child health;
        health.Start(c.Command, dir_);
        health.ReadToEnd();
        EXPECT_NE(health.Wait(), 0);
        // The one line names the file, which the empty tmpfs does not hold.
        EXPECT_NE(health.Output.find(" " + c.Database + "\n"), std::string::npos) << health.Output;
    }
    unlink(copy.c_str());
    std::string out;
    ASSERT_EQ(Command({"--help"}, &out), 0);
    EXPECT_NE(out.find(kInstalledDatabase), std::string::npos) << out;
}

// Both help screens say where the driver's trace goes, for an installed
// program cannot write beside itself.
TEST_F(RunTest, TheHelpSaysWhereTheTraceGoes) {
    for (const char* command : {"", "run"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {"--help"};
        // The empty entry stands for the general help: nothing is inserted, because an empty
        // argument would be a different command line. The other entry becomes "run --help".
        if (*command != 0) args.insert(args.begin(), command);
        std::string out;
        ASSERT_EQ(Command(args, &out), 0);
        // Each phrase must appear unbroken, so a help text wrapped in the middle of one fails
        // here.
        for (const char* text : {"in the directory that holds the pbxhost executable",
                                 "when the environment variable PBXLINK_TRACE_DIR is set and not empty",
                                 "PBXLINK_TRACE_DIR=/var/log/pbxlink"})
            EXPECT_NE(out.find(text), std::string::npos) << text << " is not in:\n" << out;
    }
}

TEST_F(RunTest, BadInputGetsOneLineAndWritesNothing) {
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        // 2 when the arguments themselves are rejected, 1 when they are well formed but the port,
        // device or database cannot be used.
        int Status;
    };
    uint16_t busyPort = 0;
    // Held open through the whole loop so that the "port in use" row really meets an occupied
    // port.
    const int busy = Listen(&busyPort);
    // Several rows sit just past a limit: 2026 has no 29 February, 24:00 follows 23:59, and
    // 2147483648 is one more than a signed 32-bit number holds.
    const std::vector<Case> cases = {
        {"room with a quote", {"job", "checkin", "10\"1"}, 2},
        {"room too long", {"job", "checkin", std::string(64, '1')}, 2},
        {"no such day", {"job", "wakeup", "101", "2026-02-29", "07:30"}, 2},
        {"no such hour", {"job", "wakeup", "101", "2026-02-28", "24:00"}, 2},
        {"trace name with a slash", {"run", "--connect", "127.0.0.1:9", "--trace-name", "../x"}, 2},
        {"trace number too big", {"run", "--connect", "127.0.0.1:9", "--trace-number", "2147483648"}, 2},
        {"two links", {"run", "--connect", "127.0.0.1:9", "--serial", "/dev/null"}, 2},
        {"port in use", {"run", "--listen", "127.0.0.1:" + std::to_string(busyPort)}, 1},
        {"missing device", {"run", "--serial", dir_ + "/no-such-tty"}, 1},
        {"unknown option", {"show", "charges", "--colour"}, 2},
        {"show without a database", {"show", "charges"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = {"--db", db_};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        // Position 3 is right after "--db", its path and "run", so the driver option lands behind
        // the command word and before the row's own options.
        if (c.Args[0] == "run") args.insert(args.begin() + 3, {"--driver", PBXLINK_LIBRARY});
        EXPECT_EQ(Command(args), c.Status);
        // access fails when the file does not exist, which is what is wanted here. It holds for
        // the rows with status 1 too: a run that cannot open its link leaves no database behind.
        EXPECT_NE(access(db_.c_str(), F_OK), 0) << "a database was written";
    }
    close(busy);
}

// ---- where the trace goes, what the run shows ----

// --trace-dir first, then PBXLINK_TRACE_DIR when set and not empty, then
// (run from the build tree) the executable's directory: the driver traces
// there and nowhere else, the start line names it and host_state records it.
TEST_F(RunTest, TheTraceGoesToTraceDirElsePbxlinkTraceDirElseBesideTheBuildTreesExecutable) {
    const std::string given = dir_ + "/given", environment = dir_ + "/environment";
    ASSERT_EQ(mkdir(given.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(environment.c_str(), 0700), 0);
    const std::string beside = std::filesystem::path(PBXHOST_EXECUTABLE).parent_path().string();
    const std::string name = "pbxhost-test-dir-" + std::to_string(getpid());
    struct Case {
        const char* Name;
        std::vector<std::string> Environment, Options;
        std::string Expected;
    } const cases[] = {
        {"--trace-dir wins over the environment", {"PBXLINK_TRACE_DIR=" + environment}, {"--trace-dir", given}, given},
        {"a relative --trace-dir, made absolute", {}, {"--trace-dir", "given"}, given},
        {"the environment without --trace-dir", {"PBXLINK_TRACE_DIR=" + environment}, {}, environment},
        {"an empty variable counts as unset", {"PBXLINK_TRACE_DIR="}, {}, beside},
        {"neither: beside the build tree's executable", {}, {}, beside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Child run;
        const int fd = StartConnectedAs(
            run,
            [&](const std::string& address) {
                std::vector<std::string> a = {"/usr/bin/env", "-u", "PBXLINK_TRACE_DIR"};
                a.insert(a.end(), c.Environment.begin(), c.Environment.end());
                const std::vector<std::string> r = RunArgs({"--connect", address}, name);
                a.insert(a.end(), r.begin(), r.end());
                a.insert(a.end(), c.Options.begin(), c.Options.end());
                return a;
            },
            dir_);
        ASSERT_GE(fd, 0) << run.Output;
        EXPECT_EQ(ShortSession(run, fd), 0);
        EXPECT_NE(run.Output.find("[host] started: database " + db_ + ", trace directory " + c.Expected + ","),
                  std::string::npos)
            << run.Output;
        for (const std::string& d : {given, environment, beside}) {
            const std::vector<std::string> files = TraceFiles(d, name);
            EXPECT_EQ(files.empty(), d != c.Expected) << d;
            for (const std::string& f : files) unlink((d + "/" + f).c_str());
        }
        EXPECT_EQ(RecordedTraceDirectory(db_), c.Expected);
    }
}

// A trace directory or a database directory that is missing or of no use
// stops the run at once, in one line that names it and says how to make
// it: the PBX never sees a connection and no database is written. Before,
// the driver's trace failed at every line and the database's open said only
// "unable to open database file".
TEST_F(RunTest, AMissingTraceOrDatabaseDirectoryIsRefusedInOneLineBeforeTheLinkStarts) {
    const std::string missing = dir_ + "/no-such-dir", spaced = dir_ + "/no such dir", file = dir_ + "/a-file";
    const std::string locked = dir_ + "/locked";
    std::ofstream(file) << "x";
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    const std::string noDirectory = "pbxhost: the trace directory " + missing +
                                    " does not exist; create it with: " + "mkdir -p " + missing +
                                    " (or give another with --trace-dir)\n";
    struct Case {
        const char* Name;
        std::vector<std::string> Environment, Options;
        std::string Database, Line;
        bool AsRootToo = true;  // root may write in any directory its mode forbids
    } const cases[] = {
        {"--trace-dir missing", {}, {"--trace-dir", missing}, db_, noDirectory},
        {"a relative --trace-dir missing", {}, {"--trace-dir", "no-such-dir"}, db_, noDirectory},
        {"PBXLINK_TRACE_DIR missing", {"PBXLINK_TRACE_DIR=" + missing}, {}, db_, noDirectory},
        {"a name the shell must quote",
         {},
         {"--trace-dir", spaced},
         db_,
         "pbxhost: the trace directory " + spaced + " does not exist; create it with: mkdir -p '" + spaced +
             "' (or give another with --trace-dir)\n"},
        {"--trace-dir a file",
         {},
         {"--trace-dir", file},
         db_,
         "pbxhost: the trace directory " + file + " is not a directory (give another with --trace-dir)\n"},
        {"--trace-dir not writable",
         {},
         {"--trace-dir", locked},
         db_,
         "pbxhost: cannot write in the trace directory " + locked +
             " (Permission denied): run as its owner or a member of its group (the service's user is pbxlink), or " "give another with --trace-dir\n",
         false},
        {"the database's directory missing",
         {},
         {"--trace-dir", dir_},
         missing + "/host.db",
         "pbxhost: the database's directory " + missing + " does not exist; create it with: mkdir -p " + missing +
             " (or give another with --db)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.AsRootToo && geteuid() == 0) {
            std::printf("(case %s left out: root writes in any directory)\n", c.Name);
            continue;
        }
        uint16_t port = 0;
        const int listener = Listen(&port);
        std::vector<std::string> args = {"/usr/bin/env", "-u", "PBXLINK_TRACE_DIR"};
        args.insert(args.end(), c.Environment.begin(), c.Environment.end());
        args.insert(args.end(), {PBXHOST_EXECUTABLE, "--db", c.Database, "run", "--driver", PBXLINK_LIBRARY,
                                 "--connect", "127.0.0.1:" + std::to_string(port)});
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        Child run;
        run.Start(args, dir_);
        run.ReadToEnd();
        EXPECT_EQ(run.Wait(), 1);
        EXPECT_EQ(run.Output, c.Line);
        EXPECT_FALSE(Knocked(listener)) << "the link started";
        close(listener);
        EXPECT_NE(access(c.Database.c_str(), F_OK), 0) << "a database was written";
    }
    // Queuing a job makes the database too: the same line.
    Child job;
    job.Start({PBXHOST_EXECUTABLE, "--db", missing + "/host.db", "job", "checkin", "101"}, dir_);
    job.ReadToEnd();
    EXPECT_EQ(job.Wait(), 1);
    EXPECT_EQ(job.Output, "pbxhost: the database's directory " + missing +
                              " does not exist; create it with: mkdir -p " + missing +
                              " (or give another with --db)\n");
}

// Whether this process may run a command in a mount namespace of its own
// with empty tmpfs over /var/lib and /var/log (root, or a user namespace
// allowed).
bool PrivateVarWorks() {
    return std::system("unshare -m --propagation private sh -c "
                       "'mount -t tmpfs -o size=1m pbxhost-test /var/lib && "
                       "mount -t tmpfs -o size=1m pbxhost-test /var/log && "
                       "test ! -e /var/lib/pbxlink && test ! -e /var/log/pbxlink' >/dev/null 2>&1") == 0;
}

// The command that runs `copy` (pbxhost outside the build tree, as if
// installed) with `args` in a private mount namespace over empty tmpfs on
// /var/lib and /var/log, after the shell commands `setup`. The shell writes
// the program's pid to OUT/pid and, once it has ended, copies /var/lib to
// OUT/lib and /var/log to OUT/log, so that the machine's own directories
// are never seen nor written.
std::vector<std::string> Installed(const std::string& copy, const std::string& out, const std::string& setup,
                                   const std::vector<std::string>& args) {
    const std::string script =
        "mount -t tmpfs -o size=8m pbxhost-test /var/lib && mount -t tmpfs -o size=8m pbxhost-test /var/log && " +
        setup +
        " && out=$1 && shift && { \"$0\" \"$@\" & echo $! >\"$out/pid\"; wait $!; status=$?; " "cp -R /var/lib \"$out/lib\"; cp -R /var/log \"$out/log\"; exit $status; }";
    std::vector<std::string> command = {
        "/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", script, copy, out};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Installed, a run without --trace-dir or --db needs the packaged service's
// /var/log/pbxlink and /var/lib/pbxlink; when one is missing or cannot be
// written it says so in one line with the command that makes it as the
// package does, before the link starts.
TEST_F(RunTest, AnInstalledRunWithoutItsDirectoriesSaysHowToCreateThem) {
    if (!PrivateVarWorks())
        GTEST_SKIP() << "no private mount namespace here, and the machine's own /var is never touched";
    const std::string copy = dir_ + "/pbxhost";
    std::filesystem::copy_file(PBXHOST_EXECUTABLE, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const std::string noLog =
        "pbxhost: the trace directory /var/log/pbxlink does not exist; create it with: install " "-d -o pbxlink -g pbxlink -m 2770 /var/log/pbxlink (or give another with --trace-dir)\n";
    const std::string noLib =
        "pbxhost: the database's directory /var/lib/pbxlink does not exist; create it with: " "install -d -o pbxlink -g pbxlink -m 2770 /var/lib/pbxlink (or give another with --db)\n";
    struct Case {
        const char* Name;
        std::string Setup;
        bool Run;  // else `job checkin 101`
        std::string Line;
    } const cases[] = {
        {"neither directory", "true", true, noLog},
        {"no database directory", "mkdir /var/log/pbxlink", true, noLib},
        {"the trace directory read-only", "mkdir /var/log/pbxlink /var/lib/pbxlink && mount -o remount,ro /var/log",
         true,
         "pbxhost: cannot write in the trace directory /var/log/pbxlink (Read-only file system): run as its owner or " "a member of its group (the service's user is pbxlink), or give another with --trace-dir\n"},
        {"a job without the database directory", "true", false, noLib},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        uint16_t port = 0;
        const int listener = Listen(&port);
        const std::vector<std::string> args =
            c.Run ? std::vector<std::string>{"run", "--driver", PBXLINK_LIBRARY, "--connect",
                                             "127.0.0.1:" + std::to_string(port)}
                  : std::vector<std::string>{"job", "checkin", "101"};
        Child run;
        run.Start(Installed(copy, dir_, "unset PBXLINK_TRACE_DIR && " + c.Setup, args), dir_);
        run.ReadToEnd();
        EXPECT_EQ(run.Wait(), 1);
        EXPECT_EQ(run.Output, c.Line);
        EXPECT_FALSE(Knocked(listener)) << "the link started";
        close(listener);
        std::error_code ignored;
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/lib/pbxlink/pbxhost.db")) << "a database was written";
        std::filesystem::remove_all(dir_ + "/lib", ignored);
        std::filesystem::remove_all(dir_ + "/log", ignored);
    }
}

// With its directories made, an installed run traces in /var/log/pbxlink,
// keeps its database in /var/lib/pbxlink, records its trace directory and
// shows the staff's messages without the echoed packets, which the
// database keeps.
TEST_F(RunTest, AnInstalledRunTracesInTheServicesLogDirectoryAndShowsStaffMessages) {
    if (!PrivateVarWorks())
        GTEST_SKIP() << "no private mount namespace here, and the machine's own /var is never touched";
    const std::string copy = dir_ + "/pbxhost";
    std::filesystem::copy_file(PBXHOST_EXECUTABLE, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    Child run;
    const int fd = StartConnectedAs(
        run,
        [&](const std::string& address) {
            return Installed(
                copy, dir_, "unset PBXLINK_TRACE_DIR && install -d -m 2770 /var/log/pbxlink /var/lib/pbxlink",
                {"run", "--driver", PBXLINK_LIBRARY, "--trace-name", "pbxhost-test", "--connect", address});
        },
        dir_);
    ASSERT_GE(fd, 0) << run.Output;
    // The shell wrote the program's pid as it started it.
    pid_t pid = -1;
    for (const auto until = Clock::now() + kGuard; pid <= 0 && Clock::now() < until;) {
        std::ifstream(dir_ + "/pid") >> pid;
        if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ShortSession(run, fd, pid), 0);
    EXPECT_NE(
        run.Output.find(
            "[host] started: database /var/lib/pbxlink/pbxhost.db, trace directory /var/log/pbxlink, showing staff"),
        std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("\xC5\xA0" "aljem keepAlive"), std::string::npos) << run.Output;
    EXPECT_EQ(run.Output.find("Primljen je paket"), std::string::npos) << run.Output;
    EXPECT_EQ(TraceFiles(dir_ + "/log/pbxlink", "pbxhost-test").size(), 1u);
    const std::string db = dir_ + "/lib/pbxlink/pbxhost.db";
    EXPECT_TRUE(AnyStartsWith(StoredMessages(db), "Primljen je paket: <Msg Command=\"PostCharge\""));
    EXPECT_EQ(RecordedTraceDirectory(db), "/var/log/pbxlink");
}

// Installed, prune-traces without --dir or PBXLINK_TRACE_DIR prunes where
// an installed run traces, the service's /var/log/pbxlink, not the
// directory that holds the program.
TEST_F(RunTest, AnInstalledPruneTracesWithoutDirPrunesTheServicesLogDirectory) {
    if (!PrivateVarWorks())
        GTEST_SKIP() << "no private mount namespace here, and the machine's own /var is never touched";
    const std::string copy = dir_ + "/pbxhost";
    std::filesystem::copy_file(PBXHOST_EXECUTABLE, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    std::ofstream(dir_ + "/20000101-pbxhost-1.trace") << "beside the program";
    Child prune;
    prune.Start(
        Installed(
            copy, dir_,
            "unset PBXLINK_TRACE_DIR && mkdir /var/log/pbxlink && echo old " ">/var/log/pbxlink/20000101-pbxhost-1.trace",
            {"prune-traces", "--keep-days", "0"}),
        dir_);
    prune.ReadToEnd();
    EXPECT_EQ(prune.Wait(), 0) << prune.Output;
    EXPECT_NE(prune.Output.find("removed 1 trace file (4 bytes), kept 0 (0 bytes) in /var/log/pbxlink\n"),
              std::string::npos)
        << prune.Output;
    EXPECT_TRUE(TraceFiles(dir_ + "/log/pbxlink", "pbxhost").empty());
    EXPECT_EQ(TraceFiles(dir_, "pbxhost").size(), 1u) << "the program's own directory is left alone";
}

// --show decides what reaches standard output, never what is stored: all
// of the staff's messages with the echoed packets, the same without them,
// or only pbxhost's start and stop lines. From the build tree the default
// is all.
TEST_F(RunTest, ShowChoosesWhatReachesStandardOutputAndTheDatabaseKeepsEveryMessage) {
    const std::string echo = "Primljen je paket: <Msg Command=\"PostCharge\"";
    const std::string staff = "\xC5\xA0" "aljem keepAlive";
    const std::string own = "[link] connected";
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        bool Echo, Staff, Own;
    } const cases[] = {
        {"all", {"--show", "all"}, true, true, true},
        {"the build tree's default", {}, true, true, true},
        {"staff", {"--show", "staff"}, false, true, true},
        {"none", {"--show", "none"}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        db_ = dir_ + "/show-" + std::to_string(&c - cases) + ".db";
        Child run;
        const int fd = StartConnectedAs(run, [&](const std::string& address) {
            std::vector<std::string> a = RunArgs({"--connect", address, "--trace-dir", dir_});
            a.insert(a.end(), c.Options.begin(), c.Options.end());
            return a;
        });
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ShortSession(run, fd), 0);
        const std::string& out = run.Output;
        EXPECT_EQ(out.find(echo) != std::string::npos, c.Echo) << out;
        EXPECT_EQ(out.find(staff) != std::string::npos, c.Staff) << out;
        EXPECT_EQ(out.find("Primljena je poruka s 'PostCharge'") != std::string::npos, c.Staff) << out;
        EXPECT_EQ(out.find(own) != std::string::npos, c.Own) << out;
        EXPECT_NE(out.find("[host] started: "), std::string::npos) << out;
        EXPECT_NE(out.find("[host] stopped"), std::string::npos) << out;
        if (!c.Own) {
            EXPECT_EQ(Lines(out), 2) << out;
        }
        const std::vector<std::string> stored = StoredMessages(db_);
        EXPECT_TRUE(AnyStartsWith(stored, echo));
        EXPECT_TRUE(AnyStartsWith(stored, staff));
    }
}

// run's help gives the trace directory's order and --show's choices with
// both defaults, the same wherever pbxhost runs from.
TEST_F(RunTest, RunsHelpGivesTheTraceDirectorysOrderAndWhatShowShows) {
    std::string out;
    ASSERT_EQ(Command({"run", "--help"}, &out), 0);
    for (
        const char* text :
        {"--trace-dir DIR; without it, when the environment variable PBXLINK_TRACE_DIR is set and not empty, in the " "directory it names; otherwise, for an installed pbxhost, in /var/log/pbxlink",
         "refuses to start when that directory is missing or cannot be written", "--show",
         "staff for an installed pbxhost, all when run from the build tree"})
        EXPECT_NE(out.find(text), std::string::npos) << text << " is not in:\n" << out;
    EXPECT_EQ(Command({"--db", db_, "run", "--connect", "127.0.0.1:9", "--show", "some"}), 2);
    EXPECT_EQ(Command({"--db", db_, "run", "--connect", "127.0.0.1:9", "--trace-dir", ""}), 2);
    EXPECT_NE(access(db_.c_str(), F_OK), 0) << "a database was written";
}

}  // namespace
}  // namespace pbxhost
