// main.cpp: pbxhost's command line.
//
// What it guarantees: every command answers --help; bad input (an unknown
// option, a room the driver cannot send, a date or a wake-up time that does
// not exist, a wake-up already past, a number out of range, an empty path,
// a job that cancel or retry may not change, a database that is not
// ours or not a regular file, an export target that is not a regular file)
// gets one line on standard error and a nonzero exit before anything is
// written; what another program stored is shown whatever its bytes (JSON
// replaces what is not UTF-8) and exported only when every column holds its
// declared type. Exit status: 0 done; 1 the command failed (database, link,
// driver); 2 the command line was wrong; `health` answers as a monitoring
// plugin does (see health.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "backup.h"
#include "health.h"
#include "host.h"
#include "local_time.h"
#include "outcome.h"
#include "prune_traces.h"
#include "store.h"
#include "texts.h"

namespace pbxhost {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Where the trace goes, said by `pbxhost --help` and `pbxhost run --help`.
constexpr const char* kTraceNote =
    "The driver writes its trace files, one a day, named YYYYMMDD-NAME-NUMBER.trace (see run's --trace-name and "
    "--trace-number). run puts them in --trace-dir DIR; without it, when the environment variable PBXLINK_TRACE_DIR "
    "is set and not empty, in the directory it names; otherwise, for an installed pbxhost, in /var/log/pbxlink, and "
    "for one run from the build tree, in the directory that holds the pbxhost executable. run refuses to start when "
    "that directory is missing or cannot be written, and says how to create it. The packaged service "
    "(pbxhost.service) sets PBXLINK_TRACE_DIR=/var/log/pbxlink.";

int Complain(int status, const std::string& line) {
    std::fprintf(stderr, "pbxhost: %s\n", line.c_str());
    return status;
}

// Texts in the database are UTF-8 when pbxhost wrote them; another program
// may have written other bytes, which JSON shows as U+FFFD.
std::string JsonText(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A decimal number of at least `least`, no sign, blank or base prefix.
bool ParseWhole(const std::string& text, int64_t least, int64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    int64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < least) return false;
    *value = v;
    return true;
}

CLI::Validator WholeNumber(int64_t least) {
    return CLI::Validator(
        [least](std::string& text) -> std::string {
            int64_t value = 0;
            if (ParseWhole(text, least, &value)) {
                text = std::to_string(value);  // "010" is ten, not CLI11's octal eight
                return std::string();
            }
            return "'" + text + "' is not a whole number from " + std::to_string(least) + " to " +
                   std::to_string(INT64_MAX);
        },
        "", "WholeNumber");
}

CLI::Validator NonEmptyPath() {
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "an empty path names no file" : std::string(); },
        "", "NonEmptyPath");
}

// ADDR[,ADDR...], each a numeric IPv4 or IPv6 address; an empty entry is
// refused, not read as "loopback only".
CLI::Validator AddressList() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            size_t start = 0;
            for (;;) {
                const size_t comma = text.find(',', start);
                std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
                while (!entry.empty() && entry.back() == ' ') entry.pop_back();
                unsigned char bytes[16];
                if (entry.empty()) return "'" + text + "' has an empty entry; give ADDR[,ADDR...]";
                if (inet_pton(AF_INET, entry.c_str(), bytes) != 1 && inet_pton(AF_INET6, entry.c_str(), bytes) != 1)
                    return "'" + entry + "' is not a numeric address";
                if (comma == std::string::npos) return std::string();
                start = comma + 1;
            }
        },
        "", "AddressList");
}

// The database is a regular file or not there yet: a FIFO would hold any
// open forever, a device or a directory is no database.
bool IsDatabaseFile(const std::string& path, std::string* why) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        *why = "cannot check the database " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISREG(info.st_mode)) return true;
    *why = path + " is not a regular file, so no database";
    return false;
}

nlohmann::ordered_json JsonOf(const Value& v) {
    if (auto* n = std::get_if<int64_t>(&v)) return *n;
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* t = std::get_if<std::string>(&v)) return *t;
    return nullptr;
}

nlohmann::ordered_json JsonOf(const Row& row) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const Field& f : row) object[f.Name] = JsonOf(f.Data);
    return object;
}

std::string TextOf(const Value& v) {
    if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (auto* d = std::get_if<double>(&v)) return AmountText(*d);
    if (auto* t = std::get_if<std::string>(&v)) return TerminalLine(*t);
    return "-";
}

// Columns aligned on the widest value; UTF-8 counted by characters.
void PrintTable(const std::vector<Row>& rows) {
    if (rows.empty()) return;
    auto width = [](const std::string& s) {
        size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    std::vector<size_t> widths;
    for (const Field& f : rows[0]) widths.push_back(width(f.Name));
    std::vector<std::vector<std::string>> cells;
    for (const Row& row : rows) {
        std::vector<std::string> line;
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            line.push_back(TextOf(row[i].Data));
            widths[i] = std::max(widths[i], width(line.back()));
        }
        cells.push_back(std::move(line));
    }
    auto print = [&](const std::vector<std::string>& line) {
        std::string out;
        for (size_t i = 0; i < line.size(); ++i) {
            out += line[i];
            if (i + 1 < line.size()) out += std::string(widths[i] - width(line[i]) + 2, ' ');
        }
        std::printf("%s\n", out.c_str());
    };
    std::vector<std::string> header;
    for (const Field& f : rows[0]) header.push_back(f.Name);
    print(header);
    for (const auto& line : cells) print(line);
}

bool ParseSince(const std::string& text, int64_t* instant, std::string* why) {
    WallTime wall;
    if (!ParseDateOrDateTime(text, &wall)) {
        *why = "'" + text + "' is not a date (YYYY-MM-DD, optionally with HH:MM[:SS]) that exists";
        return false;
    }
    *instant = InstantOfWall(wall, NowInstant());
    return true;
}

bool StartOfDay(const std::string& text, int dayOffset, int64_t* instant, std::string* why) {
    WallTime day;
    if (!ParseDate(text, &day)) {
        *why = "'" + text + "' is not a date (YYYY-MM-DD) that exists";
        return false;
    }
    if (dayOffset != 0) {
        DateTime next = DateTimeFromWall(day);
        next.Days += dayOffset;
        if (!WallFromDateTime(next, &day)) {
            *why = "'" + text + "' is at the end of the calendar";
            return false;
        }
    }
    *instant = InstantOfWall(day, INT64_MAX);
    return true;
}

std::unique_ptr<Store> OpenExisting(const std::string& path, int* status) {
    std::string error;
    std::unique_ptr<Store> store = Store::Open(path, OpenMode::ExistingOnly, &error);
    if (!store) *status = Complain(kFailed, error);
    return store;
}

// ---- job ----

int EnqueueCommand(const std::string& db, JobKind kind, const std::string& room, const std::string& date,
                   const std::string& time) {
    std::string why;
    if (!IsValidRoom(room, &why)) return Complain(kUsage, "room '" + room + "': " + why);
    if (IsWakeUpKind(kind)) {
        WallTime d, t;
        if (!ParseDate(date, &d)) return Complain(kUsage, "'" + date + "' is not a date (YYYY-MM-DD) that exists");
        if (!ParseHourMinute(time, &t)) return Complain(kUsage, "'" + time + "' is not a time of day (HH:MM)");
        WallTime at = d;
        at.Hour = t.Hour;
        at.Minute = t.Minute;
        int64_t rings = 0;
        if (kind == JobKind::WakeUp && !WakeUpInstant(at, &rings))
            return Complain(kUsage, "a wake-up at " + date + " " + time +
                                        " cannot ring: the local clock skips that time when it goes forward");
        // The minute the clock shows now is not past yet.
        const int64_t now = NowInstant();
        if (kind == JobKind::WakeUp && rings < now - now % 60)
            return Complain(kUsage, "a wake-up at " + date + " " + time + " is in the past (it is " +
                                        IsoLocal(now).substr(0, 16).replace(10, 1, " ") + " now)");
    }
    std::string error;
    if (!DatabaseDirectoryReady(db, &error)) return Complain(kFailed, error);
    std::unique_ptr<Store> store = Store::Open(db, OpenMode::CreateOrMigrate, &error);
    if (!store) return Complain(kFailed, error);
    const int64_t id = store->EnqueueJob(kind, room, date, time, NowInstant(), &error);
    if (id < 0) return Complain(kFailed, "cannot queue the job: " + error);
    std::printf("%lld\n", static_cast<long long>(id));
    return 0;
}

// `job cancel ID`: a pending job that is not out with the driver now.
int CancelCommand(const std::string& db, int64_t id) {
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    std::string state, error;
    const std::string job = "job " + std::to_string(id);
    switch (store->CancelJob(id, NowInstant(), &state, &error)) {
        case JobChange::Done: break;
        case JobChange::NoSuchJob: return Complain(kFailed, "no " + job + "; nothing cancelled");
        case JobChange::InFlight:
            return Complain(kFailed, job + " is out with the PBX now; it cannot be cancelled (see show job " +
                                         std::to_string(id) + " for its outcome)");
        case JobChange::WrongState:
            return Complain(kFailed, job + " is " + state + ", not pending; only a pending job can be cancelled");
        case JobChange::Failed: return Complain(kFailed, "cannot cancel " + job + ": " + error);
    }
    // A job pending again after an unconfirmed attempt may have been done
    // by the PBX all the same: the staff are told.
    Row row;
    std::vector<Row> attempts;
    const bool tried = store->ShowJob(id, &row, &attempts, &error) && !attempts.empty();
    std::printf("%s cancelled%s\n", job.c_str(),
                tried ? "; it went out before unconfirmed, so the PBX may have done it (see show job)" : "");
    return 0;
}

// `job retry ID`: a refused or unconfirmed job, pending again.
int RetryCommand(const std::string& db, int64_t id) {
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    std::string state, error;
    const std::string job = "job " + std::to_string(id);
    // A wake-up whose time is past is not set again, as `job wakeup`
    // refuses one.
    Row row;
    std::vector<Row> attempts;
    if (store->ShowJob(id, &row, &attempts, &error)) {
        auto text = [&row](const char* name) {
            for (const Field& f : row)
                if (auto* t = std::get_if<std::string>(&f.Data); t != nullptr && f.Name == name) return *t;
            return std::string();
        };
        const std::string date = text("wakeup_date"), time = text("wakeup_time");
        WallTime at, hm;
        int64_t rings = 0;
        const int64_t now = NowInstant();
        if (text("kind") == KindName(JobKind::WakeUp) && ParseDate(date, &at) && ParseHourMinute(time, &hm)) {
            at.Hour = hm.Hour;
            at.Minute = hm.Minute;
            if (WakeUpInstant(at, &rings) && rings < now - now % 60)
                return Complain(kFailed, job + ", a wake-up at " + date + " " + time +
                                             ", is in the past; queue a new wake-up instead");
        }
    }
    switch (store->RetryJob(id, &state, &error)) {
        case JobChange::Done: break;
        case JobChange::NoSuchJob: return Complain(kFailed, "no " + job + "; nothing to retry");
        case JobChange::InFlight: return Complain(kFailed, job + " is out with the PBX now; it cannot be retried");
        case JobChange::WrongState:
            return Complain(kFailed, job + " is " + state + "; only a refused or unconfirmed job can be retried");
        case JobChange::Failed: return Complain(kFailed, "cannot retry " + job + ": " + error);
    }
    std::printf("%s pending again\n", job.c_str());
    return 0;
}

// ---- show ----

int ShowCommand(const std::string& db, const std::string& what, const std::string& since, ShowFilter filter,
                bool json) {
    if (!since.empty()) {
        int64_t at = 0;
        std::string why;
        if (!ParseSince(since, &at, &why)) return Complain(kUsage, why);
        filter.Since = at;
    }
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    std::vector<Row> rows;
    std::string error;
    if (!store->Show(what, filter, &rows, &error)) return Complain(kFailed, error);
    if (json) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const Row& row : rows) array.push_back(JsonOf(row));
        std::printf("%s\n", JsonText(array).c_str());
    } else if (rows.empty()) {
        std::printf("no %s\n", what.c_str());
    } else {
        PrintTable(rows);
    }
    return 0;
}

int ShowJobCommand(const std::string& db, int64_t id, bool json) {
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    Row job;
    std::vector<Row> attempts;
    std::string error;
    if (!store->ShowJob(id, &job, &attempts, &error)) return Complain(kFailed, error);
    if (json) {
        nlohmann::ordered_json object = JsonOf(job);
        object["attempts"] = nlohmann::ordered_json::array();
        for (const Row& a : attempts) object["attempts"].push_back(JsonOf(a));
        std::printf("%s\n", JsonText(object).c_str());
        return 0;
    }
    for (const Field& f : job) std::printf("%-12s %s\n", f.Name.c_str(), TextOf(f.Data).c_str());
    if (!attempts.empty()) {
        std::printf("\n");
        PrintTable(attempts);
    }
    return 0;
}

// ---- export ----

std::string DescribeValue(const Value& v) {
    if (auto* n = std::get_if<int64_t>(&v)) return "the integer " + std::to_string(*n);
    if (auto* d = std::get_if<double>(&v)) return "the real " + AmountText(*d);
    if (auto* t = std::get_if<std::string>(&v)) {
        if (!IsValidUtf8(*t)) return "bytes that are not UTF-8";
        const std::string shown = t->size() > 40 ? t->substr(0, 40) + "..." : *t;
        return "the text '" + TerminalLine(shown) + "'";
    }
    return "NULL";
}

// One charge row (id, room, number, start, duration_s, amount) as a CSV
// line, each column read as the type the schema declares; false with the
// reason, naming the row, when another program stored something else.
bool ChargeLine(const Row& r, int64_t* id, std::string* line, std::string* why) {
    const int64_t* rowId = r.size() == 6 ? std::get_if<int64_t>(&r[0].Data) : nullptr;
    if (rowId == nullptr) {
        *why = "a charge row without an integer id";
        return false;
    }
    *id = *rowId;
    auto bad = [&](size_t column, const std::string& wanted) {
        *why = "charge " + std::to_string(*rowId) + ": " + r[column].Name + " holds " + DescribeValue(r[column].Data) +
               ", not " + wanted;
        return false;
    };
    std::string texts[3];
    for (size_t c = 1; c <= 3; ++c) {
        const std::string* t = std::get_if<std::string>(&r[c].Data);
        if (t == nullptr || !IsValidUtf8(*t)) return bad(c, "UTF-8 text");
        texts[c - 1] = *t;
    }
    const int64_t* duration = std::get_if<int64_t>(&r[4].Data);
    if (duration == nullptr) return bad(4, "an integer");
    double amount = 0;
    if (auto* d = std::get_if<double>(&r[5].Data))
        amount = *d;
    else if (auto* n = std::get_if<int64_t>(&r[5].Data))
        amount = static_cast<double>(*n);
    else
        return bad(5, "a number");
    if (!std::isfinite(amount)) return bad(5, "a finite number");
    *line = std::to_string(*rowId) + "," + CsvField(texts[0]) + "," + CsvField(texts[1]) + "," + CsvField(texts[2]) +
            "," + std::to_string(*duration) + "," + AmountText(amount) + "\r\n";
    return true;
}

constexpr const char kCsvHeader[] = "id,room,number,start,duration_seconds,amount\r\n";

// The CSV of charge rows; false, naming the bad row, when one breaks its
// column's type.
bool ChargesCsv(const std::vector<Row>& rows, std::string* csv, std::vector<int64_t>* ids, std::string* why) {
    *csv = kCsvHeader;
    for (const Row& r : rows) {
        int64_t id = 0;
        std::string line;
        if (!ChargeLine(r, &id, &line, why)) return false;
        if (ids) ids->push_back(id);
        *csv += line;
    }
    return true;
}

// Writes the export to standard output, or to `output`: written beside it,
// synced, renamed over it and the directory synced, so a reader never sees
// half a file and the file is on disk before the export is recorded.
bool WriteExport(const std::string& csv, const std::string& output, std::string* why) {
    if (output.empty()) {
        if (std::fwrite(csv.data(), 1, csv.size(), stdout) == csv.size() && std::fflush(stdout) == 0) return true;
        *why = "cannot write the export";
        return false;
    }
    const std::string temporary = output + ".part-" + std::to_string(getpid());
    int failure = 0;  // the first errno
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) failure = errno;
    for (size_t at = 0; failure == 0 && at < csv.size();) {
        const ssize_t n = ::write(fd, csv.data() + at, csv.size() - at);
        if (n > 0)
            at += static_cast<size_t>(n);
        else
            failure = n < 0 ? errno : EIO;
    }
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (fd >= 0 && ::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        *why = "cannot write " + temporary + ": " + std::strerror(failure);
        ::unlink(temporary.c_str());
        return false;
    }
    // Checked again: the target may have been replaced meanwhile.
    bool renamed = IsReplaceableFile(output, why);
    if (renamed && std::rename(temporary.c_str(), output.c_str()) != 0) {
        *why = "cannot write " + output + ": " + std::strerror(errno);
        renamed = false;
    }
    if (!renamed) {
        ::unlink(temporary.c_str());
        return false;
    }
    const size_t slash = output.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
        *why = "cannot sync the directory of " + output + ": " + std::strerror(errno);
        if (dir >= 0) ::close(dir);
        return false;
    }
    ::close(dir);
    return true;
}

struct ExportArguments {
    std::string From, To, Output, Batch;
    bool Unexported = false;
};

int ExportCommand(const std::string& db, const ExportArguments& a) {
    const int forms = (a.Unexported ? 1 : 0) + (a.Batch.empty() ? 0 : 1) + (a.From.empty() && a.To.empty() ? 0 : 1);
    if (forms != 1)
        return Complain(kUsage, "give one of --unexported, --batch N, or --from DAY and --to DAY (see --help)");
    const std::string& output = a.Output;
    std::string why;
    int64_t from = 0, to = 0, batchId = 0;
    if (!a.Batch.empty() && !ParseWhole(a.Batch, 1, &batchId))
        return Complain(kUsage, "--batch '" + a.Batch + "' is not a batch number");
    if (!a.Unexported && a.Batch.empty()) {
        if (a.From.empty() || a.To.empty()) return Complain(kUsage, "--from and --to go together");
        if (!StartOfDay(a.From, 0, &from, &why) || !StartOfDay(a.To, 1, &to, &why)) return Complain(kUsage, why);
        if (to <= from) return Complain(kUsage, "--to " + a.To + " is before --from " + a.From);
    }
    if (!output.empty() && !IsReplaceableFile(output, &why)) return Complain(kFailed, why + "; nothing exported");
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    std::string error, csv;

    if (a.Unexported) {
        // The charges are taken into the batch, written and synced, and
        // only then is the batch committed: a failure anywhere leaves them
        // for the next export.
        Store::ExportBatch batch;
        const bool done = store->ExportUnexported(
            NowInstant(), output.empty() ? "-" : output,
            [&](const Store::ExportBatch& b, std::string* failure) {
                return ChargesCsv(b.Charges, &csv, nullptr, failure) && WriteExport(csv, output, failure);
            },
            &batch, &error);
        if (!done) return Complain(kFailed, error + "; nothing exported");
        if (!output.empty()) {
            if (batch.Id == 0)
                std::printf("no charge to export; %s holds the header alone\n", output.c_str());
            else
                std::printf("exported %zu charges as batch %lld to %s\n", batch.Charges.size(),
                            static_cast<long long>(batch.Id), output.c_str());
        }
        return 0;
    }
    if (!a.Batch.empty()) {
        Store::ExportBatch batch;
        if (!store->ChargesOfBatch(batchId, &batch, &error)) return Complain(kFailed, error);
        if (!ChargesCsv(batch.Charges, &csv, nullptr, &why)) return Complain(kFailed, why + "; nothing exported");
        if (!WriteExport(csv, output, &why)) return Complain(kFailed, why + "; nothing exported");
        return 0;
    }

    std::vector<Row> rows;
    if (!store->ChargesBetween(from, to, &rows, &error)) return Complain(kFailed, error);
    std::vector<int64_t> ids;
    if (!ChargesCsv(rows, &csv, &ids, &why)) return Complain(kFailed, why + "; nothing exported");
    if (!WriteExport(csv, output, &why)) return Complain(kFailed, why + "; nothing exported");
    if (!store->MarkExported(ids, NowInstant(), &error))
        return Complain(kFailed, "exported, but cannot mark the charges exported: " + error);
    return 0;
}

// ---- prune ----

int PruneCommand(const std::string& db, const std::string& beforeText, bool charges) {
    int64_t before = 0;
    std::string why;
    if (!StartOfDay(beforeText, 0, &before, &why)) return Complain(kUsage, why);
    // A day after today would remove today's records, the run's current
    // ones among them.
    const std::string today = IsoLocal(NowInstant()).substr(0, 10);
    int64_t todayStart = 0;
    if (StartOfDay(today, 0, &todayStart, &why) && before > todayStart)
        return Complain(kUsage,
                        "--before " + beforeText + " is after today (" + today + "); give today or an earlier day");
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    Store::PruneCounts counts;
    std::string error;
    if (!store->Prune(before, charges, &counts, &error)) return Complain(kFailed, error);
    std::printf(
        "pruned %lld messages, %lld link events, %lld room status, %lld wake-up events, %lld finished jobs " "(%lld attempts), %lld charges\n",
        static_cast<long long>(counts.Messages), static_cast<long long>(counts.LinkEvents),
        static_cast<long long>(counts.RoomStatus), static_cast<long long>(counts.WakeUpEvents),
        static_cast<long long>(counts.Jobs), static_cast<long long>(counts.JobAttempts),
        static_cast<long long>(counts.Charges));
    return 0;
}

// ---- run ----

struct RunArguments {
    std::string Connect, Listen, Serial, Allow, Parity = "none", TraceNumber = "1", Show;
    int Baud = 9600, DataBits = 8, StopBits = 1;
};

int CheckRun(const RunArguments& args, RunOptions* options) {
    const int links = !args.Connect.empty() + !args.Listen.empty() + !args.Serial.empty();
    if (links != 1) return Complain(kUsage, "run needs exactly one of --connect, --listen and --serial");
    LinkOptions& link = options->Link;
    if (!args.Connect.empty()) {
        link.Kind = LinkOptions::Mode::Connect;
        if (!ParseHostPort(args.Connect, &link.Host, &link.Port) || link.Port == 0)
            return Complain(kUsage, "--connect '" + args.Connect + "' is not HOST:PORT");
    } else if (!args.Listen.empty()) {
        link.Kind = LinkOptions::Mode::Listen;
        if (!ParseHostPort(args.Listen, &link.Host, &link.Port))
            return Complain(kUsage, "--listen '" + args.Listen + "' is not ADDRESS:PORT");
        for (const std::string& a : SplitList(args.Allow, ',')) {
            unsigned char bytes[16];
            if (inet_pton(AF_INET, a.c_str(), bytes) != 1 && inet_pton(AF_INET6, a.c_str(), bytes) != 1)
                return Complain(kUsage, "--allow '" + a + "' is not a numeric address");
            link.Allow.push_back(a);
        }
    } else {
        link.Kind = LinkOptions::Mode::Serial;
        link.Device = args.Serial;
        if (!BaudSupported(args.Baud))
            return Complain(kUsage, "--baud " + std::to_string(args.Baud) + " is not a serial speed");
        link.Baud = args.Baud;
        link.Parity = args.Parity[0];
        link.DataBits = args.DataBits;
        link.StopBits = args.StopBits;
    }
    if (!ParseInt32(args.TraceNumber, &options->TraceNumber))
        return Complain(kUsage, "--trace-number '" + args.TraceNumber + "' is not a signed 32-bit number");
    std::string why;
    if (!IsValidTraceName(options->TraceName, options->TraceNumber, &why))
        return Complain(kUsage, "--trace-name '" + options->TraceName + "': " + why);
    options->Show = args.Show == "staff"  ? ShowMode::Staff
                    : args.Show == "none" ? ShowMode::None
                    : args.Show == "all"  ? ShowMode::All
                                          : DefaultShowMode();
    return 0;
}

int Main(int argc, char** argv) {
    CLI::App app{"pbxhost: a hotel host for the pbxlink PBX driver.\n"
                 "Runs the driver against a PBX link, keeps its job queue and stores what the PBX reports in an "
                 "SQLite database (see docs/pbxhost-database.md)."};
    app.require_subcommand(1);
    app.fallthrough();
    app.set_help_all_flag("--help-all", "Print the help of every command and exit");
    // One help text wherever pbxhost runs from: the man page is made from
    // the build tree's --help, and describes the installed program.
    std::string db = DefaultDatabasePath();
    app.add_option("--db", db,
                   std::string("The database file, created by run and job when missing (default: ") +
                       kInstalledDatabase +
                       ", the service's; pbxhost.db in the current directory when run from " "the build tree)")
        ->check(NonEmptyPath());
    app.footer(kTraceNote);

    // run
    RunOptions options;
    RunArguments args;
    CLI::App* run = app.add_subcommand("run", "Run the driver on a link until SIGINT or SIGTERM");
    run->footer(std::string(kTraceNote) + "\nExactly one of --connect, --listen and --serial names the link.");
    auto* connect = run->add_option("--connect", args.Connect, "Connect to the PBX at HOST:PORT");
    auto* listen =
        run->add_option("--listen", args.Listen, "Let the PBX connect to ADDRESS:PORT (port 0: any free one)");
    run->add_option("--allow", args.Allow,
                    "With --listen: the peer addresses taken, ADDR[,ADDR...] (default: loopback only)")
        ->check(AddressList())
        ->needs(listen);
    auto* serial = run->add_option("--serial", args.Serial, "Use the serial line DEVICE");
    run->add_option("--baud", args.Baud, "With --serial: the speed")->capture_default_str()->needs(serial);
    run->add_option("--parity", args.Parity, "With --serial: none, even or odd")
        ->capture_default_str()
        ->check(CLI::IsMember({"none", "even", "odd"}))
        ->needs(serial);
    run->add_option("--data-bits", args.DataBits, "With --serial: 5 to 8")
        ->capture_default_str()
        ->check(CLI::Range(5, 8))
        ->needs(serial);
    run->add_option("--stop-bits", args.StopBits, "With --serial: 1 or 2")
        ->capture_default_str()
        ->check(CLI::IsMember({1, 2}))
        ->needs(serial);
    connect->excludes(listen)->excludes(serial);
    listen->excludes(serial);
    run->add_option(
        "--driver", options.Driver,
        "The driver library (default: the build tree's libpbxlink.so when run from there, else " "libpbxlink.so.0 by the loader's search)");
    run->add_option("--trace-name", options.TraceName, "The trace file's NAME")->capture_default_str();
    run->add_option("--trace-number", args.TraceNumber, "The trace file's NUMBER, a signed 32-bit number")
        ->capture_default_str();
    run->add_option("--retries", options.Retries, "How often an unconfirmed job is sent again")
        ->capture_default_str()
        ->check(CLI::Range(0, 100));
    run->add_option("--trace-dir", options.TraceDir,
                    "The directory of the driver's trace files (default: PBXLINK_TRACE_DIR when set and not empty, "
                    "else /var/log/pbxlink for an installed pbxhost, the executable's directory when run from the "
                    "build tree); it must exist and be writable")
        ->type_name("DIR")
        ->check(NonEmptyPath());
    run->add_option("--show", args.Show,
                    "What goes to standard output: all (every staff message, the PBX's packets the driver echoes "
                    "among them), staff (the same without the echoed packets) or none (only pbxhost's start, stop and "
                    "error lines); the database keeps every staff message whatever is shown (default: staff for an "
                    "installed pbxhost, all when run from the build tree)")
        ->type_name("all|staff|none")
        ->check(CLI::IsMember({"all", "staff", "none"}));
    run->add_option("--wakeup-expiry", options.WakeUpExpiryMinutes,
                    "A wake-up job whose time is more than MINUTES past when it would be sent (it waited in the "
                    "queue while the link was down) is refused with the detail 'expired' instead of ringing late; "
                    "0 to 10080")
        ->type_name("MINUTES")
        ->capture_default_str()
        ->transform(CLI::Validator(
            [](std::string& text) -> std::string {
                int64_t minutes = 0;
                if (ParseWhole(text, 0, &minutes) && minutes <= 10080) {
                    text = std::to_string(minutes);
                    return std::string();
                }
                return "'" + text + "' is not a whole number of minutes from 0 to 10080 (a week)";
            },
            "", "Minutes"));

    // job
    CLI::App* job =
        app.add_subcommand("job", "Queue a job for the PBX (prints the new job's id), or cancel or retry a queued one");
    job->require_subcommand(1);
    std::string room, date, time;
    JobKind chosen = JobKind::CheckIn;
    for (JobKind kind : {JobKind::CheckIn, JobKind::CheckOut, JobKind::Enable, JobKind::Disable, JobKind::WakeUp,
                         JobKind::CancelWakeUp}) {
        static const char* const kHelp[] = {"Check a room's telephone in", "Check a room's telephone out",
                                            "Allow a room's outside line", "Bar a room's outside line",
                                            "Set a room's wake-up call",   "Cancel a room's wake-up call"};
        CLI::App* sub = job->add_subcommand(KindName(kind), kHelp[static_cast<int>(kind)]);
        sub->add_option("ROOM", room, "The room's extension: 1 to 63 printable ASCII characters without \" < &")
            ->required();
        if (IsWakeUpKind(kind)) {
            sub->add_option("DATE", date, "The wake-up day, YYYY-MM-DD")->required();
            sub->add_option("TIME", time, "The wake-up time, HH:MM")->required();
        }
        sub->callback([&chosen, kind] { chosen = kind; });
    }
    int64_t changedJob = 0;
    CLI::App* cancelJob = job->add_subcommand(
        "cancel",
        "Cancel a pending job so that it is never sent (again); refused for a job that is out with the PBX now " "or no longer pending");
    cancelJob->add_option("ID", changedJob, "The job's id")->transform(WholeNumber(1))->required();
    CLI::App* retryJob = job->add_subcommand(
        "retry",
        "Queue a refused or unconfirmed job again for one more attempt (its earlier attempts stay); refused " "for any other state and for a wake-up whose time is past");
    retryJob->add_option("ID", changedJob, "The job's id")->transform(WholeNumber(1))->required();

    // show
    CLI::App* show = app.add_subcommand("show", "Show what is stored");
    show->require_subcommand(1);
    bool json = false;
    std::string since;
    int64_t jobId = 0;
    ShowFilter filter;
    std::string shown;
    CLI::App* showJob = show->add_subcommand("job", "One job, its outcome and its attempts");
    showJob->add_option("ID", jobId, "The job's id")->transform(WholeNumber(1))->required();
    showJob->add_flag("--json", json, "As JSON");
    static const char* const kShows[][2] = {{"charges", "Call charges"},
                                            {"status", "Room status reports"},
                                            {"wakeups", "Wake-up events"},
                                            {"jobs", "Jobs and their states"},
                                            {"messages", "Staff messages"},
                                            {"link", "Link and alarm events"},
                                            {"quarantine", "Records refused for their content, kept whole"}};
    for (const auto& s : kShows) {
        CLI::App* sub = show->add_subcommand(s[0], s[1]);
        sub->add_flag("--json", json, "As a JSON array of objects");
        sub->add_option("--since", since, "Only from this local date or date-time on (YYYY-MM-DD[ HH:MM[:SS]])");
        sub->add_option("--limit", filter.Limit, "Only the newest N rows, still oldest first (as tail shows them)")
            ->type_name("N")
            ->transform(WholeNumber(1));
        const std::string name = s[0];
        if (ShowHasRoom(name))
            sub->add_option("--room", filter.Room, "Only this room's rows")
                ->type_name("ROOM")
                ->check(CLI::Validator(
                    [](std::string& text) { return text.empty() ? "an empty room names no room" : std::string(); }, "",
                    "Room"));
        if (ShowHasState(name))
            sub->add_option("--state", filter.State, "Only the jobs in this state")
                ->type_name("pending|confirmed|refused|unconfirmed|cancelled")
                ->check(CLI::Validator(
                    [](std::string& text) {
                        const std::string no =
                            "' is no job state: pending, confirmed, refused, unconfirmed or cancelled";
                        return IsJobState(text) ? std::string() : "'" + text + no;
                    },
                    "", "JobState"));
        sub->callback([&shown, name] { shown = name; });
    }

    // export
    CLI::App* exportCmd = app.add_subcommand("export", "Export records for billing");
    exportCmd->require_subcommand(1);
    ExportArguments exported;
    CLI::App* exportCharges = exportCmd->add_subcommand(
        "charges",
        "Call charges as CSV (RFC 4180, UTF-8, a header row, '.' as the decimal mark), the charge's id in the "
        "first column. A billing job uses --unexported: every charge no export has taken yet, whatever its date, "
        "as a new numbered batch that is recorded only once the file is written and synced, so no charge is "
        "missed and a rerun after a failure repeats charges, never skips one (the id tells them apart). --batch N "
        "writes batch N again. --from/--to writes the charges that started in a range of days, for a report: "
        "calls keep arriving after midnight, and a range written twice repeats its charges");
    exportCharges->add_flag("--unexported", exported.Unexported,
                            "Every charge not yet in a batch, as a new batch (the form for billing)");
    exportCharges->add_option("--batch", exported.Batch, "Write batch N again (its charges, by id)")
        ->type_name("N")
        ->check(WholeNumber(1));
    exportCharges->add_option("--from", exported.From, "The first day of the range, YYYY-MM-DD");
    exportCharges->add_option("--to", exported.To, "The last day of the range, YYYY-MM-DD");
    exportCharges
        ->add_option("--output", exported.Output,
                     "Write to this file instead of standard output (a new file, or a regular file it replaces)")
        ->check(NonEmptyPath());

    // health
    CLI::App* health = app.add_subcommand(
        "health",
        "Check the run as a monitoring plugin (Nagios, Icinga): one line naming every condition that holds, and " "the exit 0 OK; 1 WARNING (the link's alarm raised, a job pending longer than --max-pending, nothing " "from the PBX for --max-silence, less free on the database's or the trace directory's file system than " "the smaller of 50 MB and 5%, records in quarantine); 2 CRITICAL (no run holds the database, the run's " "heartbeat older than 90 s, the link down); 3 UNKNOWN (the database cannot be read: permission, " "missing, not ours, another schema)");
    HealthOptions healthOptions;
    std::string maxPending = "5m", maxSilence = "10m";
    health
        ->add_option("--max-pending", maxPending,
                     "Warn when the oldest pending job is older: seconds, or with s, m or h")
        ->type_name("DURATION")
        ->capture_default_str();
    health
        ->add_option("--max-silence", maxSilence,
                     "Warn when nothing came from the PBX for this long: seconds, or with s, m or h")
        ->type_name("DURATION")
        ->capture_default_str();

    // backup
    std::string backupFile;
    CLI::App* backup = app.add_subcommand(
        "backup",
        "Copy the database into FILE, whole and consistent while run runs (SQLite's online backup; a plain copy " "of the file misses what is still in its -wal file); written beside FILE and renamed over it");
    backup->add_option("FILE", backupFile, "The backup: a new file, or a regular file it replaces")
        ->required()
        ->check(NonEmptyPath());

    // prune
    CLI::App* prune = app.add_subcommand(
        "prune",
        "Remove staff messages, link events, room status, wake-up events and finished jobs (with their attempts) " "older than a day; never a pending job");
    std::string before;
    bool pruneCharges = false;
    prune->add_option("--before", before, "Remove what is older than this local day, YYYY-MM-DD; today at the latest")
        ->required();
    prune->add_flag(
        "--charges", pruneCharges,
        "Also remove the call charges that started before the day and that export charges --unexported " "has taken into a batch; never one it has not");

    // prune-traces
    PruneTracesArguments traces;
    CLI::App* pruneTraces = app.add_subcommand(
        "prune-traces",
        "Remove the oldest trace files (YYYYMMDD-NAME-NUMBER.trace) beyond --keep-days and --keep-bytes; never " "today's, and nothing else in the directory. Prints what it removed");
    pruneTraces
        ->add_option(
            "--dir", traces.Directory,
            "The trace directory (default: run's without --trace-dir: PBXLINK_TRACE_DIR when set and not empty, else "
            "/var/log/pbxlink for an installed pbxhost, the directory that holds the pbxhost executable when run from "
            "the build tree)")
        ->type_name("DIR");
    pruneTraces
        ->add_option("--keep-days", traces.KeepDays,
                     "Remove the files of days more than N days before today (0: all but today's)")
        ->type_name("N")
        ->each([&traces](const std::string&) { traces.HasKeepDays = true; });
    pruneTraces
        ->add_option(
            "--keep-bytes", traces.KeepBytes,
            "Keep at most SIZE bytes, counted from the newest file (today's always stays); SIZE is a byte " "count, or one with K, M or G (1024, 1024^2, 1024^3)")
        ->type_name("SIZE")
        ->each([&traces](const std::string&) { traces.HasKeepBytes = true; });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        return Complain(kUsage, std::string(e.what()) + " (see --help)");
    }

    // The one command that leaves the database alone.
    if (pruneTraces->parsed()) return PruneTracesCommand(traces);
    // Health tells its own faults, UNKNOWN, with its own words.
    if (health->parsed()) {
        if (!ParseDuration(maxPending, &healthOptions.MaxPendingSeconds))
            return Complain(kUsage,
                            "--max-pending '" + maxPending + "' is not a duration (seconds, or with s, m or h)");
        if (!ParseDuration(maxSilence, &healthOptions.MaxSilenceSeconds))
            return Complain(kUsage,
                            "--max-silence '" + maxSilence + "' is not a duration (seconds, or with s, m or h)");
        healthOptions.Database = db;
        return HealthCommand(healthOptions);
    }
    // Before any other command opens the database.
    std::string why;
    if (!IsDatabaseFile(db, &why)) return Complain(kFailed, why);

    if (run->parsed()) {
        const int bad = CheckRun(args, &options);
        if (bad != 0) return bad;
        options.Database = db;
        return RunHost(options);
    }
    if (cancelJob->parsed()) return CancelCommand(db, changedJob);
    if (retryJob->parsed()) return RetryCommand(db, changedJob);
    if (job->parsed()) return EnqueueCommand(db, chosen, room, date, time);
    if (showJob->parsed()) return ShowJobCommand(db, jobId, json);
    if (show->parsed()) return ShowCommand(db, shown, since, filter, json);
    if (exportCharges->parsed()) return ExportCommand(db, exported);
    if (prune->parsed()) return PruneCommand(db, before, pruneCharges);
    if (backup->parsed()) return BackupCommand(db, backupFile);
    return Complain(kUsage, "no command (see --help)");
}

}  // namespace
}  // namespace pbxhost

int main(int argc, char** argv) { return pbxhost::Main(argc, argv); }
