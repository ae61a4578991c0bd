#pragma once
// RFC 3339 date-time texts in UTC, as the job system and the error log write them:
// "2024-05-01T12:30:45+00:00", "2024-05-01T12:30:45.120+00:00". The offset is always the
// numeric "+00:00" (never "Z"); fractional seconds appear only when they are not zero, with 3,
// 6 or 9 digits, as few as keep every non-zero digit.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::runtime::rfc3339 {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Formats a point in time in UTC. Years outside 0000..9999 are written with as many digits as
// they need (and a sign below zero); RFC 3339 itself only covers four-digit years.
// A system_clock::time_point converts to SysTime implicitly.
std::string format_utc(SysTime t);

// The current wall-clock time, formatted with format_utc.
std::string now_utc();

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". 'T' may also be 't' or a blank,
// 'Z' may be 'z'; the fraction may have 1 to 9 digits (further digits are refused). A leap
// second (":60") is taken as the last nanosecond of its minute. Gives nothing for any text that
// does not follow the form or names an impossible date.
std::optional<SysTime> parse(std::string_view text);

}  // namespace vantrel::runtime::rfc3339
