// fuzz_support.cpp: the line script, the control bytes and the trace
// directory of the fuzz targets.
#include "fuzz_support.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pbxfuzz {

// Decodes a fuzz input once into stored plain answers and pieces that refer to ranges of them,
// then replays those one answer at a time, so a repeat costs one piece however long its stream.
// Next advances a position held in the script, so each further replay needs a Rewind first. The
// trace part keeps one directory per process: TraceDirectory creates it and remembers its name,
// ClearTraceDirectory empties it, and an exit handler removes it. The rest compares ASCII text
// without case and chains hashes over texts.
void Fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "pbxlink fuzz check failed: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

LineScript::LineScript(const uint8_t* data, size_t size, size_t maxAnswers)
    : maxAnswers_(maxAnswers), controlOffset_(size) {
    // True while the newest piece is a single-round run that the next plain answer may extend. A
    // repeat clears it, so the input A, FF 'r' 0 2, B gives the pieces {0,1,1}, {0,1,3}, {1,1,1}
    // and the stream A AAA B.
    bool lastIsPlain = false;
    auto plain = [&](const LineAnswer& answer) {
        hasPauses_ =
            hasPauses_ || (answer.Event == LineEvent::None && answer.Result != 0 && answer.Result != kSystemError);
        plain_.push_back(answer);
        if (lastIsPlain) {
            ++pieces_.back().Length;
        } else {
            pieces_.push_back(Piece{plain_.size() - 1, 1, 1});
            lastIsPlain = true;
        }
    };
    auto repeat = [&](size_t count, size_t rounds) {
        // A repeat longer than the history takes all of it. Repeats add nothing to plain_, so a
        // second one in a row counts back over the same stored answers, not over the repeated
        // stream.
        count = std::min(count, plain_.size());
        if (count == 0) return;
        pieces_.push_back(Piece{plain_.size() - count, count, rounds});
        lastIsPlain = false;
    };
    size_t i = 0;
    while (i < size) {
        const unsigned char b = data[i++];
        if (b != kEscape) {
            plain(LineAnswer{0, b});
            continue;
        }
        if (i >= size) break;
        const unsigned char op = data[i++];
        // An operation whose operands are cut off by the end of the input matches no branch below:
        // its two bytes are dropped, and an operand byte still left is decoded as plain input.
        const size_t left = size - i;
        if (op == kEscape) {
            plain(LineAnswer{0, kEscape});
        } else if (op == 'n') {
            plain(LineAnswer{kNothingNow, 0});
        } else if (op == 'o' && left >= 1) {
            const auto value = static_cast<int8_t>(data[i++]);
            // Result 0 means that a byte arrived, so a scripted 0 becomes 1. The operand 0x9D is
            // -99 as int8_t and counts as the system error, as 'e' does.
            const int32_t result = value == 0 ? kNothingNow : value;
            hasErrors_ = hasErrors_ || result == kSystemError;
            plain(LineAnswer{result, 0});
        } else if (op == 'e') {
            hasErrors_ = true;
            plain(LineAnswer{kSystemError, 0});
        } else if (op == 'r' && left >= 2) {
            repeat(size_t{data[i]} + 1, size_t{data[i + 1]} + 1);
            i += 2;
        } else if (op == 'R' && left >= 3) {
            // With c = 0, e = 20 gives 1 << 20 rounds and e = 21 wraps to a single one; the
            // largest count is 256 << 20, which is 2^28.
            repeat(size_t{data[i]} + 1, (size_t{data[i + 1]} + 1) << (data[i + 2] % 21));
            i += 3;
        } else if (op == 't' && left >= 1) {
            plain(LineAnswer{kNothingNow, 0, LineEvent::ClockJump, data[i++]});
        } else if (op == 's') {
            plain(LineAnswer{kNothingNow, 0, LineEvent::Stop});
        } else if (op == '|') {
            controlOffset_ = i;
            break;
        }
    }
}

void LineScript::Rewind(bool wholeTiming) {
    wholeTiming_ = wholeTiming;
    piece_ = 0;
    round_ = 0;
    offset_ = 0;
    given_ = 0;
}

bool LineScript::Next(LineAnswer* answer) {
    while (piece_ < pieces_.size() && given_ < maxAnswers_) {
        const Piece& p = pieces_[piece_];
        if (offset_ >= p.Length) {
            offset_ = 0;
            if (++round_ >= p.Rounds) {
                round_ = 0;
                ++piece_;
            }
            continue;
        }
        const LineAnswer& a = plain_[p.Begin + offset_++];
        // Counted before the pause test, so left-out pauses use up maxAnswers_ too and both
        // timings are cut at the same place in the script.
        ++given_;
        if (wholeTiming_ && a.Event == LineEvent::None && a.Result != 0 && a.Result != kSystemError) continue;
        *answer = a;
        return true;
    }
    return false;
}

namespace {

std::string& TraceDirectoryName() {
    // TraceDirectory reaches this static before it registers the exit handler, so the handler runs
    // before the string is destroyed.
    static std::string name;
    return name;
}

bool IsWritableDirectory(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK) == 0;
}

void RemoveTree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string entry = e->d_name;
            if (entry != "." && entry != "..") unlink((dir + "/" + entry).c_str());
        }
        closedir(d);
    }
    // rmdir succeeds only on an empty directory, so the files have to go first.
    rmdir(dir.c_str());
}

constexpr char kDirectoryPrefix[] = "pbxlink-fuzz-";

// A process that dies of a finding leaves its directory behind; the next
// one removes those of processes that are gone (their id is in the name).
void RemoveDirectoriesOfDeadProcesses(const std::string& base) {
    DIR* d = opendir(base.c_str());
    if (d == nullptr) return;
    const size_t prefix = sizeof kDirectoryPrefix - 1;
    while (dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        if (entry.compare(0, prefix, kDirectoryPrefix) != 0) continue;
        // Parsing stops at the dash after the id: "pbxlink-fuzz-1234-AbCdEf" gives 1234, and a
        // name without digits there gives 0.
        const long pid = std::strtol(entry.c_str() + prefix, nullptr, 10);
        // Signal 0 only probes. ESRCH means that no such process exists; EPERM means one does
        // under another user, so its directory stays. Ids of 0 and below are skipped because kill
        // takes them for process groups.
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) RemoveTree(base + "/" + entry);
    }
    closedir(d);
}

void RemoveTraceDirectory() {
    if (!TraceDirectoryName().empty()) RemoveTree(TraceDirectoryName());
}

}  // namespace

const std::string& TraceDirectory() {
    std::string& name = TraceDirectoryName();
    if (name.empty()) {
        // fuzz/run hands a directory of its own, removed when it ends, so
        // that processes killed by a finding leave nothing behind.
        const char* base = std::getenv("PBX_FUZZ_TRACE_ROOT");
        if (!IsWritableDirectory(base)) base = "/dev/shm";
        if (!IsWritableDirectory(base)) base = std::getenv("TMPDIR");
        // The last choice is not tested: if /tmp cannot be used, mkdtemp fails below and Fail ends
        // the process.
        if (!IsWritableDirectory(base)) base = "/tmp";
        RemoveDirectoriesOfDeadProcesses(base);
        std::string pattern = std::string(base) + "/" + kDirectoryPrefix + std::to_string(getpid()) + "-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in
        // NUL.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) Fail("mkdtemp for the trace directory", __FILE__, __LINE__);
        name = buffer.data();
        std::atexit(&RemoveTraceDirectory);
    }
    return name;
}

void ClearTraceDirectory() {
    const std::string& dir = TraceDirectoryName();
    if (dir.empty()) return;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string entry = e->d_name;
            if (entry != "." && entry != "..") unlink((dir + "/" + entry).c_str());
        }
        closedir(d);
    }
}

namespace {
unsigned char LowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(static_cast<unsigned char>(a[i])) != LowerAscii(static_cast<unsigned char>(b[i]))) return false;
    return true;
}
}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view mark) {
    return text.size() >= mark.size() && SameNoCase(text.substr(0, mark.size()), mark);
}

bool EndsWithNoCase(std::string_view text, std::string_view mark) {
    // The size test must come first, since the subtraction would wrap for a mark longer than the
    // text. An empty mark matches any text.
    return text.size() >= mark.size() && SameNoCase(text.substr(text.size() - mark.size()), mark);
}

uint64_t HashText(uint64_t hash, std::string_view text) {
    auto mix = [&hash](unsigned char c) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    };
    // The eight length bytes go in first, lowest first, so that text boundaries count: "ab", "c"
    // and "a", "bc" feed different bytes into a chained hash.
    for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(text.size() >> shift));
    for (char c : text) mix(static_cast<unsigned char>(c));
    return hash;
}

}  // namespace pbxfuzz
