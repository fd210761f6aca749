// command_show.cpp: `show`: what is stored, as an aligned table or as JSON.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "texts.h"

namespace pbxhost {

namespace {

// Texts in the database are UTF-8 when pbxhost wrote them; another program
// may have written other bytes, which JSON shows as U+FFFD.
std::string JsonText(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A value that is no integer, double or text becomes JSON null, where TextOf shows "-" in a table.
nlohmann::ordered_json JsonOf(const Value& v) {
    if (auto* n = std::get_if<int64_t>(&v)) return *n;
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* t = std::get_if<std::string>(&v)) return *t;
    return nullptr;
}

// The ordered type keeps the columns in the row's order. Should two fields share a name, the later
// value replaces the earlier one.
nlohmann::ordered_json JsonOf(const Row& row) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const Field& f : row) object[f.Name] = JsonOf(f.Data);
    return object;
}

// Doubles go through AmountText and texts through TerminalLine here, while JsonOf passes both on
// unchanged.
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
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is the two
        // bytes C3 A9 and counts as 1. Padding by bytes would shift the columns after it.
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    std::vector<size_t> widths;
    // The first row alone sets the number of columns and the headings; cells of a later row beyond
    // that number are dropped.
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
            // The subtraction cannot wrap, since each width is the maximum over its column. In a
            // column 6 wide, a cell of 4 gets 6 - 4 + 2 = 4 blanks; the last cell gets none, so
            // lines have no padding at their end.
            if (i + 1 < line.size()) out += std::string(widths[i] - width(line[i]) + 2, ' ');
        }
        std::printf("%s\n", out.c_str());
    };
    std::vector<std::string> header;
    for (const Field& f : rows[0]) header.push_back(f.Name);
    print(header);
    for (const auto& line : cells) print(line);
}

}  // namespace

int ShowCommand(const std::string& db, const ShowArguments& arguments) {
    const std::string& what = arguments.What;
    const std::string& since = arguments.Since;
    ShowFilter filter = arguments.Filter;
    const bool json = arguments.Json;
    // The text is checked before the database is opened. An empty one leaves the filter's own
    // Since as the caller set it.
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
    // With no rows JSON still prints a valid empty array, so a reading program needs no special
    // case, while the plain form says "no" and the kind asked for.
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
        // The attempts become one more key after the job's own columns, present as an empty array
        // even when there were none.
        nlohmann::ordered_json object = JsonOf(job);
        object["attempts"] = nlohmann::ordered_json::array();
        for (const Row& a : attempts) object["attempts"].push_back(JsonOf(a));
        std::printf("%s\n", JsonText(object).c_str());
        return 0;
    }
    // The job is printed one field to a line, with names padded to 12 characters; a longer name
    // pushes its value to the right and is not cut.
    for (const Field& f : job) std::printf("%-12s %s\n", f.Name.c_str(), TextOf(f.Data).c_str());
    if (!attempts.empty()) {
        std::printf("\n");
        PrintTable(attempts);
    }
    return 0;
}

}  // namespace pbxhost
