// command_prune.cpp: `prune`: remove old records, never a pending job.
#include <cstdio>

#include "commands.h"
#include "local_time.h"

namespace pbxhost {

// Deletes stored records older than a given local day and prints how many of each kind went. The
// day is turned into the instant at which it starts, and a day later than today is refused before
// the database is opened, so a bad date touches nothing. The store then does the deletion in one
// call, where the charges flag is passed on, and fills the counts for the summary line.
int PruneCommand(const std::string& db, const std::string& beforeText, bool charges) {
    int64_t before = 0;
    std::string why;
    if (!StartOfDay(beforeText, 0, &before, &why)) return Complain(kUsage, why);
    // A day after today would remove today's records, the run's current
    // ones among them.
    const std::string today = IsoLocal(NowInstant()).substr(0, 10);
    int64_t todayStart = 0;
    // Both sides are starts of days, so today itself passes: with today 2024-05-10, a limit of
    // 2024-05-10 is equal and accepted, while 2024-05-11 is greater and refused.
    if (StartOfDay(today, 0, &todayStart, &why) && before > todayStart)
        return Complain(kUsage,
                        "--before " + beforeText + " is after today (" + today + "); give today or an earlier day");
    int status = 0;
    std::unique_ptr<Store> store = OpenExisting(db, &status);
    if (!store) return status;
    Store::PruneCounts counts;
    std::string error;
    if (!store->Prune(before, charges, &counts, &error)) return Complain(kFailed, error);
    std::printf(
        "pruned %lld messages, %lld link events, %lld room status, %lld wake-up events, %lld finished jobs " "(%lld attempts), %lld charges, %lld events, %lld idempotency keys\n",
        static_cast<long long>(counts.Messages), static_cast<long long>(counts.LinkEvents),
        static_cast<long long>(counts.RoomStatus), static_cast<long long>(counts.WakeUpEvents),
        static_cast<long long>(counts.Jobs), static_cast<long long>(counts.JobAttempts),
        static_cast<long long>(counts.Charges), static_cast<long long>(counts.Events),
        static_cast<long long>(counts.IdempotencyKeys));
    return 0;
}

}  // namespace pbxhost
