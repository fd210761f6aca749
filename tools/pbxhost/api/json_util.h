// json_util.h: the JSON texts the API's routes share: amounts, times,
// nullable columns and the paging parameters of every list.
//
// What it guarantees: an amount is the shortest plain decimal text that
// reads back as the same double (never a binary rounding shown, never an
// exponent), as the billing export writes it; a time is ISO
// 8601 local with its UTC offset; a column that is NULL (or absent) is JSON
// null; `limit` and `after` are whole decimal numbers in range or the
// request is answered with one 400 problem naming the parameter, as is a
// route's {id} that is no whole number from 1.
#ifndef PBXHOST_API_JSON_UTIL_H
#define PBXHOST_API_JSON_UTIL_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api.h"
#include "store.h"

namespace pbxhost::api {

// "0.1" for 0.1, "12" for 12.0, "100000" for 1e5, "0.0000001" for 1e-7.
std::string AmountText(double amount);

// "2026-12-24T07:30:00+01:00" for an instant, in the process's time zone.
std::string IsoOfUnix(int64_t instant);

// The named field as JSON: its text, its number, or null when it is NULL or
// the row has no such field.
nlohmann::json TextOrNull(const Row& row, std::string_view name);
// The named integer field as JSON, null when NULL or absent.
nlohmann::json IntOrNull(const Row& row, std::string_view name);

// A whole number in decimal digits with an optional leading '-', within
// int64_t; nothing for anything else (empty, "+1", "1.0", " 1", overflow).
std::optional<int64_t> ParseWholeNumber(std::string_view text);

// The route's {id} capture: a whole number from 1. Nothing when it is one
// (then in `id`); else the 400 problem naming "id", saying what `what`'s id
// must be ("a job's id is a whole number from 1").
std::optional<Response> ParseIdParam(const Request& request, const std::string& what, int64_t* id);

// The query's `limit` (1..maxLimit, defLimit when absent) and `after` (0 or
// more, 0 when absent). Nothing when both are good; else the 400 problem
// naming the first bad one.
std::optional<Response> ParseLimitAfter(const Request& request, int64_t maxLimit, int64_t defLimit, int64_t* limit,
                                        int64_t* after);

}  // namespace pbxhost::api

#endif
