// `token add`, `token list` and `token revoke` on a database in a temporary
// directory, run as the real executable: the printed token is 256 random
// bits as "pbx_" and base64url, is printed once and alone, and the store
// finds it by its hash; no output ever holds a token or its hash; a name
// is taken once; revoke removes one and fails for an unknown name; bad
// input is refused before anything is stored.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "store.h"
#include "tokens.h"

namespace pbxhost {
namespace {

using test::Result;
using test::RunProgram;

// Each test gets a new temporary directory, so it starts with no database. Commands run as child
// processes through Pbxhost, while Find and TokenCount open the same file in this process through
// Store. A check therefore reads what a command left on disk, not what it reported. Those two open
// the store anew for each call and close it on return.
class TokenCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pbxhost-token-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Only the path is set here. The file appears with the first successful add, and two tests
        // rely on it being absent until then.
        db_ = dir_ + "/host.db";
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload reports a failed removal here instead of throwing out of
        // TearDown.
        std::filesystem::remove_all(dir_, ignored);
    }

    Result Pbxhost(std::vector<std::string> args) {
        // The program and its --db option go in front, so a test passes the subcommand and its
        // arguments alone and stays on its own database.
        args.insert(args.begin(), {PBXHOST_EXECUTABLE, "--db", db_});
        return RunProgram(args, dir_);
    }

    // `token add NAME --scope SCOPE`, which must succeed; the token printed.
    std::string Add(const std::string& name, const std::string& scope) {
        const Result r = Pbxhost({"token", "add", name, "--scope", scope});
        // ASSERT macros need a void function, so a failed add is recorded here and the test goes
        // on with whatever was printed.
        EXPECT_EQ(r.Status, 0) << r.Err;
        // The blank stands in for the last character of empty output, where back() may not be
        // called, and makes the comparison fail.
        EXPECT_EQ(r.Out.size() > 0 ? r.Out.back() : ' ', '\n');
        std::string token = r.Out;
        if (!token.empty() && token.back() == '\n') token.pop_back();
        EXPECT_EQ(token.find('\n'), std::string::npos) << "more than one line: " << r.Out;
        EXPECT_EQ(r.Err.find(token), std::string::npos) << "the token is on standard error";
        return token;
    }

    // Returns null after recording the failure when the store does not open.
    std::unique_ptr<Store> Open() {
        std::string error;
        std::unique_ptr<Store> store = Store::Open(db_, OpenMode::ExistingOnly, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // A token that is not stored gives nullopt and no failure, whereas an error text fails the
    // test. This keeps "not found" apart from a lookup that went wrong when a test expects no
    // record.
    std::optional<TokenRecord> Find(const std::string& token) {
        std::unique_ptr<Store> store = Open();
        if (!store) return std::nullopt;
        std::string error;
        std::optional<TokenRecord> record = store->TokenByHash(TokenHash(token), &error);
        EXPECT_TRUE(error.empty()) << error;
        return record;
    }

    // Gives -1 when the store cannot be opened or queried, which no real count can equal.
    int64_t TokenCount() {
        std::unique_ptr<Store> store = Open();
        std::vector<Row> rows;
        std::string error;
        if (!store || !store->Query("SELECT count(*) AS n FROM tokens", {}, &rows, &error)) return -1;
        return IntOf(rows.at(0), "n");
    }

    std::string dir_, db_;
};

// The 32 bytes a base64url text without padding stands for; empty when it
// is not canonical base64url of exactly 32 bytes.
std::vector<unsigned char> Base64UrlBytes(const std::string& text) {
    // A character's position in this string is its six-bit value, so the order matters.
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 43 characters carry 258 bits: 32 bytes and 2 spare bits.
    if (text.size() != 43) return {};
    std::vector<unsigned char> bytes;
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        const size_t v = kAlphabet.find(c);
        if (v == std::string::npos) return {};
        // Bits already written out are never cleared; they move up and off the top, and the mask
        // below hides them. After two characters 12 bits are held: the upper 8 become a byte and 4
        // stay for the next one.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<unsigned char>((bits >> held) & 0xFF));
        }
    }
    // Two bits are held here, so the mask is 3. A last character "A" (0) passes and "B" (1) fails,
    // which leaves one accepted spelling for each 32 bytes.
    if ((bits & ((1u << held) - 1)) != 0) return {};  // the last character's spare bits are zero
    return bytes.size() == 32 ? bytes : std::vector<unsigned char>{};
}

TEST_F(TokenCommandTest, AddPrintsOneTokenOfTwoHundredFiftySixBitsThatItsHashFinds) {
    const Result r = Pbxhost({"token", "add", "pms", "--scope", "write"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // regex_match has to cover the whole output, so any text around the token or a second line
    // fails.
    ASSERT_TRUE(std::regex_match(r.Out, std::regex("pbx_[A-Za-z0-9_-]{43}\n"))) << r.Out;
    const std::string token = r.Out.substr(0, r.Out.size() - 1);
    // The pattern above takes any last character; decoding also demands that its spare bits are
    // zero.
    EXPECT_EQ(Base64UrlBytes(token.substr(4)).size(), 32u) << token;
    // The warning goes to standard error, without the token.
    EXPECT_NE(r.Err.find("only this once"), std::string::npos) << r.Err;
    // Searching without the prefix also catches the random part printed by itself.
    EXPECT_EQ(r.Err.find(token.substr(4)), std::string::npos);

    const std::optional<TokenRecord> record = Find(token);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Name, "pms");
    EXPECT_EQ(record->Scope, "write");
    EXPECT_GT(record->CreatedUnix, 0);
    // Zero means never used; the JSON list shows such a token's time as null.
    EXPECT_EQ(record->LastUsedUnix, 0);
    // Only the hash is stored: no column holds the token.
    std::unique_ptr<Store> store = Open();
    std::vector<Row> rows;
    std::string error;
    // Selecting every column means that one added to the table later is searched too.
    ASSERT_TRUE(store->Query("SELECT * FROM tokens", {}, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    for (const Field& f : rows[0]) {
        // get_if gives null for a field that holds no text, and such fields are skipped.
        if (const auto* text = std::get_if<std::string>(&f.Data)) {
            EXPECT_EQ(text->find(token.substr(4)), std::string::npos) << f.Name;
        }
    }
    EXPECT_EQ(TextOf(rows[0], "hash"), TokenHash(token));
}

TEST_F(TokenCommandTest, EveryAddGivesAnotherTokenEachFoundWithItsOwnScope) {
    std::set<std::string> tokens;
    for (int i = 0; i < 5; ++i) {
        // Scopes alternate, client-0 write and client-1 read, so a lookup that returns a
        // neighbour's row shows up.
        const std::string scope = i % 2 ? "read" : "write";
        const std::string token = Add("client-" + std::to_string(i), scope);
        EXPECT_TRUE(tokens.insert(token).second) << "a token came twice: " << token;
        const std::optional<TokenRecord> record = Find(token);
        ASSERT_TRUE(record) << token;
        EXPECT_EQ(record->Name, "client-" + std::to_string(i));
        EXPECT_EQ(record->Scope, scope);
    }
    // Neither a token's prefix alone nor a near miss finds one.
    EXPECT_FALSE(Find("pbx_"));
    std::string nearMiss = *tokens.begin();
    // The replacement always differs from the old last character, so exactly one character
    // changes.
    nearMiss.back() = nearMiss.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(Find(nearMiss));
}

TEST_F(TokenCommandTest, ListShowsNamesScopesAndTimesButNeverATokenOrItsHash) {
    const std::string write = Add("pms", "write");
    const std::string read = Add("grafana", "read");
    {
        // The block closes this store before the program is run on the same file again.
        std::unique_ptr<Store> store = Open();
        std::string error;
        const std::optional<TokenRecord> record = store->TokenByHash(TokenHash(read), &error);
        ASSERT_TRUE(record) << error;
        // Only grafana's token is marked as used, so the list must show one token with a last use
        // and one without.
        ASSERT_TRUE(store->TouchToken(record->Id, record->CreatedUnix + 120, &error)) << error;
    }
    // The random parts stand here without their prefix as well, so a listing that cuts off "pbx_"
    // is still caught.
    const std::vector<std::string> secrets = {write, read, write.substr(4), read.substr(4), TokenHash(write),
                                              TokenHash(read)};

    const Result table = Pbxhost({"token", "list"});
    ASSERT_EQ(table.Status, 0) << table.Err;
    for (const std::string& secret : secrets) EXPECT_EQ(table.Out.find(secret), std::string::npos) << table.Out;
    EXPECT_TRUE(std::regex_search(table.Out, std::regex("\\bpms +write\\b"))) << table.Out;
    EXPECT_TRUE(std::regex_search(table.Out, std::regex("\\bgrafana +read\\b"))) << table.Out;

    const Result json = Pbxhost({"token", "list", "--json"});
    ASSERT_EQ(json.Status, 0) << json.Err;
    for (const std::string& secret : secrets) EXPECT_EQ(json.Out.find(secret), std::string::npos) << json.Out;
    const nlohmann::json list = nlohmann::json::parse(json.Out);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    std::map<std::string, nlohmann::json> byName;
    for (const nlohmann::json& entry : list) {
        std::set<std::string> keys;
        for (const auto& item : entry.items()) keys.insert(item.key());
        // The key set must match exactly, so an extra field such as an id or a hash fails whatever
        // its value.
        EXPECT_EQ(keys, (std::set<std::string>{"name", "scope", "created_at", "last_used_at"})) << entry.dump();
        // Entries are looked up by name because the test does not fix the order of the list.
        byName[entry.at("name").get<std::string>()] = entry;
    }
    EXPECT_EQ(byName.at("pms").at("scope"), "write");
    EXPECT_TRUE(byName.at("pms").at("last_used_at").is_null());
    EXPECT_EQ(byName.at("grafana").at("scope"), "read");
    // Only the form is checked. The offset must be numeric, such as +02:00; a time ending in "Z"
    // does not match.
    EXPECT_TRUE(std::regex_match(byName.at("grafana").at("last_used_at").get<std::string>(),
                                 std::regex("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}[+-]\\d{2}:\\d{2}")))
        << byName.at("grafana").dump();
    EXPECT_TRUE(std::regex_match(byName.at("pms").at("created_at").get<std::string>(),
                                 std::regex("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}[+-]\\d{2}:\\d{2}")));
}

TEST_F(TokenCommandTest, RevokeRemovesTheTokenAndAnUnknownNameFailsWithOneLine) {
    const std::string gone = Add("old-pms", "write");
    const std::string kept = Add("pms", "write");
    const Result revoked = Pbxhost({"token", "revoke", "old-pms"});
    EXPECT_EQ(revoked.Status, 0) << revoked.Err;
    EXPECT_FALSE(Find(gone));
    EXPECT_TRUE(Find(kept));

    // A name already revoked must fail just like one that never existed.
    for (const std::string& name : {std::string("old-pms"), std::string("never-made")}) {
        const Result again = Pbxhost({"token", "revoke", name});
        EXPECT_EQ(again.Status, 1) << name;
        EXPECT_EQ(std::count(again.Err.begin(), again.Err.end(), '\n'), 1) << again.Err;
        EXPECT_NE(again.Err.find(name), std::string::npos) << again.Err;
        EXPECT_TRUE(again.Out.empty());
    }
    // The failed revokes must leave the other token in place.
    EXPECT_EQ(TokenCount(), 1);
    // The name is free again.
    const std::string renewed = Add("old-pms", "read");
    EXPECT_NE(renewed, gone);
    // The optional must hold a record before the next line dereferences it.
    ASSERT_TRUE(Find(renewed));
    EXPECT_EQ(Find(renewed)->Scope, "read");
}

TEST_F(TokenCommandTest, ANameIsTakenOnceAndTheSecondAddPrintsNoToken) {
    const std::string first = Add("pms", "write");
    const Result second = Pbxhost({"token", "add", "pms", "--scope", "read"});
    EXPECT_EQ(second.Status, 1);
    EXPECT_TRUE(second.Out.empty()) << "a token was printed that was never stored: " << second.Out;
    EXPECT_NE(second.Err.find("pms"), std::string::npos) << second.Err;
    EXPECT_EQ(TokenCount(), 1);
    ASSERT_TRUE(Find(first));
    // The first scope is still there, so the refused add did not overwrite the row.
    EXPECT_EQ(Find(first)->Scope, "write");
}

TEST_F(TokenCommandTest, BadInputIsRefusedWithUsageAndStoresNothing) {
    struct Case {
        std::vector<std::string> Args;
        const char* Why;
    };
    // The name of 65 characters is one over the limit; the 64 accepted at the end of the test fix
    // the boundary from the other side.
    const std::vector<Case> cases = {
        {{"token", "add", "pms"}, "no scope"},
        {{"token", "add", "pms", "--scope", "admin"}, "an unknown scope"},
        {{"token", "add", "pms", "--scope", ""}, "an empty scope"},
        {{"token", "add", "", "--scope", "read"}, "an empty name"},
        {{"token", "add", "two words", "--scope", "read"}, "a space in the name"},
        {{"token", "add", "pms\x1b[2J", "--scope", "read"}, "a control character in the name"},
        {{"token", "add", std::string(65, 'a'), "--scope", "read"}, "a name of 65 characters"},
        {{"token", "add", "--scope", "read"}, "no name"},
        {{"token"}, "no token command"},
        {{"token", "revoke"}, "revoke without a name"},
        {{"token", "list", "--csv"}, "an unknown option"},
    };
    for (const Case& c : cases) {
        const Result r = Pbxhost(c.Args);
        // Status 2 is for a command line that is refused, 1 for a well-formed command that fails,
        // such as revoking an unknown name.
        EXPECT_EQ(r.Status, 2) << c.Why << ": " << r.Err;
        EXPECT_TRUE(r.Out.empty()) << c.Why << ": " << r.Out;
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << c.Why << ": " << r.Err;
    }
    // Nothing was made: not even the database.
    EXPECT_FALSE(std::filesystem::exists(db_));
    // A name of the longest length is taken.
    EXPECT_TRUE(Find(Add(std::string(64, 'a'), "read")));
}

TEST_F(TokenCommandTest, ListAndRevokeNeedAnExistingDatabase) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"token", "list"}, std::vector<std::string>{"token", "revoke", "pms"}}) {
        const Result r = Pbxhost(args);
        EXPECT_EQ(r.Status, 1) << args[1];
        EXPECT_FALSE(r.Err.empty());
    }
    // Neither command may create the database as a side effect, or a mistyped path would look like
    // an empty store.
    EXPECT_FALSE(std::filesystem::exists(db_));
}

}  // namespace
}  // namespace pbxhost
