// command_token.cpp: `token add`, `token list`, `token revoke`: the API's
// bearer tokens.
//
// What it guarantees: a new token is printed once, alone on standard
// output, and only its SHA-256 is stored; no other output of these commands
// ever holds a token or its hash (list shows a token's name, scope and
// times, picked by name from the stored row, nothing else). A name is 1 to
// 64 of the letters, digits and ". _ -", so it is safe in any log line.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "local_time.h"
#include "tokens.h"

namespace pbxhost {

namespace {

// Adds, lists and revokes the tokens kept in the store, each command opening the database for
// itself. Adding checks the name and scope first, then may create or migrate the database, looks
// for a name already in use, makes the token and prints it only once its hash is stored. Listing
// and revoking need a database that exists. Notes for the user go to standard error, so standard
// output carries only the token or the list.
constexpr size_t kMaxTokenName = 64;

// Explicit ASCII ranges make the answer independent of the locale, and every byte of a UTF-8
// letter such as "é" is refused. The limit therefore counts bytes and characters alike.
bool IsTokenName(const std::string& name) {
    if (name.empty() || name.size() > kMaxTokenName) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string NameRule(const std::string& name) {
    return "'" + name + "' is no token name: 1 to 64 letters, digits, '.', '_' or '-'";
}

// The row's text, or "-" (never used) when it holds none.
std::string TextOrDash(const Row& row, std::string_view name) {
    const Value* v = FieldOf(row, name);
    if (v == nullptr) return "-";
    if (const auto* t = std::get_if<std::string>(v)) return *t;
    return "-";
}

// The JSON counterpart of TextOrDash: a missing or non-text field becomes null, so a program need
// not know that "-" stands for nothing.
nlohmann::json TextOrNullJson(const Row& row, std::string_view name) {
    const Value* v = FieldOf(row, name);
    if (v != nullptr)
        if (const auto* t = std::get_if<std::string>(v)) return *t;
    return nullptr;
}

// A list that cannot be read counts as not taken. The caller then goes on to AddToken, whose own
// result decides, so this is an early check for a clear message and no reservation of the name.
bool NameTaken(Store& store, const std::string& name) {
    std::vector<Row> rows;
    std::string error;
    if (!store.ListTokens(&rows, &error)) return false;
    for (const Row& row : rows)
        if (TextOf(row, "name") == name) return true;
    return false;
}

}  // namespace

int TokenAddCommand(const std::string& db, const std::string& name, const std::string& scope) {
    if (!IsTokenName(name)) return Complain(kUsage, NameRule(name));
    if (scope != "read" && scope != "write")
        return Complain(kUsage, "--scope '" + scope + "' is no scope: read or write");
    std::string error;
    if (!DatabaseDirectoryReady(db, &error)) return Complain(kFailed, error);
    // Unlike list and revoke, adding may create the database, so a token can be made before
    // anything else has set one up.
    std::unique_ptr<Store> store = Store::Open(db, OpenMode::CreateOrMigrate, &error);
    if (!store) return Complain(kFailed, error);
    if (NameTaken(*store, name))
        return Complain(kFailed, "a token named '" + name + "' exists already (token revoke it first)");
    const std::string token = NewToken();
    // An empty text is how a failed random source shows. Going on would store the hash of an empty
    // token.
    if (token.empty()) return Complain(kFailed, "cannot make a token: the system's random source failed");
    // Storing comes before printing, so a token that failed to be stored is never handed out.
    if (!store->AddToken(name, scope, TokenHash(token), NowInstant(), &error)) {
        // Another `token add` may have taken the name since we looked.
        if (NameTaken(*store, name))
            return Complain(kFailed, "a token named '" + name + "' exists already (token revoke it first)");
        return Complain(kFailed, "cannot store the token: " + error);
    }
    std::printf("%s\n", token.c_str());
    // Standard output may be buffered when it is a pipe or file; flushing here puts the token out
    // before the note on standard error.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "pbxhost: the %s token '%s' is shown only this once; only its hash is stored. Send it as "
                 "'Authorization: Bearer TOKEN'.\n",
                 scope.c_str(), name.c_str());
    return 0;
}

int TokenListCommand(const std::string& db, bool json) {
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    std::vector<Row> rows;
    std::string error;
    if (!store->ListTokens(&rows, &error)) return Complain(kFailed, "cannot list the tokens: " + error);
    // This plain json type sorts its keys, so each object comes out as created_at, last_used_at,
    // name, scope, whatever the order written here.
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const Row& row : rows)
            list.push_back({{"name", TextOf(row, "name")},
                            {"scope", TextOf(row, "scope")},
                            {"created_at", TextOrNullJson(row, "created_at")},
                            {"last_used_at", TextOrNullJson(row, "last_used_at")}});
        std::printf("%s\n", list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }
    // An empty list prints nothing at all, not even the headings; with JSON it is an empty array.
    if (rows.empty()) return 0;
    // The headings are the first line of the table, so they take part in the widths and are padded
    // by the same loop as the rows.
    std::vector<std::vector<std::string>> lines = {{"name", "scope", "created_at", "last_used_at"}};
    for (const Row& row : rows)
        lines.push_back({TextOf(row, "name"), TextOf(row, "scope"), TextOrDash(row, "created_at"),
                         TextOrDash(row, "last_used_at")});
    // Widths here are byte counts, which equal characters for names that pass IsTokenName. The
    // inner loop relies on each line having exactly these four cells.
    std::vector<size_t> widths(4, 0);
    for (const auto& line : lines)
        for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    for (const auto& line : lines) {
        std::string out;
        for (size_t i = 0; i < line.size(); ++i) {
            out += line[i];
            if (i + 1 < line.size()) out += std::string(widths[i] - line[i].size() + 2, ' ');
        }
        std::printf("%s\n", out.c_str());
    }
    return 0;
}

int TokenRevokeCommand(const std::string& db, const std::string& name) {
    if (!IsTokenName(name)) return Complain(kUsage, NameRule(name));
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    // A name that does not exist is told apart from a database failure: the call succeeds and
    // leaves this false. Both end with kFailed, but with different messages.
    bool found = false;
    std::string error;
    if (!store->RevokeToken(name, &found, &error)) return Complain(kFailed, "cannot revoke the token: " + error);
    if (!found) return Complain(kFailed, "no token is named '" + name + "' (see token list)");
    std::fprintf(stderr, "pbxhost: the token '%s' is revoked\n", name.c_str());
    return 0;
}

}  // namespace pbxhost
