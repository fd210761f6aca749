// faults.cpp: the fault decisions and windows.
//
// What it guarantees: see faults.h. Noise never holds the bytes its kind
// must avoid, and is 1 to 8 bytes long.
#include "faults.h"

#include <algorithm>

namespace pbxsim {

// Turns random numbers and the clock into the simulator's misbehaviour. MakeRng gives a decision
// stream its own generator, and the Plan functions and MakeNoise advance the generator they are
// handed, so the order of calls on one generator is part of what a seed reproduces. DropDue,
// InSilence and SilenceEnd draw nothing and depend on their arguments alone.
uint64_t Rng::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the largest
// result is still below 1.
double Rng::Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

int64_t Rng::Between(int64_t low, int64_t high) {
    if (high <= low) return low;
    const uint64_t span = static_cast<uint64_t>(high - low) + 1;
    return low + static_cast<int64_t>(Next() % span);
}

// The two early returns consume no number, so moving a probability to or from 0 or 1 shifts the
// later draws of the same generator.
bool Rng::Chance(double p) {
    if (p <= 0) return false;
    if (p >= 1) return true;
    return Unit() < p;
}

Rng MakeRng(uint64_t seed, Stream stream) {
    Rng mix(seed ^ (static_cast<uint64_t>(stream) * 0xD6E8FEB86659FD93ull));
    return Rng(mix.Next());
}

AnswerPlan PlanAnswer(const FaultOptions& options, Rng& rng) {
    // Every draw is made whatever the outcome, so one answer's fate never
    // shifts the next one's.
    const bool lost = rng.Chance(options.LoseAck);
    const bool error = rng.Chance(options.ErrorAck);
    const bool delayed = rng.Chance(options.DelayProbability);
    AnswerPlan plan;
    // Lost wins over Error, since an answer that is not sent cannot carry one.
    plan.Fault = lost ? AnswerFault::Lost : error ? AnswerFault::Error : AnswerFault::None;
    plan.DelayMs = delayed ? options.DelayMs : 0;
    return plan;
}

std::vector<size_t> PlanSplit(const FaultOptions& options, Rng& rng, size_t size) {
    std::vector<size_t> cuts;
    if (size < 2 || !rng.Chance(options.Split)) return cuts;
    // A frame has size - 1 places to cut, and this cap keeps the loop below finite: 3 bytes give 1
    // or 2 cuts, at positions 1 and 2.
    const int64_t count = rng.Between(1, std::min<int64_t>(3, static_cast<int64_t>(size) - 1));
    while (static_cast<int64_t>(cuts.size()) < count) {
        const size_t at = static_cast<size_t>(rng.Between(1, static_cast<int64_t>(size) - 1));
        if (std::find(cuts.begin(), cuts.end(), at) == cuts.end()) cuts.push_back(at);
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

std::string MakeNoise(NoiseKind kind, Rng& rng) {
    const int64_t length = rng.Between(1, 8);
    std::string noise;
    while (static_cast<int64_t>(noise.size()) < length) {
        char c = 0;
        if (kind == NoiseKind::Inside) {
            // Characters that break names, values and marks alike.
            static constexpr char kInside[] = "#%*~?!\"<>/= x7";
            // sizeof counts the closing NUL, so the last index is sizeof - 2: 13 for these 14
            // characters.
            c = kInside[rng.Between(0, sizeof(kInside) - 2)];
        } else {
            c = static_cast<char>(rng.Between(0, 255));
        }
        // A refused byte is drawn again, so the noise still reaches its length.
        if (c == 0x02) continue;
        if (kind != NoiseKind::Outside && c == 0x03) continue;
        if (kind == NoiseKind::Between && c == '<') continue;
        noise += c;
    }
    return noise;
}

int32_t PlanSequenceGap(const FaultOptions& options, Rng& rng) {
    if (!rng.Chance(options.SequenceGap)) return 0;
    return static_cast<int32_t>(rng.Between(1, 5));
}

bool DropDue(const FaultOptions& options, int64_t openedMs, int64_t nowMs) {
    return options.DropEveryMs > 0 && nowMs - openedMs >= options.DropEveryMs;
}

bool InSilence(const FaultOptions& options, int64_t sinceStartMs) {
    if (options.SilenceEveryMs <= 0 || options.SilenceForMs <= 0) return false;
    if (sinceStartMs < options.SilenceEveryMs) return false;
    // With a silence every 10000 ms for 2000 ms, 11500 leaves 1500 and is silent, while 12500
    // leaves 2500 and is not.
    return sinceStartMs % options.SilenceEveryMs < options.SilenceForMs;
}

int64_t SilenceEnd(const FaultOptions& options, int64_t sinceStartMs) {
    if (!InSilence(options, sinceStartMs)) return sinceStartMs;
    // In the same example 11500 gives 11500 - 1500 + 2000 = 12000.
    return sinceStartMs - sinceStartMs % options.SilenceEveryMs + options.SilenceForMs;
}

}  // namespace pbxsim
