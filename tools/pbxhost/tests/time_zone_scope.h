// time_zone_scope.h: TZ set for one scope of a test, for this process and
// the programs it starts, and put back as it was (set or unset) after it.
#ifndef PBXHOST_TESTS_TIME_ZONE_SCOPE_H
#define PBXHOST_TESTS_TIME_ZONE_SCOPE_H

#include <cstdlib>
#include <ctime>
#include <string>

namespace pbxhost::test {

class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        hadTz_ = old != nullptr;
        if (hadTz_) oldTz_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZoneScope() {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    bool hadTz_ = false;
    std::string oldTz_;
};

}  // namespace pbxhost::test

#endif
