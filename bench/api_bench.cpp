// api_bench.cpp: the HTTP API's benchmark. It starts pbxsim and
// `pbxhost run --connect ... --http 127.0.0.1:0` on a database in a
// directory of its own, makes a write token with `pbxhost token add`, and
// measures, printing each figure beside its goal with "met" or "not met":
//
//   floor    bare single-row SQLite inserts of a job-like row, each its own
//            transaction, with pbxhost's pragmas (WAL, synchronous = FULL,
//            foreign keys on), in a database in the same directory (the
//            same disk) as pbxhost's, for as long as each load, just before
//            it; once also the same insert into pbxhost's own schema (its
//            trigger writes the event), to tell the schema's cost from the
//            server's;
//   jobs     POST /v1/jobs from 1, 8 and 32 keep-alive clients: jobs
//            accepted (202) per second, p50 and p99 latency; goal: at 8
//            clients at least half the floor's rate;
//   charges  GET /v1/charges?limit=1000 at random places in a table of
//            1,000,000 charges (inserted with SQL in one transaction before
//            pbxhost starts): p50 and p99; goal: p99 under 20 ms;
//   stream   16 clients reading /v1/events/stream while this process
//            inserts charges with plain SQL as another program would, one a
//            transaction, noting when each COMMIT returned; the lag is the
//            moment a client has the event's data minus that moment: p50,
//            p99, max; goal: p99 under 50 ms, every event to every client.
//
// Usage: pbx_api_bench [--short] [--seconds S] [--charges N] [--dir DIR]
//                      [--json FILE] [--keep]
//   --short     2 s per load, 100,000 charges (what CI runs)
//   --dir       where the temporary directory goes (default: the build
//               tree, which is on the same disk as the sources; /tmp may be
//               a tmpfs, where fsync costs nothing)
//   --json      the figures as one JSON object in FILE as well
//   --keep      leave the directory (databases, logs, traces) in place
//   --link-down pbxhost's link points at a port where nothing listens, so
//               the driver takes no job: the API's writes alone, without
//               the run's own transactions beside them (for comparison)
//
// Exit status: 0 when every load ran (a goal not met is a figure, not a
// failure: the machine decides it); 1 when something did not run or answer
// as the API says (a request refused, an event missing, a program that did
// not start); 2 for a wrong command line.
#include <sqlite3.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef PBX_BENCH_PBXHOST
#error "PBX_BENCH_PBXHOST (the pbxhost executable) must be defined"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

struct Options {
    double Seconds = 10;
    int64_t Charges = 1000000;
    std::string Dir = PBX_BENCH_DEFAULT_DIR;
    std::string JsonFile;
    bool Keep = false;
    bool Short = false;
    bool LinkDown = false;
};

// What went wrong; any entry makes the exit status 1.
struct Failures {
    std::mutex Mutex;
    std::vector<std::string> Lines;
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(Mutex);
        if (Lines.size() < 50) Lines.push_back(line);
    }
};

double Millis(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// Nearest rank: the smallest value with at least p of them at or below it.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(p * static_cast<double>(values.size()) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > values.size()) rank = values.size();
    return values[rank - 1];
}

std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string Grouped(int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

// ---- child processes -------------------------------------------------

struct Child {
    std::string Name;
    pid_t Pid = -1;
    int Out = -1;            // its standard output, until Drain takes it
    std::string LogPath;     // its standard error, then the rest of its output
    std::thread Drain;
};

bool Spawn(const std::string& name, const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
           const std::string& logPath, Child* child, std::string* error) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        *error = "cannot open " + logPath + ": " + std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& e : extraEnv) env.push_back(e);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        ::close(log);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execve(args[0], args.data(), envp.data());
        const char* why = "exec failed\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, why, std::strlen(why));
        ::_exit(127);
    }
    ::close(log);
    ::close(pipeFds[1]);
    child->Name = name;
    child->Pid = pid;
    child->Out = pipeFds[0];
    child->LogPath = logPath;
    return true;
}

// Reads the child's output line by line until a line starts with `prefix`;
// the rest of that line, or nothing after `seconds` or at the end of its
// output.
std::optional<std::string> AwaitLine(Child& child, const std::string& prefix, double seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    std::string buffer;
    std::ofstream log(child.LogPath, std::ios::app);
    for (;;) {
        size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            log << line << '\n';
            if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{child.Out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(child.Out, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// From here on the child's output goes to its log, so its pipe never fills.
void StartDrain(Child& child) {
    const int fd = child.Out;
    child.Out = -1;
    const std::string path = child.LogPath;
    child.Drain = std::thread([fd, path] {
        std::ofstream log(path, std::ios::app);
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) log.write(chunk, n).flush();
        ::close(fd);
    });
}

// SIGINT, then SIGKILL after `grace` seconds; the exit status, or -1 when
// it had to be killed.
int Stop(Child& child, double grace) {
    if (child.Pid < 0) return 0;
    ::kill(child.Pid, SIGINT);
    int status = 0;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(grace * 1000));
    int result = -1;
    for (;;) {
        const pid_t done = ::waitpid(child.Pid, &status, WNOHANG);
        if (done == child.Pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= end) {
            ::kill(child.Pid, SIGKILL);
            ::waitpid(child.Pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.Pid = -1;
    if (child.Out >= 0) {
        ::close(child.Out);
        child.Out = -1;
    }
    if (child.Drain.joinable()) child.Drain.join();
    return result;
}

// Runs a program to its end; its standard output, or nothing when it
// failed (its standard error then goes to `error`).
std::optional<std::string> RunToEnd(const std::vector<std::string>& argv, const std::string& logPath,
                                    std::string* error) {
    Child child;
    if (!Spawn(argv[0], argv, {}, logPath, &child, error)) return std::nullopt;
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(child.Out, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    ::close(child.Out);
    int status = 0;
    ::waitpid(child.Pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = argv[0] + " failed; see " + logPath;
        return std::nullopt;
    }
    return out;
}

// ---- SQLite ----------------------------------------------------------

struct Db {
    sqlite3* Handle = nullptr;
    ~Db() { sqlite3_close(Handle); }
};

bool Exec(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *error = std::string(sql).substr(0, 60) + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

bool OpenDb(const std::string& path, Db* db, std::string* error) {
    if (sqlite3_open_v2(path.c_str(), &db->Handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        *error = "cannot open " + path;
        return false;
    }
    sqlite3_busy_timeout(db->Handle, 5000);
    // pbxhost's own settings: every commit on disk when it returns.
    return Exec(db->Handle, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL", error);
}

struct Statement {
    sqlite3_stmt* Handle = nullptr;
    ~Statement() { sqlite3_finalize(Handle); }
};

bool Prepare(sqlite3* db, const char* sql, Statement* s, std::string* error) {
    if (sqlite3_prepare_v2(db, sql, -1, &s->Handle, nullptr) == SQLITE_OK) return true;
    *error = std::string("prepare: ") + sqlite3_errmsg(db);
    return false;
}

bool StepDone(sqlite3* db, sqlite3_stmt* s, std::string* error) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    *error = sqlite3_errmsg(db);
    return false;
}

int64_t ScalarInt(sqlite3* db, const char* sql) {
    Statement s;
    std::string error;
    if (!Prepare(db, sql, &s, &error) || sqlite3_step(s.Handle) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(s.Handle, 0);
}

// The floor: single-row inserts of a job-like row, each its own
// transaction, on a connection of this process.
class Floor {
public:
    // Creates the table and stores `prefill` rows in one transaction, so
    // that the write-ahead log has grown as pbxhost's has after its charges
    // were stored (a commit that only overwrites the log's blocks syncs no
    // file size: timing a growing log would understate the floor).
    // With `withSchema` the table is pbxhost's own, in a database that
    // `pbxhost token add` made: the same insert then also fires its
    // triggers (the job.queued event), which shows what the schema costs
    // apart from HTTP.
    bool Open(const std::string& path, int64_t prefill, bool withSchema, std::string* error) {
        if (!OpenDb(path, &db_, error)) return false;
        if (!withSchema &&
            !Exec(db_.Handle,
                  "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, room TEXT NOT NULL, "
                  "wakeup_date TEXT, wakeup_time TEXT, state TEXT NOT NULL DEFAULT 'pending', "
                  "attempts INTEGER NOT NULL DEFAULT 0, created_at TEXT, created_unix INTEGER NOT NULL, pms_ref TEXT);"
                  "CREATE INDEX jobs_pending ON jobs (id) WHERE state = 'pending';",
                  error))
            return false;
        if (!Prepare(db_.Handle, "BEGIN IMMEDIATE", &begin_, error) ||
            !Prepare(db_.Handle,
                     "INSERT INTO jobs (kind, room, created_at, created_unix, pms_ref) "
                     "VALUES ('checkin', ?, '2026-12-24T07:30:00+01:00', 1798093800, ?)",
                     &insert_, error) ||
            !Prepare(db_.Handle, "COMMIT", &commit_, error))
            return false;
        if (!StepDone(db_.Handle, begin_.Handle, error)) return false;
        for (int64_t k = 0; k < prefill; ++k)
            if (!Insert(error)) return false;
        return StepDone(db_.Handle, commit_.Handle, error);
    }

    // Rows a second over `seconds`.
    double Run(double seconds, Failures* failures) {
        std::string error;
        int64_t rows = 0;
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
        while (Clock::now() < end) {
            if (!StepDone(db_.Handle, begin_.Handle, &error) || !Insert(&error) ||
                !StepDone(db_.Handle, commit_.Handle, &error)) {
                failures->Add("floor: " + error);
                return 0;
            }
            ++rows;
        }
        return static_cast<double>(rows) / duration<double>(Clock::now() - start).count();
    }

private:
    bool Insert(std::string* error) {
        const std::string room = std::to_string(101 + n_ % 80), ref = "floor-" + std::to_string(n_);
        ++n_;
        sqlite3_bind_text(insert_.Handle, 1, room.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_.Handle, 2, ref.c_str(), -1, SQLITE_TRANSIENT);
        return StepDone(db_.Handle, insert_.Handle, error);
    }

    Db db_;
    Statement begin_, insert_, commit_;
    int64_t n_ = 0;
};

// Stores `count` call charges of a past year in one transaction, as a
// hotel's database holds after years of use.
bool PrefillCharges(const std::string& path, int64_t count, std::string* error) {
    Db db;
    if (!OpenDb(path, &db, error)) return false;
    Statement insert;
    if (!Prepare(db.Handle,
                 "INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, "
                 "received_unix) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 &insert, error))
        return false;
    if (!Exec(db.Handle, "BEGIN IMMEDIATE", error)) return false;
    std::mt19937_64 random(1);
    const int64_t base = 1735689600;  // 2025-01-01T00:00:00Z
    for (int64_t k = 0; k < count; ++k) {
        const int64_t at = base + k * 30;
        const time_t t = static_cast<time_t>(at);
        tm local{};
        ::localtime_r(&t, &local);
        char iso[40], pbx[40];
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S%z", &local);
        std::string isoText = iso;
        if (isoText.size() >= 5) isoText.insert(isoText.size() - 2, ":");
        std::strftime(pbx, sizeof pbx, "%Y-%m-%d %H:%M:%S", &local);
        const std::string room = std::to_string(101 + random() % 80);
        const std::string number = "0" + std::to_string(10000000 + k);
        sqlite3_bind_text(insert.Handle, 1, room.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.Handle, 2, number.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.Handle, 3, isoText.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert.Handle, 4, at);
        sqlite3_bind_text(insert.Handle, 5, pbx, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert.Handle, 6, 1 + static_cast<int64_t>(random() % 3600));
        sqlite3_bind_double(insert.Handle, 7, static_cast<double>(1 + random() % 5000) / 100.0);
        sqlite3_bind_text(insert.Handle, 8, isoText.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert.Handle, 9, at + 5);
        if (!StepDone(db.Handle, insert.Handle, error)) return false;
    }
    return Exec(db.Handle, "COMMIT", error);
}

// ---- HTTP ------------------------------------------------------------

struct Server {
    std::string Host = "127.0.0.1";
    int Port = 0;
    std::string Token;
    httplib::Headers Auth() const { return {{"Authorization", "Bearer " + Token}}; }
};

struct LoadResult {
    int Clients = 0;
    int64_t Accepted = 0;
    int64_t Lost = 0;  // requests that got no answer (the connection failed)
    double Rate = 0, P50 = 0, P99 = 0;
};

// POST /v1/jobs from `clients` keep-alive clients for `seconds`. A request
// that gets no answer is counted and the client goes on with a new
// connection; more than one in a hundred is a failure.
LoadResult PostJobs(const Server& server, int clients, double seconds, Failures* failures) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<int64_t> accepted{0}, lost{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point end;
    std::mutex lostMutex;
    std::vector<std::string> lostLines;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client(server.Host, server.Port);
            client.set_keep_alive(true);
            // As curl does: a request's headers and body are two writes,
            // which Nagle's algorithm would hold for the server's delayed ACK.
            client.set_tcp_nodelay(true);
            client.set_read_timeout(30, 0);
            client.set_write_timeout(30, 0);
            const httplib::Headers headers = server.Auth();
            std::vector<double>& mine = latencies[static_cast<size_t>(c)];
            mine.reserve(100000);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            static const char* const kinds[] = {"checkin", "enable", "disable", "checkout"};
            for (int64_t n = 0;; ++n) {
                const Clock::time_point before = Clock::now();
                if (before >= end) break;
                const nlohmann::json body = {{"kind", kinds[n % 4]},
                                             {"room", std::to_string(101 + (c * 7 + n) % 80)},
                                             {"pms_ref", "bench-" + std::to_string(c) + "-" + std::to_string(n)}};
                const httplib::Result r = client.Post("/v1/jobs", headers, body.dump(), "application/json");
                const Clock::time_point after = Clock::now();
                if (!r) {
                    lost.fetch_add(1);
                    std::lock_guard<std::mutex> lock(lostMutex);
                    if (lostLines.size() < 5)
                        lostLines.push_back("client " + std::to_string(c) + ", request " + std::to_string(n) + ": " +
                                            httplib::to_string(r.error()));
                    continue;
                }
                if (r->status != 202) {
                    failures->Add("POST /v1/jobs: " + std::to_string(r->status) + " " + r->body.substr(0, 200));
                    continue;
                }
                mine.push_back(Millis(after - before));
                accepted.fetch_add(1);
            }
        });
    }
    while (ready.load() < clients) std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    end = start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    go.store(true);
    for (std::thread& t : threads) t.join();
    const double elapsed = duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    LoadResult result;
    result.Clients = clients;
    result.Accepted = accepted.load();
    result.Lost = lost.load();
    if (result.Lost * 100 > result.Accepted)
        for (const std::string& line : lostLines)
            failures->Add("POST /v1/jobs, " + std::to_string(clients) + " clients: no answer to " + line);
    result.Rate = static_cast<double>(result.Accepted) / elapsed;
    result.P50 = Percentile(all, 0.50);
    result.P99 = Percentile(all, 0.99);
    return result;
}

struct PageResult {
    int64_t Requests = 0;
    double P50 = 0, P99 = 0, Max = 0;
};

// GET /v1/charges?limit=1000 at random places in `stored` charges, from one
// keep-alive client; every page is checked to hold 1,000 charges in order.
PageResult GetCharges(const Server& server, int64_t stored, int64_t requests, Failures* failures) {
    httplib::Client client(server.Host, server.Port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(30, 0);
    const httplib::Headers headers = server.Auth();
    std::mt19937_64 random(7);
    std::vector<double> times;
    for (int64_t i = 0; i < requests; ++i) {
        const int64_t after = static_cast<int64_t>(random() % static_cast<uint64_t>(std::max<int64_t>(stored - 1000, 1)));
        const std::string path = "/v1/charges?limit=1000&after=" + std::to_string(after);
        const Clock::time_point before = Clock::now();
        const httplib::Result r = client.Get(path, headers);
        const Clock::time_point after_ = Clock::now();
        if (!r || r->status != 200) {
            failures->Add("GET " + path + ": " + (r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                                                    : httplib::to_string(r.error())));
            continue;
        }
        times.push_back(Millis(after_ - before));
        const nlohmann::json page = nlohmann::json::parse(r->body, nullptr, false);
        if (!page.is_object() || !page.contains("items") || !page["items"].is_array() ||
            page["items"].size() != 1000 || page["items"][0].value("id", int64_t{0}) != after + 1) {
            failures->Add("GET " + path + ": not the 1,000 charges after " + std::to_string(after));
        }
    }
    PageResult result;
    result.Requests = static_cast<int64_t>(times.size());
    result.P50 = Percentile(times, 0.50);
    result.P99 = Percentile(times, 0.99);
    result.Max = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
    return result;
}

struct LagResult {
    int Clients = 0;
    int64_t Events = 0, Expected = 0;
    double P50 = 0, P99 = 0, Max = 0;
};

// One stream client's receipts: charge id and the moment its data came.
struct Receipts {
    std::vector<std::pair<int64_t, Clock::time_point>> Got;
    std::string Buffer;
    int64_t Status = 0;
};

// Takes whole Server-Sent Events out of the buffer; notes the charges
// whose number starts with `marker`, and answers how many.
int64_t TakeEvents(Receipts* r, const std::string& marker, Clock::time_point now) {
    int64_t taken = 0;
    size_t end;
    while ((end = r->Buffer.find("\n\n")) != std::string::npos) {
        const std::string block = r->Buffer.substr(0, end);
        r->Buffer.erase(0, end + 2);
        std::string type, data;
        size_t pos = 0;
        while (pos <= block.size()) {
            size_t nl = block.find('\n', pos);
            if (nl == std::string::npos) nl = block.size();
            const std::string line = block.substr(pos, nl - pos);
            pos = nl + 1;
            if (line.rfind("event:", 0) == 0) type = line.substr(line[6] == ' ' ? 7 : 6);
            if (line.rfind("data:", 0) == 0) data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
        }
        if (type != "charge.created") continue;
        // The event as GET /v1/events gives it: seq, type, at, data.
        const nlohmann::json event = nlohmann::json::parse(data, nullptr, false);
        if (!event.is_object() || !event.contains("data") || !event["data"].is_object()) continue;
        const nlohmann::json& d = event["data"];
        if (!d.contains("charge_id") || !d["charge_id"].is_number_integer()) continue;
        if (!d.contains("number") || !d["number"].is_string()) continue;
        if (d["number"].get<std::string>().rfind(marker, 0) != 0) continue;
        r->Got.emplace_back(d["charge_id"].get<int64_t>(), now);
        ++taken;
    }
    return taken;
}

// 16 stream clients; this process inserts `rate` charges a second for
// `seconds`, each its own transaction.
LagResult StreamLag(const Server& server, const std::string& dbPath, int clients, double seconds, double rate,
                    Failures* failures) {
    LagResult result;
    result.Clients = clients;
    Db db;
    std::string error;
    if (!OpenDb(dbPath, &db, &error)) {
        failures->Add("stream: " + error);
        return result;
    }
    const int64_t after = ScalarInt(db.Handle, "SELECT coalesce(max(seq), 0) FROM events");
    const std::string marker = "0999";
    std::vector<Receipts> receipts(static_cast<size_t>(clients));
    std::vector<std::unique_ptr<httplib::Client>> streamClients;
    std::atomic<int> connected{0};
    std::atomic<int64_t> received{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        streamClients.push_back(std::make_unique<httplib::Client>(server.Host, server.Port));
        httplib::Client* client = streamClients.back().get();
        client->set_read_timeout(60, 0);
        client->set_tcp_nodelay(true);
        threads.emplace_back([&, c, client] {
            Receipts& mine = receipts[static_cast<size_t>(c)];
            httplib::Headers headers = server.Auth();
            headers.emplace("Accept", "text/event-stream");
            client->Get(
                "/v1/events/stream?after=" + std::to_string(after), headers,
                [&](const httplib::Response& response) {
                    mine.Status = response.status;
                    if (response.status == 200) connected.fetch_add(1);
                    return response.status == 200;
                },
                [&](const char* data, size_t length) {
                    const Clock::time_point now = Clock::now();
                    mine.Buffer.append(data, length);
                    received.fetch_add(TakeEvents(&mine, marker, now));
                    return true;
                });
        });
    }
    // The streams' headers come as each is opened; a stream opened later
    // than the first charge would still get it (after= is given), only late.
    const Clock::time_point waitEnd = Clock::now() + std::chrono::seconds(10);
    while (connected.load() < clients && Clock::now() < waitEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (connected.load() < clients)
        failures->Add("stream: only " + std::to_string(connected.load()) + " of " + std::to_string(clients) +
                      " clients got the stream (200) in 10 s");
    // Let the server's stream handlers reach their first wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<std::pair<int64_t, Clock::time_point>> commits;
    Statement begin, insert, commit;
    if (!Prepare(db.Handle, "BEGIN IMMEDIATE", &begin, &error) ||
        !Prepare(db.Handle,
                 "INSERT INTO charges (room, number, start, start_unix, start_pbx, duration_s, amount, received_at, "
                 "received_unix) VALUES ('101', ?, '2026-12-24T07:30:00+01:00', 1798093800, '2026-12-24 07:30:00', "
                 "60, 1.25, '2026-12-24T07:31:00+01:00', 1798093860)",
                 &insert, &error) ||
        !Prepare(db.Handle, "COMMIT", &commit, &error)) {
        failures->Add("stream: " + error);
    } else {
        const auto interval = std::chrono::microseconds(static_cast<int64_t>(1e6 / rate));
        const int64_t count = static_cast<int64_t>(seconds * rate);
        Clock::time_point next = Clock::now();
        for (int64_t k = 0; k < count; ++k) {
            std::this_thread::sleep_until(next);
            next += interval;
            const std::string number = marker + std::to_string(1000000 + k);
            sqlite3_bind_text(insert.Handle, 1, number.c_str(), -1, SQLITE_TRANSIENT);
            if (!StepDone(db.Handle, begin.Handle, &error) || !StepDone(db.Handle, insert.Handle, &error)) {
                failures->Add("stream: insert: " + error);
                Exec(db.Handle, "ROLLBACK", &error);
                break;
            }
            const int64_t id = sqlite3_last_insert_rowid(db.Handle);
            if (!StepDone(db.Handle, commit.Handle, &error)) {
                failures->Add("stream: commit: " + error);
                break;
            }
            commits.emplace_back(id, Clock::now());
        }
    }
    result.Expected = static_cast<int64_t>(commits.size()) * clients;
    // Every client has every event, or two seconds have passed.
    const Clock::time_point drainEnd = Clock::now() + std::chrono::seconds(2);
    while (received.load() < result.Expected && Clock::now() < drainEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& client : streamClients) client->stop();
    for (std::thread& t : threads) t.join();
    for (const Receipts& r : receipts)
        if (r.Status != 200) failures->Add("stream: a client was answered " + std::to_string(r.Status));

    std::vector<std::pair<int64_t, Clock::time_point>> sortedCommits = commits;
    std::sort(sortedCommits.begin(), sortedCommits.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> lags;
    for (const Receipts& r : receipts) {
        for (const auto& [id, at] : r.Got) {
            const auto it = std::lower_bound(sortedCommits.begin(), sortedCommits.end(), id,
                                             [](const auto& a, int64_t v) { return a.first < v; });
            if (it == sortedCommits.end() || it->first != id) continue;
            lags.push_back(Millis(at - it->second));
        }
    }
    result.Events = received.load();
    if (static_cast<int64_t>(lags.size()) != result.Expected)
        failures->Add("stream: " + std::to_string(lags.size()) + " of " + std::to_string(result.Expected) +
                      " events reached their clients");
    result.P50 = Percentile(lags, 0.50);
    result.P99 = Percentile(lags, 0.99);
    result.Max = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
    return result;
}

// "127.0.0.1:PORT" of a loopback port that was free a moment ago and is
// closed again: a connection to it is refused.
std::optional<std::string> ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::optional<std::string> result;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        result = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ::close(fd);
    return result;
}

// /readyz answers 200 (and, with wantLink, says the link is up).
bool WaitReady(const Server& server, double seconds, bool wantLink, bool* linkUp) {
    httplib::Client client(server.Host, server.Port);
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    bool ready = false;
    while (Clock::now() < end) {
        const httplib::Result r = client.Get("/readyz");
        if (r && r->status == 200) {
            ready = true;
            const nlohmann::json body = nlohmann::json::parse(r->body, nullptr, false);
            *linkUp = body.is_object() && body.value("link", std::string()) == "up";
            if (*linkUp || !wantLink) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready;
}

int Usage(const char* why) {
    std::fprintf(stderr, "pbx_api_bench: %s\n", why);
    std::fprintf(stderr,
                 "usage: pbx_api_bench [--short] [--seconds S] [--charges N] [--dir DIR] [--json FILE] [--keep] [--link-down]\n");
    return 2;
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* why) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *why = a + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--short") {
            o->Short = true;
            o->Seconds = 2;
            o->Charges = 100000;
        } else if (a == "--keep") {
            o->Keep = true;
        } else if (a == "--link-down") {
            o->LinkDown = true;
        } else if (a == "--seconds" || a == "--charges") {
            if (!value(&v)) return false;
            char* end = nullptr;
            const double number = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !(number > 0) || number > 1e9) {
                *why = a + " '" + v + "' is no positive number";
                return false;
            }
            if (a == "--seconds")
                o->Seconds = number;
            else
                o->Charges = std::max<int64_t>(static_cast<int64_t>(number), 1001);
        } else if (a == "--dir") {
            if (!value(&o->Dir)) return false;
        } else if (a == "--json") {
            if (!value(&o->JsonFile)) return false;
        } else {
            *why = "unknown argument '" + a + "'";
            return false;
        }
    }
    return true;
}

std::string Verdict(bool met) { return met ? "met" : "not met"; }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string why;
    if (!ParseOptions(argc, argv, &o, &why)) return Usage(why.c_str());
    ::signal(SIGPIPE, SIG_IGN);
    ::mkdir(o.Dir.c_str(), 0755);
    std::string pattern = o.Dir + "/api-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "pbx_api_bench: cannot make a directory in %s: %s\n", o.Dir.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string dir = pattern;
    const std::string db = dir + "/pbxhost.db";
    Failures failures;
    std::string error;
    int status = 0;

    std::printf("pbxhost HTTP API benchmark%s: %s s per load, %s charges stored; files in %s\n",
                o.Short ? " (short form)" : "", Fixed(o.Seconds, 0).c_str(), Grouped(o.Charges).c_str(), dir.c_str());
    std::fflush(stdout);

    Child sim, host;
    Server server;
    nlohmann::json figures;
    auto cleanUp = [&] {
        Stop(host, 30);
        Stop(sim, 10);
        std::error_code ignored;
        if (!o.Keep) std::filesystem::remove_all(dir, ignored);
    };

    const int64_t floorPrefill = std::max<int64_t>(o.Charges / 10, 10000);
    Floor floor, schemaFloor;
    if (!floor.Open(dir + "/floor.db", floorPrefill, false, &error)) {
        std::fprintf(stderr, "pbx_api_bench: the floor's database: %s\n", error.c_str());
        cleanUp();
        return 1;
    }
    const std::string schemaDb = dir + "/schema-floor.db";
    if (!RunToEnd({PBX_BENCH_PBXHOST, "--db", schemaDb, "token", "add", "floor", "--scope", "read"},
                  dir + "/token.log", &error) ||
        !schemaFloor.Open(schemaDb, floorPrefill, true, &error)) {
        std::fprintf(stderr, "pbx_api_bench: the schema floor's database: %s\n", error.c_str());
        cleanUp();
        return 1;
    }

    const std::optional<std::string> tokenOut =
        RunToEnd({PBX_BENCH_PBXHOST, "--db", db, "token", "add", "bench", "--scope", "write"}, dir + "/token.log",
                 &error);
    if (!tokenOut) {
        std::fprintf(stderr, "pbx_api_bench: %s\n", error.c_str());
        cleanUp();
        return 1;
    }
    server.Token = *tokenOut;
    while (!server.Token.empty() && (server.Token.back() == '\n' || server.Token.back() == '\r'))
        server.Token.pop_back();

    const Clock::time_point prefillStart = Clock::now();
    if (!PrefillCharges(db, o.Charges, &error)) {
        std::fprintf(stderr, "pbx_api_bench: cannot store the charges: %s\n", error.c_str());
        cleanUp();
        return 1;
    }
    const double prefillSeconds = duration<double>(Clock::now() - prefillStart).count();
    std::printf("stored %s charges in %s s\n", Grouped(o.Charges).c_str(), Fixed(prefillSeconds, 1).c_str());
    std::fflush(stdout);

    std::optional<std::string> simAt;
    if (o.LinkDown) {
        simAt = ClosedPort();
        if (!simAt) {
            std::fprintf(stderr, "pbx_api_bench: no free loopback port for --link-down\n");
            cleanUp();
            return 1;
        }
    } else if (!Spawn("pbxsim",
               {PBX_BENCH_PBXSIM, "--listen", "127.0.0.1:0", "--log", dir + "/pbxsim.jsonl", "--rooms", "101-180",
                "--checked-in", "101-140", "--charge-every", "0", "--status-every", "0", "--window", "8"},
               {}, dir + "/pbxsim.out", &sim, &error)) {
        std::fprintf(stderr, "pbx_api_bench: %s\n", error.c_str());
        cleanUp();
        return 1;
    }
    if (!o.LinkDown) {
        simAt = AwaitLine(sim, "listening ", 10);
        if (!simAt) {
            std::fprintf(stderr, "pbx_api_bench: pbxsim did not start (see %s/pbxsim.out)\n", dir.c_str());
            cleanUp();
            return 1;
        }
        StartDrain(sim);
    }
    if (!Spawn("pbxhost",
               {PBX_BENCH_PBXHOST, "--db", db, "run", "--connect", *simAt, "--driver", PBX_BENCH_DRIVER, "--http",
                "127.0.0.1:0"},
               {"PBXLINK_TRACE_DIR=" + dir}, dir + "/pbxhost.out", &host, &error)) {
        std::fprintf(stderr, "pbx_api_bench: %s\n", error.c_str());
        cleanUp();
        return 1;
    }
    const std::optional<std::string> httpAt = AwaitLine(host, "http ", 30);
    if (!httpAt || httpAt->rfind(':') == std::string::npos) {
        std::fprintf(stderr, "pbx_api_bench: pbxhost run did not serve HTTP (see %s/pbxhost.out)\n", dir.c_str());
        cleanUp();
        return 1;
    }
    StartDrain(host);
    server.Port = std::atoi(httpAt->substr(httpAt->rfind(':') + 1).c_str());
    bool linkUp = false;
    if (!WaitReady(server, 30, !o.LinkDown, &linkUp)) {
        std::fprintf(stderr, "pbx_api_bench: /readyz did not answer 200 in 30 s\n");
        cleanUp();
        return 1;
    }
    if (!linkUp && !o.LinkDown) failures.Add("the link to pbxsim was not up within 30 s");

    // Each load beside a floor measured just before it, as the disk's
    // speed changes with what else the machine does.
    std::vector<LoadResult> loads;
    std::vector<double> floors;
    double schemaRate = 0, schemaBeside = 0;
    floor.Run(std::min(o.Seconds, 1.0), &failures);  // warm
    schemaFloor.Run(std::min(o.Seconds, 1.0), &failures);
    for (const int clients : {1, 8, 32}) {
        if (clients == 8) {
            schemaBeside = floor.Run(o.Seconds, &failures);
            schemaRate = schemaFloor.Run(o.Seconds, &failures);
            std::printf("floor with pbxhost's schema: %s rows/s (the bare floor just before: %s rows/s)\n",
                        Fixed(schemaRate, 0).c_str(), Fixed(schemaBeside, 0).c_str());
        }
        floors.push_back(floor.Run(o.Seconds, &failures));
        loads.push_back(PostJobs(server, clients, o.Seconds, &failures));
        std::printf("POST /v1/jobs, %d client%s: %s jobs/s; the floor just before: %s rows/s\n", clients,
                    clients == 1 ? "" : "s", Fixed(loads.back().Rate, 0).c_str(), Fixed(floors.back(), 0).c_str());
        std::fflush(stdout);
    }
    const PageResult pages = GetCharges(server, o.Charges, o.Short ? 200 : 500, &failures);
    const LagResult lag = StreamLag(server, db, 16, o.Short ? 3 : o.Seconds, 50, &failures);

    // The table.
    std::printf("\n| figure | measured | floor | goal | verdict |\n|---|---|---|---|---|\n");
    for (size_t i = 0; i < loads.size(); ++i) {
        const LoadResult& l = loads[i];
        const double f = floors[i];
        const bool judged = l.Clients == 8;
        const std::string share = f > 0 ? Fixed(100 * l.Rate / f, 0) + "% of the floor" : "no floor";
        const std::string goal = judged ? ">= " + Fixed(f / 2, 0) + " jobs/s (half the floor)" : "";
        const std::string verdict = judged ? Verdict(f > 0 && l.Rate >= f / 2) : "";
        const std::string lostText = l.Lost > 0 ? ", " + Grouped(l.Lost) + " without an answer" : "";
        std::printf("| POST /v1/jobs, %d keep-alive client%s | %s jobs/s (%s), p50 %s ms, p99 %s ms%s | %s rows/s | %s | %s |\n",
                    l.Clients, l.Clients == 1 ? "" : "s", Fixed(l.Rate, 0).c_str(), share.c_str(),
                    Fixed(l.P50, 2).c_str(), Fixed(l.P99, 2).c_str(), lostText.c_str(), Fixed(f, 0).c_str(),
                    goal.c_str(), verdict.c_str());
        figures["post_jobs"][std::to_string(l.Clients)] = {{"rate", l.Rate},    {"accepted", l.Accepted},
                                                           {"p50_ms", l.P50},   {"p99_ms", l.P99}, {"lost", l.Lost},
                                                           {"floor_rate", f}};
    }
    std::printf("| floor with pbxhost's schema: the same insert into its jobs table (its trigger writes the event) | %s rows/s (%s of the bare floor) | %s rows/s | | |\n",
                Fixed(schemaRate, 0).c_str(),
                schemaBeside > 0 ? (Fixed(100 * schemaRate / schemaBeside, 0) + "%").c_str() : "-",
                Fixed(schemaBeside, 0).c_str());
    figures["schema_floor"] = {{"rate", schemaRate}, {"bare_floor_beside", schemaBeside}};
    std::printf("| GET /v1/charges?limit=1000, %s charges stored, %s requests | p50 %s ms, p99 %s ms, max %s ms | | p99 < 20 ms | %s |\n",
                Grouped(o.Charges).c_str(), Grouped(pages.Requests).c_str(), Fixed(pages.P50, 2).c_str(),
                Fixed(pages.P99, 2).c_str(), Fixed(pages.Max, 2).c_str(),
                Verdict(pages.Requests > 0 && pages.P99 < 20).c_str());
    std::printf("| event stream lag, commit to receipt, %d clients, %s events | p50 %s ms, p99 %s ms, max %s ms | | p99 < 50 ms | %s |\n",
                lag.Clients, Grouped(lag.Events).c_str(), Fixed(lag.P50, 2).c_str(), Fixed(lag.P99, 2).c_str(),
                Fixed(lag.Max, 2).c_str(), Verdict(lag.Events > 0 && lag.P99 < 50).c_str());
    std::printf("(floor: bare single-row inserts of a job-like row, each its own transaction, WAL, synchronous=FULL,\n"
                " in the same directory, just before each load; %s)\n",
                linkUp ? "the link to pbxsim was up" : "the link to pbxsim was down");
    figures["charges"] = {{"stored", o.Charges}, {"requests", pages.Requests}, {"p50_ms", pages.P50},
                          {"p99_ms", pages.P99}, {"max_ms", pages.Max}};
    figures["stream"] = {{"clients", lag.Clients}, {"events", lag.Events}, {"expected", lag.Expected},
                         {"p50_ms", lag.P50}, {"p99_ms", lag.P99}, {"max_ms", lag.Max}};
    figures["seconds_per_load"] = o.Seconds;

    cleanUp();
    if (!failures.Lines.empty()) {
        status = 1;
        std::printf("\nwhat did not run as the API says:\n");
        for (const std::string& line : failures.Lines) std::printf("  %s\n", line.c_str());
    }
    figures["failures"] = failures.Lines;
    if (!o.JsonFile.empty()) {
        std::ofstream out(o.JsonFile);
        out << figures.dump(2) << '\n';
        if (!out) {
            std::fprintf(stderr, "pbx_api_bench: cannot write %s\n", o.JsonFile.c_str());
            status = 1;
        }
    }
    return status;
}
