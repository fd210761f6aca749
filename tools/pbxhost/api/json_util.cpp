// json_util.cpp: amounts, times, nullable columns and paging parameters.
#include "json_util.h"

#include <charconv>
#include <system_error>

#include "local_time.h"
#include "texts.h"

namespace pbxhost::api {

// The export's rule, so the API and the CSV never print one amount two ways.
std::string AmountText(double amount) { return pbxhost::AmountText(amount); }

std::string IsoOfUnix(int64_t instant) { return IsoLocal(instant); }

// Tries each kind of value in turn and keeps a number a JSON number, not text. A caller that needs
// a string must therefore test for one, as JobJson does with created_at.
nlohmann::json TextOrNull(const Row& row, std::string_view name) {
    const Value* value = FieldOf(row, name);
    if (value == nullptr) {
        return nullptr;
    }
    if (const auto* text = std::get_if<std::string>(value)) {
        return *text;
    }
    if (const auto* number = std::get_if<int64_t>(value)) {
        return *number;
    }
    if (const auto* real = std::get_if<double>(value)) {
        return *real;
    }
    // The field exists but holds none of the three kinds above, as a NULL column does.
    return nullptr;
}

// Only a stored integer passes: a text such as "12" or a real such as 12.0 comes out as null, with
// no conversion.
nlohmann::json IntOrNull(const Row& row, std::string_view name) {
    const Value* value = FieldOf(row, name);
    if (value == nullptr) {
        return nullptr;
    }
    if (const auto* number = std::get_if<int64_t>(value)) {
        return *number;
    }
    return nullptr;
}

std::optional<int64_t> ParseWholeNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // A lone "-" has no digits after its sign and is refused just below.
    size_t digitsFrom = text.front() == '-' ? 1 : 0;
    if (digitsFrom == text.size()) {
        return std::nullopt;
    }
    for (size_t i = digitsFrom; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone may still be too large: "9223372036854775808", one above the int64_t maximum,
    // makes from_chars report out of range.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Response> ParseIdParam(const Request& request, const std::string& what, int64_t* id) {
    const auto found = request.Params.find("id");
    const std::optional<int64_t> value =
        found == request.Params.end() ? std::nullopt : ParseWholeNumber(found->second);
    // "0" and "-3" parse as whole numbers but fail the second test. `id` is left untouched on a
    // refusal.
    if (!value || *value < 1) return Problem(400, "Bad Request", what + "'s id is a whole number from 1", "id");
    *id = *value;
    return std::nullopt;
}

std::optional<Response> ParseLimitAfter(const Request& request, int64_t maxLimit, int64_t defLimit, int64_t* limit,
                                        int64_t* after) {
    *limit = defLimit;
    *after = 0;
    // The default stands only while the parameter is absent. A value that is given but wrong is
    // refused, not clamped: with a maximum of 1000, "1001" gets the 400.
    if (const auto text = request.QueryValue("limit")) {
        const auto value = ParseWholeNumber(*text);
        if (!value || *value < 1 || *value > maxLimit) {
            return Problem(400, "Bad Request",
                           "limit must be a whole number from 1 to " + std::to_string(maxLimit), "limit");
        }
        *limit = *value;
    }
    // In ListJobs this is an exclusive cursor, the last id already seen: after=100 continues with
    // ids above 100, and 0 starts from id 1.
    if (const auto text = request.QueryValue("after")) {
        const auto value = ParseWholeNumber(*text);
        if (!value || *value < 0) {
            return Problem(400, "Bad Request", "after must be a whole number, 0 or more", "after");
        }
        *after = *value;
    }
    return std::nullopt;
}

}  // namespace pbxhost::api
