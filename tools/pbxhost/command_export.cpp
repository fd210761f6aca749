// command_export.cpp: `export charges`: call charges as CSV for billing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "backup.h"
#include "commands.h"
#include "local_time.h"
#include "texts.h"

namespace pbxhost {

namespace {

// Words for the "holds ..." part of ChargeLine's errors: an integer 5 gives "the integer 5". Text
// that is not UTF-8 is described, not printed.
std::string DescribeValue(const Value& v) {
    if (auto* n = std::get_if<int64_t>(&v)) return "the integer " + std::to_string(*n);
    if (auto* d = std::get_if<double>(&v)) return "the real " + AmountText(*d);
    if (auto* t = std::get_if<std::string>(&v)) {
        if (!IsValidUtf8(*t)) return "bytes that are not UTF-8";
        // Counted in bytes: a text of 40 is shown whole, one of 41 as its first 40 and "...".
        const std::string shown = t->size() > 40 ? t->substr(0, 40) + "..." : *t;
        return "the text '" + TerminalLine(shown) + "'";
    }
    return "NULL";
}

// One charge row (id, room, number, start, duration_s, amount, read by
// name) as a CSV line, each column read as the type the schema declares;
// false with the reason, naming the row, when another program stored
// something else.
bool ChargeLine(const Row& r, int64_t* id, std::string* line, std::string* why) {
    // The id is read first because the later errors name the row by it.
    const Value* idField = FieldOf(r, "id");
    const int64_t* rowId = idField ? std::get_if<int64_t>(idField) : nullptr;
    if (rowId == nullptr) {
        *why = "a charge row without an integer id";
        return false;
    }
    *id = *rowId;
    // Stands in for a column the row lacks, so it fails its type check as NULL and DescribeValue
    // has a value to read. Static, because `field` returns its address.
    static const Value kMissing = nullptr;
    auto field = [&r](const char* column) {
        const Value* v = FieldOf(r, column);
        return v ? v : &kMissing;
    };
    // Fills *why and returns false, so a check can end with `return bad(...)`: "charge 7:
    // duration_s holds NULL, not an integer".
    auto bad = [&](const char* column, const std::string& wanted) {
        *why = "charge " + std::to_string(*rowId) + ": " + column + " holds " + DescribeValue(*field(column)) +
               ", not " + wanted;
        return false;
    };
    std::string texts[3];
    const char* const kTexts[] = {"room", "number", "start"};
    for (size_t c = 0; c < 3; ++c) {
        const std::string* t = std::get_if<std::string>(field(kTexts[c]));
        if (t == nullptr || !IsValidUtf8(*t)) return bad(kTexts[c], "UTF-8 text");
        texts[c] = *t;
    }
    const int64_t* duration = std::get_if<int64_t>(field("duration_s"));
    if (duration == nullptr) return bad("duration_s", "an integer");
    // The one column accepted as two types: an integer 3 is taken as 3.0.
    double amount = 0;
    if (auto* d = std::get_if<double>(field("amount")))
        amount = *d;
    else if (auto* n = std::get_if<int64_t>(field("amount")))
        amount = static_cast<double>(*n);
    else
        return bad("amount", "a number");
    // An infinity is a double and passes the type check above, but it is no amount to bill.
    if (!std::isfinite(amount)) return bad("amount", "a finite number");
    *line = std::to_string(*rowId) + "," + CsvField(texts[0]) + "," + CsvField(texts[1]) + "," + CsvField(texts[2]) +
            "," + std::to_string(*duration) + "," + AmountText(amount) + "\r\n";
    return true;
}

// The names must stay in the order in which ChargeLine joins its fields.
constexpr const char kCsvHeader[] = "id,room,number,start,duration_seconds,amount\r\n";

// The CSV of charge rows; false, naming the bad row, when one breaks its
// column's type.
bool ChargesCsv(const std::vector<Row>& rows, std::string* csv, std::vector<int64_t>* ids, std::string* why) {
    *csv = kCsvHeader;
    // Stops at the first bad row, leaving *csv incomplete, so a caller must not write it after
    // false. With no rows the header alone is a valid result. `ids` may be null.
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
    // fwrite may only fill the buffer, so the flush is what shows whether standard output took the
    // bytes.
    if (output.empty()) {
        if (std::fwrite(csv.data(), 1, csv.size(), stdout) == csv.size() && std::fflush(stdout) == 0) return true;
        *why = "cannot write the export";
        return false;
    }
    // In the same directory as `output`, so the rename stays on one file system; the process id
    // keeps two exports running at once apart.
    const std::string temporary = output + ".part-" + std::to_string(getpid());
    // Later steps run or record only while this is 0, so cleanup cannot hide the first cause.
    int failure = 0;  // the first errno
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) failure = errno;
    // write may take fewer bytes than asked: if it takes 4096 of 10000, the next call asks for the
    // other 5904. A result of 0 sets no errno, so EIO stands in and the loop ends.
    for (size_t at = 0; failure == 0 && at < csv.size();) {
        const ssize_t n = ::write(fd, csv.data() + at, csv.size() - at);
        if (n > 0)
            at += static_cast<size_t>(n);
        else
            failure = n < 0 ? errno : EIO;
    }
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // Closed after a failed write too; close can itself report a write error that came late.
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
    // Reached by a refused target and by a failed rename alike; either way the old `output` is
    // untouched.
    if (!renamed) {
        ::unlink(temporary.c_str());
        return false;
    }
    const size_t slash = output.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // `output` already holds the new file here; false still keeps the caller from recording the
    // export.
    if (dir < 0 || ::fsync(dir) != 0) {
        *why = "cannot sync the directory of " + output + ": " + std::strerror(errno);
        if (dir >= 0) ::close(dir);
        return false;
    }
    ::close(dir);
    return true;
}

}  // namespace

int ExportCommand(const std::string& db, const ExportArguments& a) {
    // --from and --to count as one form, so --from alone passes here and is refused below, while
    // --batch 3 with --from counts 2 and is refused at once.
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
        // The 1 moves the end to the start of the day after --to, so the same day given twice
        // covers that whole day.
        if (!StartOfDay(a.From, 0, &from, &why) || !StartOfDay(a.To, 1, &to, &why)) return Complain(kUsage, why);
        if (to <= from) return Complain(kUsage, "--to " + a.To + " is before --from " + a.From);
    }
    // Checked before the store is opened, so a bad target fails before any charge is read;
    // WriteExport checks again just before its rename.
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
                // The CSV is complete before any of it is written, so one bad row fails the export
                // with no output.
                return ChargesCsv(b.Charges, &csv, nullptr, failure) && WriteExport(csv, output, failure);
            },
            &batch, &error);
        if (!done) return Complain(kFailed, error + "; nothing exported");
        // Printed only when the CSV went to a file: on standard output these lines would end up in
        // the CSV. An Id of 0 means there was no charge to take.
        if (!output.empty()) {
            if (batch.Id == 0)
                std::printf("no charge to export; %s holds the header alone\n", output.c_str());
            else
                std::printf("exported %zu charges as batch %lld to %s\n", batch.Charges.size(),
                            static_cast<long long>(batch.Id), output.c_str());
        }
        return 0;
    }
    // Writes an earlier batch out again; nothing is marked here.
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
    // Marked only after the write succeeded, so a failed write leaves the charges as they were. If
    // the marking fails, the CSV is already out, and the error says so.
    if (!store->MarkExported(ids, NowInstant(), &error))
        return Complain(kFailed, "exported, but cannot mark the charges exported: " + error);
    return 0;
}

}  // namespace pbxhost
