/*
 * Converts between nanosecond system-clock instants and RFC 3339 text. Formatting splits an
 * instant into a UTC day and the time within it, then appends the shortest exact fraction of 3, 6
 * or 9 digits. Parsing walks fixed positions up to the seconds, then an optional fraction and a
 * mandatory offset, and checks the ranges of date and time before it builds the instant.
 */
#include "runtime/rfc3339.hpp"

#include <cstdint>
#include <cstdio>

namespace vantrel::runtime::rfc3339 {
namespace {

using namespace std::chrono;

// Bounds are checked before any character is read, and `out` is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_utc(SysTime t) {
  // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: -1 ns gives
  // 1969-12-31 and 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  std::int64_t nanos = tod.subseconds().count();

  char buf[64];
  int year = static_cast<int>(ymd.year());
  int n = std::snprintf(buf, sizeof buf, year >= 0 && year <= 9999 ? "%04d-%02u-%02uT%02d:%02d:%02d" : "%+05d-%02u-%02uT%02d:%02d:%02d",
                        year, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[16];
    // 120'000'000 ns becomes ".120", 1'500 ns becomes ".000001500".
    if (nanos % 1'000'000 == 0)
      n = std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    else if (nanos % 1'000 == 0)
      n = std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
    else
      n = std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out.append(frac, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string now_utc() { return format_utc(system_clock::now()); }

std::optional<SysTime> parse(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test comes before the first direct index; with 19 characters present, s[4] to s[16]
  // can be read unchecked.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t count = pos - start;
    if (count == 0 || count > 9) return std::nullopt;
    // Pads on the right to nine digits, so ".12" gives 120'000'000 ns.
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < count ? s[start + i] - '0' : 0);
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the offset, not even a blank.
  if (pos != s.size()) return std::nullopt;

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  bool leap = sec == 60;
  if (leap) {
    // Replaces any fraction that was given: 23:59:60.5 becomes 23:59:59.999999999.
    sec = 59;
    nanos = 999'999'999;
  }
  SysTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  // Local time is UTC plus the offset, so it is subtracted: 14:30+02:00 is 12:30 UTC.
  return t - minutes{offset_minutes};
}

}  // namespace vantrel::runtime::rfc3339
