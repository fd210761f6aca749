// simulator.h: the PBX that pbxsim plays, without any input or output.
//
// The I/O loop tells the simulator when a connection opens and closes,
// hands it the bytes that arrive, and asks it for the bytes to send; time
// comes in as a Clock with every call, so tests drive it without waiting.
//
// What it guarantees:
// - every numbered packet of the driver is answered with an Acknowledgment
//   of its sequence number (Success TRUE, or FALSE with ErrorCode and
//   ErrorMsg), unless a fault or a silence swallows the answer; the answer
//   is what changes the room's state, so a refused job changes nothing;
// - frames never interleave: the pieces of a split frame go out one after
//   the other with nothing between them;
// - each record it generates has an id that every resend of it keeps; a
//   record written and not acknowledged when the connection closes is sent
//   again after the next connection opens (unless resending is off), and so
//   is one not acknowledged within the record time-out;
// - every transmission of a record and every packet received gets exactly
//   one log line, written when its outcome is known: for a record when the
//   driver answers, the connection closes or the time-out passes; for a
//   driver's packet when its answer has been on the wire for the drop
//   window, or when the connection closes first (then it is marked as
//   fallen in a drop window);
// - Finish settles everything still open and writes the summary last.
#ifndef PBXSIM_SIMULATOR_H
#define PBXSIM_SIMULATOR_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "json_log.h"
#include "wire.h"

namespace pbxsim {

struct Clock {
    int64_t Ms = 0;  // a steady clock, milliseconds
    std::chrono::system_clock::time_point Wall;
};

// What the PBX generates, and how often (0: never). Times in milliseconds.
struct TrafficOptions {
    int64_t ChargeEveryMs = 5000;
    int64_t StatusEveryMs = 20000;
    int64_t KeepAliveEveryMs = 60000;
    std::vector<std::string> RoomStatuses = {"1", "2", "3"};
    std::vector<std::string> Employers = {"0001"};
    std::string WakeUpStatus = "1";
    std::vector<std::string> Rooms;      // known from the start
    std::vector<std::string> CheckedIn;  // checked in from the start
};

struct SimOptions {
    uint64_t Seed = 1;
    bool Resend = true;
    int Window = 4;  // records written and not yet answered
    int64_t RecordTimeoutMs = 30000;
    int64_t DropWindowMs = 2000;
    size_t BufferLimit = 100000;  // records kept while they cannot go out
    TrafficOptions Traffic;
    FaultOptions Faults;
};

struct RoomState {
    bool CheckedIn = false;
    bool LineEnabled = true;
    bool WakeUpSet = false;
    std::time_t WakeUpAt = 0;
    std::string WakeUpDate, WakeUpTime;  // as the driver sent them
};

class Simulator {
public:
    Simulator(const SimOptions& options, JsonLog& log, const Clock& start);

    void Connected(const Clock& now);
    void Disconnected(const Clock& now, const std::string& reason);
    void Received(const Clock& now, std::string_view bytes);
    // Generates what is due, settles what has waited long enough.
    void Tick(const Clock& now);
    // The next bytes to write now, if any; call until it gives nullopt.
    std::optional<std::string> TakeOutput(const Clock& now);
    bool DropDue(const Clock& now) const;
    // Milliseconds until something may change (at most 50).
    int64_t WaitMs(const Clock& now) const;
    // Closes what is open and writes the summary line.
    void Finish(const Clock& now);

    bool IsConnected() const { return connected_; }
    const std::map<std::string, RoomState>& Rooms() const { return rooms_; }
    size_t Buffered() const { return buffer_.size(); }

    // Queues a record as the traffic generator would (tests use it).
    void Generate(const std::string& command, Items items, bool resendable = true);

private:
    struct Record {
        uint64_t Id = 0;
        std::string Command;
        Items Data;
        int Attempts = 0;
        bool Resendable = true;
    };
    struct Transmission {
        Record Rec;
        int32_t Sequence = 0;
        bool Damaged = false;
        std::vector<std::string> Faults;
        bool Written = false;
        int64_t WrittenMs = 0;
        Clock WrittenAt;
    };
    struct Job {
        Packet In;
        Clock ReceivedAt;
        std::string Outcome;  // confirmed, refused, ack-lost
        std::string Reason;
        std::string ErrorCode, ErrorMsg;
        int64_t DelayMs = 0;
        bool AnswerWritten = false;
        int64_t AnswerWrittenMs = 0;
    };
    struct OutFrame {
        int64_t DueMs = 0;
        std::vector<std::string> Pieces;
        std::vector<int32_t> Records;  // sequences of the transmissions inside
        std::vector<uint64_t> Jobs;    // serials of the jobs answered inside
    };

    void HandlePacket(const Clock& now, const std::string& text);
    void HandleAcknowledgment(const Clock& now, const Packet& packet);
    void HandleJob(const Clock& now, const Packet& packet);
    void ApplyJob(const Packet& packet, Job& job);
    void QueueFrame(OutFrame frame, const std::string& payload);
    void SendRecords(const Clock& now);
    void GenerateTraffic(const Clock& now);
    void SettleRecord(const Clock& now, Transmission& t, const std::string& outcome, bool dropWindow,
                      const std::string& reason, const Packet* answer);
    void SettleJob(const Clock& now, uint64_t serial, bool dropWindow);
    void RequeueRecord(Record record);
    void Event(const Clock& now, const std::string& name, const std::string& detail = "");
    void EnterSilence(const Clock& now);
    int32_t NextSequence();
    RoomState& Room(const std::string& room);
    Json Base(const Clock& at, const char* kind, const char* direction, const std::string& command, int32_t sequence,
              const Items& items) const;
    bool Silent(const Clock& now) const;

    SimOptions options_;
    JsonLog& log_;
    Clock start_;
    Rng answers_, framing_, records_, traffic_;

    bool connected_ = false;
    bool silent_ = false;
    int64_t openedMs_ = 0;
    int connections_ = 0;
    PacketCutter cutter_;

    std::map<std::string, RoomState> rooms_;
    std::deque<Record> buffer_;
    std::map<int32_t, Transmission> inflight_;
    std::map<uint64_t, Job> jobs_;
    std::deque<OutFrame> queue_;
    std::optional<OutFrame> current_;
    size_t nextPiece_ = 0;
    int64_t nextPieceMs_ = 0;

    uint64_t nextRecordId_ = 1;
    uint64_t nextJobSerial_ = 1;
    int32_t sequence_ = 0;
    int64_t nextChargeMs_ = 0, nextStatusMs_ = 0, nextKeepAliveMs_ = 0;

    std::map<std::string, int64_t> counts_;
    std::map<std::string, int64_t> sentByCommand_, receivedByCommand_;
};

// The local date and time as the wire writes them, DD.MM.YYYY and HH:MM:SS.
std::string WireDate(std::time_t t);
std::string WireTime(std::time_t t);
// DD.MM.YYYY and HH:MM:SS to a local time; nullopt when they are no valid
// date and time. A time in the hour that repeats when clocks go back is its
// earlier instant, the one the wall clock reaches first; one in the hour
// skipped when they go forward is moved forward by the gap.
std::optional<std::time_t> ParseWireDateTime(const std::string& date, const std::string& time);

}  // namespace pbxsim

#endif
