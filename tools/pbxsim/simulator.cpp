// simulator.cpp: the PBX's behaviour.
//
// What it guarantees: see simulator.h.
#include "simulator.h"

#include <algorithm>
#include <cstdio>

namespace pbxsim {

namespace {

// Sequence numbers run from 0 to 32767 and then start again at 0.
constexpr int32_t kLastSequence = 0x7FFF;

std::time_t ToTime(std::chrono::system_clock::time_point wall) { return std::chrono::system_clock::to_time_t(wall); }

// Uses local time, as the PBX's wall clock shows it. The buffer suits the short fixed patterns
// below, of at most 10 characters; a longer pattern needs a larger one.
std::string Format(std::time_t t, const char* pattern) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, pattern, &local);
    return text;
}

// Stricter than std::stoi, which would also take a sign or leading spaces. A stretch that runs
// past the end of the string is false, not an error.
bool AllDigits(const std::string& s, size_t from, size_t count) {
    if (from + count > s.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Call only after AllDigits has accepted the same stretch; std::stoi throws on anything that does
// not start with a number.
int Number(const std::string& s, size_t from, size_t count) { return std::stoi(s.substr(from, count)); }

// Keeps the order of the items, as Json is an ordered object. If a name occurs twice, the later
// value replaces the earlier one.
Json ItemsJson(const Items& items) {
    Json object = Json::object();
    for (const Item& item : items) object[item.first] = item.second;
    return object;
}

// 1234 gives "12.34" and 5 gives "0.05". The amount must not be negative, as the remainder would
// carry a sign of its own; GenerateTraffic starts at 10 cents.
std::string Amount(int64_t cents) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(cents / 100),
                  static_cast<long long>(cents % 100));
    return text;
}

// The commands HandleJob accepts; others are answered with error 255. A new job needs a name here
// and a branch in ApplyJob: with the name alone it would be confirmed without changing anything.
const char* const kJobCommands[] = {"CheckIn",   "CheckOut",     "Enable",   "Disable",
                                    "SetWakeUp", "CancelWakeUp", "KeepAlive"};

}  // namespace

// Both forms have a fixed width, "23.12.2026" and "22:30:01", which is what ParseWireDateTime
// reads back.
std::string WireDate(std::time_t t) { return Format(t, "%d.%m.%Y"); }
std::string WireTime(std::time_t t) { return Format(t, "%H:%M:%S"); }

// Checks the shape first, lets mktime find the instant, then compares the result with what was
// asked, because mktime corrects impossible values instead of refusing them.
std::optional<std::time_t> ParseWireDateTime(const std::string& date, const std::string& time) {
    // The exact lengths also make the fixed positions read below valid.
    if (date.size() != 10 || time.size() != 8) return std::nullopt;
    if (!AllDigits(date, 0, 2) || date[2] != '.' || !AllDigits(date, 3, 2) || date[5] != '.' || !AllDigits(date, 6, 4))
        return std::nullopt;
    if (!AllDigits(time, 0, 2) || time[2] != ':' || !AllDigits(time, 3, 2) || time[5] != ':' || !AllDigits(time, 6, 2))
        return std::nullopt;
    std::tm tm{};
    tm.tm_mday = Number(date, 0, 2);
    tm.tm_mon = Number(date, 3, 2) - 1;
    tm.tm_year = Number(date, 6, 4) - 1900;
    tm.tm_hour = Number(time, 0, 2);
    tm.tm_min = Number(time, 3, 2);
    tm.tm_sec = Number(time, 6, 2);
    // Leaves it to mktime to find out whether summer time applies on that date.
    tm.tm_isdst = -1;
    // mktime rewrites its argument, so the fields as asked are kept for the comparisons.
    const std::tm asked = tm;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    // mktime moves an impossible date on (31 February to 3 March): refuse it.
    if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon || tm.tm_year != asked.tm_year) return std::nullopt;
    // The date check misses an overflow that stays within the day: 12:75:00 becomes 13:15:00 on
    // the same date and is caught only here.
    if (asked.tm_hour > 23 || asked.tm_min > 59 || asked.tm_sec > 59) return std::nullopt;
    // In the hour that repeats when clocks go back, the wall clock shows the
    // time first at the earlier instant, whichever mktime guessed.
    for (const int isDst : {0, 1}) {
        std::tm other = asked;
        other.tm_isdst = isDst;
        const std::time_t o = std::mktime(&other);
        // Takes an instant only if mktime kept the flag and the clock fields, which outside the
        // repeated hour holds for one flag at most. In Central Europe 25.10.2026 02:30:00 exists
        // as 00:30 UTC in summer time and 01:30 UTC in winter time; the earlier one wins.
        if (o != static_cast<std::time_t>(-1) && o < t && other.tm_isdst == isDst && other.tm_hour == asked.tm_hour &&
            other.tm_min == asked.tm_min && other.tm_sec == asked.tm_sec && other.tm_mday == asked.tm_mday)
            t = o;
    }
    return t;
}

// Keeps its own copy of the options, which it may correct below. Each of the four random
// generators has its own stream of the seed, so an extra draw for traffic, say, does not shift
// which answers are lost. The start time is the zero of "ms" in the log and of the silence
// periods.
Simulator::Simulator(const SimOptions& options, JsonLog& log, const Clock& start)
    : options_(options),
      log_(log),
      start_(start),
      answers_(MakeRng(options.Seed, Stream::Answers)),
      framing_(MakeRng(options.Seed, Stream::Framing)),
      records_(MakeRng(options.Seed, Stream::Records)),
      traffic_(MakeRng(options.Seed, Stream::Traffic)) {
    // With no window nothing would be sent, and with a batch of 0 the loop in SendRecords would
    // queue empty frames forever without taking a record.
    if (options_.Window < 1) options_.Window = 1;
    if (options_.Faults.Batch < 1) options_.Faults.Batch = 1;
    for (const std::string& room : options_.Traffic.Rooms) Room(room);
    // Also creates a room that the list of known rooms does not hold.
    for (const std::string& room : options_.Traffic.CheckedIn) Room(room).CheckedIn = true;
    const TrafficOptions& t = options_.Traffic;
    // The first report of each kind comes one full period after the start, not at once.
    nextChargeMs_ = start.Ms + t.ChargeEveryMs;
    nextStatusMs_ = start.Ms + t.StatusEveryMs;
    nextKeepAliveMs_ = start.Ms + t.KeepAliveEveryMs;
}

// Creates the room on first mention, so a job for a room nobody listed makes it known and open to
// status reports.
RoomState& Simulator::Room(const std::string& room) { return rooms_[room]; }

// sequence_ holds the next number to use; a planned gap skips some first. From 32766 with a gap of
// 3 the sum is 32769, which wraps to 1, and 2 comes next. One subtraction is enough because a gap
// is small against the 32768 numbers.
int32_t Simulator::NextSequence() {
    const int32_t gap = PlanSequenceGap(options_.Faults, records_);
    int32_t s = sequence_ + gap;
    if (s > kLastSequence) s -= kLastSequence + 1;
    sequence_ = s + 1 > kLastSequence ? 0 : s + 1;
    if (gap > 0) ++counts_["sequence_gaps"];
    return s;
}

// Counted from the start of the run, not from the connection, so a reconnect does not move the
// silences.
bool Simulator::Silent(const Clock& now) const { return InSilence(options_.Faults, now.Ms - start_.Ms); }

// The fields shared by packet lines. For records and jobs `at` is when the packet went out or came
// in, not when the line is written, so the log is not sorted by "time"; "settled" holds the later
// moment.
Json Simulator::Base(const Clock& at, const char* kind, const char* direction, const std::string& command,
                     int32_t sequence, const Items& items) const {
    Json line;
    line["time"] = IsoLocalTime(at.Wall);
    line["ms"] = at.Ms - start_.Ms;
    line["kind"] = kind;
    line["direction"] = direction;
    line["command"] = command;
    line["sequence"] = sequence;
    line["items"] = ItemsJson(items);
    line["connection"] = connections_;
    return line;
}

void Simulator::Event(const Clock& now, const std::string& name, const std::string& detail) {
    Json line;
    line["time"] = IsoLocalTime(now.Wall);
    line["ms"] = now.Ms - start_.Ms;
    line["kind"] = "event";
    line["event"] = name;
    if (!detail.empty()) line["detail"] = detail;
    line["connection"] = connections_;
    log_.Write(line);
}

// The cutter is emptied so that half a packet from an earlier connection cannot join the first
// bytes of this one. openedMs_ is the base for --drop-every.
void Simulator::Connected(const Clock& now) {
    connected_ = true;
    openedMs_ = now.Ms;
    ++connections_;
    cutter_.Clear();
    Event(now, "connected");
}

// Settles everything the connection leaves open. Records not yet begun return to the buffer
// unlogged, records on the wire are logged as lost or damaged and perhaps sent again, and jobs are
// logged with the drop window marked. A second call does nothing, which Finish relies on.
void Simulator::Disconnected(const Clock& now, const std::string& reason) {
    if (!connected_) return;
    connected_ = false;
    ++counts_["disconnections"];
    if (reason == "drop") ++counts_["drops"];
    // Frames not yet begun: their records go back to the buffer as they
    // were (never written, so nothing to log); their answers never went out.
    std::vector<Record> back;
    auto takeFrame = [&](const OutFrame& frame, bool begun) {
        for (int32_t s : frame.Records) {
            auto it = inflight_.find(s);
            if (it == inflight_.end()) continue;
            if (!begun && !it->second.Written) {
                // SendRecords counted the attempt when it queued the frame. Nothing of it reached
                // the wire, so it is taken back and the next sending is not marked as a resend.
                --it->second.Rec.Attempts;
                back.push_back(it->second.Rec);
                inflight_.erase(it);
            }
        }
    };
    if (current_) takeFrame(*current_, true);
    for (const OutFrame& frame : queue_) takeFrame(frame, false);
    current_.reset();
    queue_.clear();
    // Records on the wire and not answered: lost with the connection.
    std::vector<int32_t> open;
    // The numbers are collected first because the loop below erases from inflight_. What is left
    // there at this point has been written at least in part.
    for (auto& [s, t] : inflight_) open.push_back(s);
    for (int32_t s : open) {
        Transmission t = inflight_[s];
        inflight_.erase(s);
        SettleRecord(now, t, t.Damaged ? "damaged" : "lost", true, reason, nullptr);
        // A keep-alive is generated as not resendable and ends here; a stale one would tell the
        // driver nothing.
        if (options_.Resend && t.Rec.Resendable) back.push_back(t.Rec);
    }
    // Ids grow in the order of generation. Sorting by them and pushing to the front from the last
    // to the first puts the oldest in front: 5 and 4 returning to a buffer of 6, 7 give 4, 5, 6,
    // 7.
    std::sort(back.begin(), back.end(), [](const Record& a, const Record& b) { return a.Id < b.Id; });
    for (auto it = back.rbegin(); it != back.rend(); ++it) buffer_.push_front(*it);
    // Driver packets whose answers had not been out long enough.
    std::vector<uint64_t> pending;
    for (auto& [serial, job] : jobs_) pending.push_back(serial);
    // The flag says that the log cannot tell whether the driver saw the answer. SettleJob erases
    // from jobs_, hence the list of serials made beforehand.
    for (uint64_t serial : pending) SettleJob(now, serial, true);
    cutter_.Clear();
    Event(now, "disconnected", reason);
}

// Bytes arrive in pieces that need not match packets: one call may complete none or several. They
// are handled in the order they come out of the cutter.
void Simulator::Received(const Clock& now, std::string_view bytes) {
    counts_["bytes_received"] += static_cast<int64_t>(bytes.size());
    for (const std::string& text : cutter_.Feed(bytes)) HandlePacket(now, text);
}

void Simulator::HandlePacket(const Clock& now, const std::string& text) {
    const std::optional<Packet> packet = ParsePacket(text);
    // Text that cannot be parsed is logged as it came and gets no answer, as there is no reliable
    // sequence number to answer to.
    if (!packet) {
        ++counts_["unparsed"];
        Json line = Base(now, "unparsed", "received", "", 0, {});
        line["text"] = text;
        line["outcome"] = "unparsed";
        log_.Write(line);
        return;
    }
    ++receivedByCommand_[packet->Command];
    if (SameName(packet->Command, "Acknowledgment"))
        HandleAcknowledgment(now, *packet);
    else
        HandleJob(now, *packet);
}

// Matches the answer to a record by sequence number alone. An answer is stray if its number is not
// numeric, is not in flight or belongs to a record still in the queue. An answer that comes after
// the timeout is stray too, since Tick has removed the record by then.
void Simulator::HandleAcknowledgment(const Clock& now, const Packet& packet) {
    auto it = inflight_.find(packet.Sequence);
    if (!packet.SequenceIsNumber || it == inflight_.end() || !it->second.Written) {
        ++counts_["stray_answers"];
        Json line = Base(now, "answer", "received", packet.Command, packet.Sequence, packet.Data);
        line["outcome"] = "stray";
        log_.Write(line);
        return;
    }
    Transmission t = it->second;
    inflight_.erase(it);
    // An answer without Success counts as an error, as only TRUE acknowledges.
    const std::string success = FindItem(packet.Data, "Success").value_or("");
    const bool ok = SameName(success, "TRUE");
    // Damage wins over the answer in the outcome, so the log shows what was done to the record;
    // the answer's own fields are still written. Any answer ends the record, even an error: it is
    // not sent again.
    SettleRecord(now, t, t.Damaged ? "damaged" : ok ? "acknowledged" : "error-acknowledged", false, "", &packet);
}

// Writes one line per transmission, not per record: a record sent twice appears twice with the
// same id and attempts 1 and 2. The outcome also forms the counter's name, so a new outcome needs
// its key in Finish to reach the summary.
void Simulator::SettleRecord(const Clock& now, Transmission& t, const std::string& outcome, bool dropWindow,
                             const std::string& reason, const Packet* answer) {
    Json line = Base(t.WrittenAt, "record", "sent", t.Rec.Command, t.Sequence, t.Rec.Data);
    line["id"] = t.Rec.Id;
    line["attempt"] = t.Rec.Attempts;
    line["outcome"] = outcome;
    line["acknowledged"] = answer != nullptr;
    if (answer != nullptr) {
        line["success"] = FindItem(answer->Data, "Success").value_or("");
        line["error_code"] = FindItem(answer->Data, "ErrorCode").value_or("");
        line["error_msg"] = FindItem(answer->Data, "ErrorMsg").value_or("");
    }
    line["damaged"] = t.Damaged;
    line["drop_window"] = dropWindow;
    if (!reason.empty()) line["reason"] = reason;
    line["faults"] = t.Faults;
    line["settled"] = IsoLocalTime(now.Wall);
    log_.Write(line);
    ++counts_["records_" + outcome];
    if (answer != nullptr) ++counts_["records_answered"];
}

// Decides a job's outcome and queues the answer. The tests go from the strongest reason to the
// weakest: no line to answer on, a lost answer, an unknown command, a planned error, and only then
// the job itself. Only a job that gets to the last branch changes a room.
void Simulator::HandleJob(const Clock& now, const Packet& packet) {
    // Jobs are kept under a serial of our own, because the driver's sequence numbers can repeat
    // while an older job is still waiting to be settled.
    const uint64_t serial = nextJobSerial_++;
    Job& job = jobs_[serial];
    job.In = packet;
    job.ReceivedAt = now;
    ++counts_["jobs_received"];
    // The plan is drawn for every packet, so one packet's fate never
    // depends on whether the line was silent for another.
    const AnswerPlan plan = PlanAnswer(options_.Faults, answers_);
    const bool known = std::any_of(std::begin(kJobCommands), std::end(kJobCommands),
                                   [&](const char* c) { return SameName(packet.Command, c); });
    if (!connected_ || Silent(now)) {
        job.Outcome = "ack-lost";
        job.Reason = connected_ ? "silence" : "disconnected";
    } else if (plan.Fault == AnswerFault::Lost) {
        job.Outcome = "ack-lost";
        job.Reason = "lose-ack";
    } else if (!known) {
        job.Outcome = "refused";
        job.Reason = "unsupported command";
        job.ErrorCode = "255";
        job.ErrorMsg = "Unsupported command";
    } else if (plan.Fault == AnswerFault::Error) {
        job.Outcome = "refused";
        job.Reason = "error-ack";
        job.ErrorCode = std::to_string(options_.Faults.ErrorCode);
        job.ErrorMsg = options_.Faults.ErrorMsg;
    } else {
        // Set before ApplyJob, which may change it to refused, for example on a bad wake-up time.
        job.Outcome = "confirmed";
        ApplyJob(packet, job);
    }
    // With no answer to wait for, the job is logged at once. SettleJob erases it, so `job` must
    // not be touched after this call.
    if (job.Outcome == "ack-lost") {
        SettleJob(now, serial, false);
        return;
    }
    job.DelayMs = plan.DelayMs;
    const bool ok = job.Outcome == "confirmed";
    const std::time_t wall = ToTime(now.Wall);
    // Date and Time are those of the job's arrival, even when the answer itself is delayed.
    const Items items = {{"Success", ok ? "TRUE" : "FALSE"},
                         {"ErrorCode", ok ? "0" : job.ErrorCode},
                         {"ErrorMsg", ok ? "OK" : job.ErrorMsg},
                         {"Date", WireDate(wall)},
                         {"Time", WireTime(wall)}};
    OutFrame frame;
    frame.DueMs = now.Ms + plan.DelayMs;
    frame.Jobs.push_back(serial);
    ++sentByCommand_["Acknowledgment"];
    // The answer carries the driver's own sequence number, by which the driver can match it to its
    // packet.
    QueueFrame(std::move(frame), FormatPacket("Acknowledgment", packet.Sequence, items));
}

void Simulator::ApplyJob(const Packet& packet, Job& job) {
    const std::string room = FindItem(packet.Data, "Room").value_or("");
    // A keep-alive concerns no room. Returning before Room is called also keeps a job without a
    // room from creating one with an empty name.
    if (SameName(packet.Command, "KeepAlive") || room.empty()) return;
    RoomState& state = Room(room);
    if (SameName(packet.Command, "CheckIn")) {
        state.CheckedIn = true;  // the outside line stays as it was
    } else if (SameName(packet.Command, "CheckOut")) {
        // Checking out also cancels the wake-up, so a guest who has left causes no report. The
        // outside line is left alone.
        state.CheckedIn = false;
        state.WakeUpSet = false;
    } else if (SameName(packet.Command, "Enable")) {
        state.LineEnabled = true;
    } else if (SameName(packet.Command, "Disable")) {
        state.LineEnabled = false;
    } else if (SameName(packet.Command, "SetWakeUp")) {
        const std::string date = FindItem(packet.Data, "WakeUpDate").value_or("");
        const std::string time = FindItem(packet.Data, "WakeUpTime").value_or("");
        const std::optional<std::time_t> at = ParseWireDateTime(date, time);
        // Returns before anything is stored, so a wake-up set earlier stays in force when the new
        // time is refused.
        if (!at) {
            job.Outcome = "refused";
            job.Reason = "invalid wake-up time";
            job.ErrorCode = "3";
            job.ErrorMsg = "Neispravno vrijeme";
            return;
        }
        // A room holds one wake-up, so a new one replaces the old. The texts are kept beside the
        // instant because the report repeats them exactly as the driver sent them.
        state.WakeUpSet = true;
        state.WakeUpAt = *at;
        state.WakeUpDate = date;
        state.WakeUpTime = time;
    } else if (SameName(packet.Command, "CancelWakeUp")) {
        state.WakeUpSet = false;
    }
}

// Writes the job's one log line and forgets it. An unknown serial is ignored.
void Simulator::SettleJob(const Clock& now, uint64_t serial, bool dropWindow) {
    auto it = jobs_.find(serial);
    if (it == jobs_.end()) return;
    const Job& job = it->second;
    Json line = Base(job.ReceivedAt, "job", "received", job.In.Command, job.In.Sequence, job.In.Data);
    line["outcome"] = job.Outcome;
    if (!job.Reason.empty()) line["reason"] = job.Reason;
    if (job.Outcome == "refused") {
        line["error_code"] = job.ErrorCode;
        line["error_msg"] = job.ErrorMsg;
    }
    line["answer_written"] = job.AnswerWritten;
    line["delay_ms"] = job.DelayMs;
    // If the answer was lost on purpose, it is certain that the driver has none, so the doubt that
    // the drop window expresses does not apply.
    line["drop_window"] = dropWindow && job.Outcome != "ack-lost";
    line["settled"] = IsoLocalTime(now.Wall);
    log_.Write(line);
    ++counts_["jobs_" + job.Outcome];
    if (dropWindow && job.Outcome != "ack-lost") ++counts_["jobs_in_drop_window"];
    // Comes last, as `job` refers to this entry.
    jobs_.erase(it);
}

// Builds the bytes of one frame, with noise in front if drawn, and cuts them into the pieces that
// TakeOutput hands out one by one.
void Simulator::QueueFrame(OutFrame frame, const std::string& payload) {
    const FaultOptions& f = options_.Faults;
    std::string bytes;
    if (framing_.Chance(f.NoiseOutside)) {
        bytes += MakeNoise(NoiseKind::Outside, framing_);
        ++counts_["noise_outside"];
    }
    bytes += Frame(payload);
    // The positions cover the noise as well and must be in ascending order. Cuts at 3 and 7 in 10
    // bytes give the pieces 0-3, 3-7 and 7-10.
    const std::vector<size_t> cuts = PlanSplit(f, framing_, bytes.size());
    size_t from = 0;
    for (size_t cut : cuts) {
        frame.Pieces.push_back(bytes.substr(from, cut - from));
        from = cut;
    }
    // The rest is added even without a cut, so a frame has at least one piece, which TakeOutput
    // depends on.
    frame.Pieces.push_back(bytes.substr(from));
    if (!cuts.empty()) ++counts_["frames_split"];
    ++counts_["frames_queued"];
    // Ordered by due time; equal times keep their order.
    auto at = std::upper_bound(queue_.begin(), queue_.end(), frame.DueMs,
                               [](int64_t due, const OutFrame& f2) { return due < f2.DueMs; });
    queue_.insert(at, std::move(frame));
}

// Queues a new record, or drops it when the buffer is full: the newest is lost, not the oldest.
// Dropped records are counted as generated but get no id, so the ids in the log have no holes from
// them.
void Simulator::Generate(const std::string& command, Items items, bool resendable) {
    ++counts_["records_generated"];
    if (buffer_.size() >= options_.BufferLimit) {
        ++counts_["records_overflowed"];
        return;
    }
    Record record;
    record.Id = nextRecordId_++;
    record.Command = command;
    record.Data = std::move(items);
    record.Resendable = resendable;
    buffer_.push_back(std::move(record));
}

// Keeps the record's id and attempts, so the log can link the transmissions. BufferLimit is not
// applied: a record once accepted is not dropped for lack of space.
void Simulator::RequeueRecord(Record record) { buffer_.push_front(std::move(record)); }

// Fills the window with frames. inflight_ includes records queued but not yet written, so calling
// this again before they go out does not overfill it.
void Simulator::SendRecords(const Clock& now) {
    const FaultOptions& f = options_.Faults;
    while (!buffer_.empty() && static_cast<int>(inflight_.size()) < options_.Window) {
        const int room = options_.Window - static_cast<int>(inflight_.size());
        // With a batch of 4, a window of 8, 5 in flight and 10 waiting, the frame gets 3 records;
        // the window is then full and the loop ends.
        const int count = std::min({f.Batch, room, static_cast<int>(buffer_.size())});
        OutFrame frame;
        frame.DueMs = now.Ms;
        std::string payload;
        for (int i = 0; i < count; ++i) {
            Record record = std::move(buffer_.front());
            buffer_.pop_front();
            ++record.Attempts;
            Transmission t;
            // Each transmission gets a new number, a resend included, so a late answer to the
            // first try is not taken for an answer to the second.
            t.Sequence = NextSequence();
            std::string text = FormatPacket(record.Command, t.Sequence, record.Data);
            if (framing_.Chance(f.NoiseBetween)) {
                payload += MakeNoise(NoiseKind::Between, framing_);
                t.Faults.push_back("noise-between");
                ++counts_["noise_between"];
            }
            if (framing_.Chance(f.NoiseInside)) {
                // Among the data items: the start tag (Command, Sequence) and
                // the end mark stay whole, so the driver still cuts the packet
                // where it ends and answers its own sequence number, and only
                // the record's values suffer.
                const size_t first = text.find('>') + 1;
                const size_t last = text.rfind("</Msg>");
                const size_t at =
                    static_cast<size_t>(framing_.Between(static_cast<int64_t>(first), static_cast<int64_t>(last)));
                text.insert(at, MakeNoise(NoiseKind::Inside, framing_));
                t.Damaged = true;
                t.Faults.push_back("noise-inside");
                ++counts_["noise_inside"];
            }
            payload += text;
            if (record.Attempts > 1) t.Faults.push_back("resend");
            if (count > 1) t.Faults.push_back("batch");
            t.Rec = std::move(record);
            frame.Records.push_back(t.Sequence);
            inflight_[t.Sequence] = std::move(t);
        }
        // Noise behind the last packet belongs to no record, so it is counted but not listed among
        // any record's faults.
        if (framing_.Chance(f.NoiseBetween)) {
            payload += MakeNoise(NoiseKind::Between, framing_);
            ++counts_["noise_between"];
        }
        QueueFrame(std::move(frame), payload);
    }
}

// Also runs while the line is silent or disconnected: charges, status reports and wake-ups then
// collect in the buffer until SendRecords may send them.
void Simulator::GenerateTraffic(const Clock& now) {
    const TrafficOptions& t = options_.Traffic;
    const std::time_t wall = ToTime(now.Wall);
    // True once per period, and moves the timer on. With a period of 1000, a timer at 5000 and the
    // time at 8200, 6000 is already past, so the next is 9200 and the missed ones are skipped.
    auto due = [&](int64_t every, int64_t& next) {
        if (every <= 0 || now.Ms < next) return false;
        next += every;
        if (next <= now.Ms) next = now.Ms + every;  // fell behind: no burst
        return true;
    };
    if (due(t.ChargeEveryMs, nextChargeMs_)) {
        std::vector<std::string> callers;
        // Only a checked-in room with its line enabled can call. With no such room the period
        // passes without a charge.
        for (const auto& [room, state] : rooms_)
            if (state.CheckedIn && state.LineEnabled) callers.push_back(room);
        if (!callers.empty()) {
            const std::string& room =
                callers[static_cast<size_t>(traffic_.Between(0, static_cast<int64_t>(callers.size()) - 1))];
            const int64_t duration = traffic_.Between(3, 1800);
            // Whole-number arithmetic from left to right: 100 seconds at rate 3 give 300 / 6 = 50,
            // plus 10, so "0.60". The result lies between 10 cents and 1510.
            const int64_t cents = 10 + duration * traffic_.Between(1, 5) / 6;
            std::string number = "0" + std::to_string(traffic_.Between(1, 9));
            for (int i = 0; i < 7; ++i) number += static_cast<char>('0' + traffic_.Between(0, 9));
            // The call is reported as it ends, so it began its whole duration earlier, possibly on
            // the day before.
            const std::time_t started = wall - static_cast<std::time_t>(duration);
            Generate("PostCharge", {{"Room", room},
                                    {"CalledNumber", number},
                                    {"Duration", std::to_string(duration)},
                                    {"Charge", Amount(cents)},
                                    {"StartDate", WireDate(started)},
                                    {"StartTime", WireTime(started)}});
        }
    }
    // due stands first so that the timer moves on even when there is no room or status to report.
    if (due(t.StatusEveryMs, nextStatusMs_) && !rooms_.empty() && !t.RoomStatuses.empty()) {
        auto it = rooms_.begin();
        std::advance(it, traffic_.Between(0, static_cast<int64_t>(rooms_.size()) - 1));
        const std::string& status =
            t.RoomStatuses[static_cast<size_t>(traffic_.Between(0, static_cast<int64_t>(t.RoomStatuses.size()) - 1))];
        Items items = {{"Room", it->first}, {"Status", status}};
        if (!t.Employers.empty()) {
            const std::string& employer =
                t.Employers[static_cast<size_t>(traffic_.Between(0, static_cast<int64_t>(t.Employers.size()) - 1))];
            // An empty employer in the list stands for a report without that item, which lets a
            // run mix both forms.
            if (!employer.empty()) items.push_back({"Employer", employer});
        }
        items.push_back({"Date", WireDate(wall)});
        items.push_back({"Time", WireTime(wall)});
        Generate("RoomStatus", std::move(items));
    }
    // Made only while connected and never sent again. The timer keeps running without a
    // connection, because due is asked first.
    if (due(t.KeepAliveEveryMs, nextKeepAliveMs_) && connected_)
        Generate("KeepAlive", {{"Date", WireDate(wall)}, {"Time", WireTime(wall)}}, false);
    for (auto& [room, state] : rooms_) {
        // Compared with the wall clock, not the millisecond counter, since the driver asks for a
        // time of day. A time already past is reported on the next tick.
        if (!state.WakeUpSet || wall < state.WakeUpAt) continue;
        // Cleared so that a wake-up is reported once; the room stays ready for a new one.
        state.WakeUpSet = false;
        Generate("WakeUpStatus",
                 {{"Room", room}, {"Status", t.WakeUpStatus}, {"Date", state.WakeUpDate}, {"Time", state.WakeUpTime}});
    }
}

// Runs once as a silence begins. Frames that hold records stay queued until it ends, while queued
// answers are logged as lost and removed.
void Simulator::EnterSilence(const Clock& now) {
    // Answers waiting to go out are swallowed by the silence.
    std::deque<OutFrame> kept;
    for (OutFrame& frame : queue_) {
        if (frame.Jobs.empty()) {
            kept.push_back(std::move(frame));
            continue;
        }
        for (uint64_t serial : frame.Jobs) {
            auto it = jobs_.find(serial);
            if (it == jobs_.end()) continue;
            it->second.Outcome = "ack-lost";
            it->second.Reason = "silence";
            SettleJob(now, serial, false);
        }
    }
    queue_ = std::move(kept);
    Event(now, "silence-start");
}

// One step of the simulated time. Traffic is made and late records are requeued before
// SendRecords, so both can go out in the same step.
void Simulator::Tick(const Clock& now) {
    const bool silent = Silent(now);
    // Acts only on the change, so each silence is logged once at its start and once at its end.
    if (silent != silent_) {
        silent_ = silent;
        if (silent)
            EnterSilence(now);
        else
            Event(now, "silence-end");
    }
    GenerateTraffic(now);
    // Records the driver has not answered in time.
    std::vector<int32_t> late;
    // A record still in the queue has not had its chance to be answered, so its time does not
    // count. The late ones are collected first because the loop below erases them.
    for (const auto& [s, t] : inflight_)
        if (t.Written && now.Ms - t.WrittenMs >= options_.RecordTimeoutMs) late.push_back(s);
    for (int32_t s : late) {
        Transmission t = inflight_[s];
        inflight_.erase(s);
        SettleRecord(now, t, t.Damaged ? "damaged" : "lost", false, "timeout", nullptr);
        if (options_.Resend && t.Rec.Resendable) RequeueRecord(t.Rec);
    }
    // Answers that have been on the wire for the whole drop window.
    std::vector<uint64_t> settled;
    // Until this time has passed, a disconnect could have kept the answer from the driver, so the
    // job stays open and SettleJob can still mark it.
    for (const auto& [serial, job] : jobs_)
        if (job.AnswerWritten && now.Ms - job.AnswerWrittenMs >= options_.DropWindowMs) settled.push_back(serial);
    for (uint64_t serial : settled) SettleJob(now, serial, false);
    if (connected_ && !silent) SendRecords(now);
}

// Hands out at most one piece per call, or nothing when none is due. Taking a piece counts as
// writing it, so the caller must send what it gets.
std::optional<std::string> Simulator::TakeOutput(const Clock& now) {
    if (!connected_ || Silent(now)) return std::nullopt;
    if (!current_) {
        if (queue_.empty() || queue_.front().DueMs > now.Ms) return std::nullopt;
        // A frame once begun is finished before another starts, so the pieces of two frames cannot
        // mix, even if an earlier due frame joins the queue.
        current_ = std::move(queue_.front());
        queue_.pop_front();
        nextPiece_ = 0;
        nextPieceMs_ = now.Ms;
        for (int32_t s : current_->Records) {
            auto it = inflight_.find(s);
            if (it == inflight_.end()) continue;
            // Set with the first piece: from now on the answer is accepted, the timeout runs, and
            // a disconnect counts the record as lost instead of returning it unlogged.
            it->second.Written = true;
            it->second.WrittenMs = now.Ms;
            it->second.WrittenAt = now;
            ++sentByCommand_[it->second.Rec.Command];
            ++counts_["record_transmissions"];
            if (it->second.Rec.Attempts > 1) ++counts_["records_resent"];
            if (current_->Pieces.size() > 1) it->second.Faults.push_back("split");
        }
    }
    if (nextPieceMs_ > now.Ms) return std::nullopt;
    std::string piece = current_->Pieces[nextPiece_++];
    nextPieceMs_ = now.Ms + options_.Faults.SplitPauseMs;
    // An answer counts as written only with its last piece, as the driver cannot read it before;
    // the drop window starts here.
    if (nextPiece_ == current_->Pieces.size()) {
        for (uint64_t serial : current_->Jobs) {
            auto it = jobs_.find(serial);
            if (it == jobs_.end()) continue;
            it->second.AnswerWritten = true;
            it->second.AnswerWrittenMs = now.Ms;
        }
        current_.reset();
    }
    counts_["bytes_sent"] += static_cast<int64_t>(piece.size());
    return piece;
}

bool Simulator::DropDue(const Clock& now) const {
    // The qualified name picks the free function; the plain name would find this member instead.
    return connected_ && pbxsim::DropDue(options_.Faults, openedMs_, now.Ms);
}

// How long the caller may sleep before something is due. Record timeouts, wake-ups and the
// settling of jobs are not looked up here; the limit of 50 ms makes sure they are noticed soon
// enough.
int64_t Simulator::WaitMs(const Clock& now) const {
    int64_t wait = 50;
    // Something due in 20 ms cuts the wait to 20, and something overdue cuts it to 0 instead of a
    // negative number.
    auto consider = [&](int64_t at) { wait = std::min(wait, std::max<int64_t>(0, at - now.Ms)); };
    // Nothing can go out before the silence ends, so queued frames are not considered; counting
    // them would give waits of 0 and a busy loop.
    if (Silent(now)) {
        consider(start_.Ms + SilenceEnd(options_.Faults, now.Ms - start_.Ms));
    } else if (connected_) {
        if (current_) consider(nextPieceMs_);
        if (!queue_.empty()) consider(queue_.front().DueMs);
        if (!buffer_.empty() && static_cast<int>(inflight_.size()) < options_.Window) consider(now.Ms);
    }
    const TrafficOptions& t = options_.Traffic;
    if (t.ChargeEveryMs > 0) consider(nextChargeMs_);
    if (t.StatusEveryMs > 0) consider(nextStatusMs_);
    if (t.KeepAliveEveryMs > 0) consider(nextKeepAliveMs_);
    if (connected_ && options_.Faults.DropEveryMs > 0) consider(openedMs_ + options_.Faults.DropEveryMs);
    return wait;
}

void Simulator::Finish(const Clock& now) {
    // Must come before the summary, as it settles open records and jobs and so changes the counts.
    // If the connection is already closed, it does nothing.
    Disconnected(now, "exit");
    // Includes records that the disconnect put back for sending again, so one record can count as
    // both lost and unsent.
    counts_["records_unsent"] = static_cast<int64_t>(buffer_.size());
    Json line;
    line["time"] = IsoLocalTime(now.Wall);
    line["ms"] = now.Ms - start_.Ms;
    line["kind"] = "summary";
    line["connections"] = connections_;
    // A fixed list, so each summary has the same fields in the same order, with 0 for what did not
    // occur.
    for (const char* key : {"records_generated",    "record_transmissions",
                            "records_acknowledged", "records_error-acknowledged",
                            "records_lost",         "records_damaged",
                            "records_resent",       "records_unsent",
                            "records_overflowed",   "jobs_received",
                            "jobs_confirmed",       "jobs_refused",
                            "jobs_ack-lost",        "jobs_in_drop_window",
                            "stray_answers",        "unparsed",
                            "disconnections",       "drops",
                            "sequence_gaps",        "frames_queued",
                            "frames_split",         "noise_outside",
                            "noise_between",        "noise_inside",
                            "bytes_sent",           "bytes_received"}) {
        std::string name = key;
        // Outcomes contain dashes, the summary's names do not: "jobs_ack-lost" is written as
        // "jobs_ack_lost". The counter is still looked up under its original key.
        std::replace(name.begin(), name.end(), '-', '_');
        auto it = counts_.find(key);
        line[name] = it == counts_.end() ? 0 : it->second;
    }
    line["sent_by_command"] = sentByCommand_;
    line["received_by_command"] = receivedByCommand_;
    log_.Write(line);
}

}  // namespace pbxsim
