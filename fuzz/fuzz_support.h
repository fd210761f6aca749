// fuzz_support.h: what the fuzz targets share.
//
// - Check: a failed invariant aborts with its text, so libFuzzer reports it
//   as a crash and saves the input.
// - LineScript: the answers of the host's ReadByte, decoded from a fuzz
//   input. Plain input bytes are bytes of the PBX line, so a seed can be a
//   real framed packet as it goes over the wire; the escape byte 0xFF
//   introduces the other answers and a repeat, with which a short input
//   makes a stream of megabytes:
//
//     FF FF        the byte 0xFF
//     FF 'n'       "nothing now" (ReadByte answers 1)
//     FF 'o' b     another answer that brings no byte: (int8)b, 1 for 0
//     FF 'e'       the host's system error (-99)
//     FF 'r' k c   the last k+1 plain answers again, c+1 times
//     FF 'R' k c e the last k+1 plain answers again, (c+1) << (e % 21) times
//     FF 't' s     (driver) the virtual clock jumps s seconds
//     FF 's'       (driver) the host asks to stop from here on
//     FF '|'       the end of the line script; what follows is the control
//                  part (driver)
//     FF x         any other x: nothing
//
//   The stream is cut after a fixed number of answers, so no input makes
//   a run unbounded. Decoding stores the plain answers once and the repeats
//   as ranges of them: memory is linear in the input, not in the stream.
// - A trace directory of the process's own (under $PBX_FUZZ_TRACE_ROOT,
//   else in /dev/shm when there is one, else in the temporary directory),
//   emptied before every input and removed at exit (or, after a finding
//   killed the process, by the next process that starts), so the trace
//   files of a long campaign never fill a disk.
// Nothing here reads the real time or any randomness: a run depends on its
// input alone.
#ifndef PBXLINK_FUZZ_FUZZ_SUPPORT_H
#define PBXLINK_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pbxlink/driver_context.h"

namespace pbxfuzz {

[[noreturn]] void Fail(const char* condition, const char* file, int line);

// For the host's ReadByte, called once per answer of the line: its own
// comparisons are not worth tracing.
#define PBX_FUZZ_HOT __attribute__((no_sanitize("coverage")))

#define PBX_CHECK(condition) ((condition) ? static_cast<void>(0) : ::pbxfuzz::Fail(#condition, __FILE__, __LINE__))

constexpr unsigned char kEscape = 0xFF;
constexpr int32_t kNothingNow = 1;
constexpr int32_t kSystemError = -99;

enum class LineEvent : unsigned char { None, ClockJump, Stop };

struct LineAnswer {
    int32_t Result = kNothingNow;       // what ReadByte answers
    unsigned char Byte = 0;             // the byte, when Result is 0
    LineEvent Event = LineEvent::None;  // an event is no answer of its own
    unsigned char Seconds = 0;          // for ClockJump
};

class LineScript {
public:
    // Decodes data up to the first FF '|' (or to its end); the stream it
    // gives ends after maxAnswers answers at most.
    LineScript(const uint8_t* data, size_t size, size_t maxAnswers);

    // Starts the stream again. With wholeTiming, the answers that bring no
    // byte and are no error ("nothing now" and the like) are left out: the
    // same bytes and errors, as if the line never paused.
    void Rewind(bool wholeTiming);
    // The next answer or event; false once the stream is used up.
    bool Next(LineAnswer* answer);
    bool Done() const { return piece_ >= pieces_.size() || given_ >= maxAnswers_; }

    // Where the control part begins (just after FF '|'); the input's size
    // when there is none.
    size_t ControlOffset() const { return controlOffset_; }
    bool HasErrors() const { return hasErrors_; }
    // Whether the script holds an answer that brings no byte and is no
    // error: without one, both timings of Rewind give the same stream.
    bool HasPauses() const { return hasPauses_; }

private:
    struct Piece {
        size_t Begin;   // first plain answer
        size_t Length;  // plain answers in one round
        size_t Rounds;
    };
    void AddPlain(const LineAnswer& answer);

    std::vector<LineAnswer> plain_;
    std::vector<Piece> pieces_;
    size_t maxAnswers_;
    size_t controlOffset_;
    bool hasErrors_ = false;
    bool hasPauses_ = false;
    bool wholeTiming_ = false;
    size_t piece_ = 0;
    size_t round_ = 0;
    size_t offset_ = 0;
    size_t given_ = 0;
};

// The bytes of a fuzz input that script the other callbacks, taken in
// order; once they are used up every read gives its fallback.
class ControlBytes {
public:
    ControlBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    unsigned char Next(unsigned char fallback) { return at_ < size_ ? data_[at_++] : fallback; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The process's trace directory, created on first use.
const std::string& TraceDirectory();
// Removes every file in it.
void ClearTraceDirectory();

// ASCII case-insensitive: does text begin (end) with mark?
bool StartsWithNoCase(std::string_view text, std::string_view mark);
bool EndsWithNoCase(std::string_view text, std::string_view mark);

// FNV-1a over a length and the bytes, for comparing sequences of texts.
uint64_t HashText(uint64_t hash, std::string_view text);

}  // namespace pbxfuzz

#endif
