// faults.h: when and how pbxsim misbehaves.
//
// What it guarantees: every decision comes from a random stream of its own
// (answers, framing, records, traffic), each seeded from the one seed, so
// a run with the same seed and the same packets from the driver makes the
// same decisions whatever the timing of the other streams; a probability
// of 0 never fires and one of 1 always does; the periodic windows (drops,
// silence) are pure functions of the time, so they can be checked without
// waiting.
#ifndef PBXSIM_FAULTS_H
#define PBXSIM_FAULTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace pbxsim {

// The faults, as the command line sets them. Times in milliseconds.
struct FaultOptions {
    double LoseAck = 0;   // an answer to a driver's packet is not sent
    double ErrorAck = 0;  // an answer says Success FALSE
    int32_t ErrorCode = 7;
    std::string ErrorMsg = "Greska centrale";
    double DelayProbability = 0;  // an answer waits DelayMs before it goes
    int64_t DelayMs = 0;
    double Split = 0;  // a frame goes out in pieces with pauses
    int64_t SplitPauseMs = 20;
    int Batch = 1;               // at most this many records in one frame
    double NoiseOutside = 0;     // noise bytes before a frame
    double NoiseBetween = 0;     // noise inside a frame, around its packets
    double NoiseInside = 0;      // noise inside a packet: the record is damaged
    double SequenceGap = 0;      // a record's number skips 1 to 5 numbers
    int64_t DropEveryMs = 0;     // the connection is closed this long after it opened
    int64_t SilenceEveryMs = 0;  // every so often ...
    int64_t SilenceForMs = 0;    // ... nothing is sent for this long
};

// SplitMix64: small, fast, and the same numbers on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    // Uniform in [0, 1).
    double Unit();
    // Uniform in [low, high], both included.
    int64_t Between(int64_t low, int64_t high);
    // True with probability p (never for p <= 0, always for p >= 1).
    bool Chance(double p);

private:
    uint64_t state_;
};

// Which random stream a decision draws from.
enum class Stream : uint64_t { Answers = 1, Framing = 2, Records = 3, Traffic = 4 };
Rng MakeRng(uint64_t seed, Stream stream);

// How the answer to one driver packet goes out.
enum class AnswerFault { None, Lost, Error };
struct AnswerPlan {
    AnswerFault Fault = AnswerFault::None;
    int64_t DelayMs = 0;
};
AnswerPlan PlanAnswer(const FaultOptions& options, Rng& rng);

// Cut points of a frame of size bytes into pieces (ascending, each strictly
// inside the frame); empty when the frame goes out whole.
std::vector<size_t> PlanSplit(const FaultOptions& options, Rng& rng, size_t size);

// Noise bytes. Outside a frame: anything but STX. Between packets: neither
// STX, ETX nor "<", so no mark can come of it. Inside a packet: neither STX
// nor ETX, so the frame stays whole and only the packet suffers.
enum class NoiseKind { Outside, Between, Inside };
std::string MakeNoise(NoiseKind kind, Rng& rng);

// How many numbers a record's sequence skips (0 for none).
int32_t PlanSequenceGap(const FaultOptions& options, Rng& rng);

// True when a connection that opened at openedMs is to be dropped at nowMs.
bool DropDue(const FaultOptions& options, int64_t openedMs, int64_t nowMs);

// True while nowMs (since the start) lies in a silence: from every whole
// SilenceEveryMs on, for SilenceForMs. There is none before the first.
bool InSilence(const FaultOptions& options, int64_t sinceStartMs);
// When the current silence ends (since the start); sinceStartMs when none.
int64_t SilenceEnd(const FaultOptions& options, int64_t sinceStartMs);

}  // namespace pbxsim

#endif
