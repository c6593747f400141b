// Times of records: the three readings of a time field, and the row form.
#include <charconv>
#include <cstdio>
#include <string>

#include "platform/tidewell/organize/internal.h"

namespace vemra::organize::detail {
namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: April is 1, and (153 + 2) / 5 =
  // 31, the length of March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, by the same March-based years and 400-year eras of 146097 days.
void civilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing. On the last day of an era, 146096, they
  // give (146096 - 100 + 4 - 1) / 365 = 399; without the final term it would be 400, one year too
  // far.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp + (mp < 10 ? 3 : -9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; date checks that first.
int64_t daysIn(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// `n` decimal digits at s[*i].
bool digits(std::string_view s, size_t* i, size_t n, int64_t* out) {
  // On failure neither the position nor the output changes. Signs and spaces are not digits, so
  // they fail too.
  if (*i + n > s.size()) return false;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

// A failure can leave the position partway through the text, so callers give up or begin again
// from a fresh one.
bool date(std::string_view s, size_t* i, int64_t* days) {
  int64_t y, m, d;
  if (!digits(s, i, 4, &y) || *i >= s.size() || s[(*i)++] != '-' || !digits(s, i, 2, &m) || *i >= s.size() ||
      s[(*i)++] != '-' || !digits(s, i, 2, &d)) {
    return false;
  }
  if (m < 1 || m > 12 || d < 1 || d > daysIn(y, m)) return false;
  *days = daysFromCivil(y, m, d);
  return true;
}

std::optional<Time> rfc3339(std::string_view s) {
  size_t i = 0;
  int64_t days, hh, mm, ss;
  if (!date(s, &i, &days) || i >= s.size() || s[i++] != 'T' || !digits(s, &i, 2, &hh) || i >= s.size() ||
      s[i++] != ':' || !digits(s, &i, 2, &mm) || i >= s.size() || s[i++] != ':' || !digits(s, &i, 2, &ss)) {
    return std::nullopt;
  }
  // A leap second written as 60 is refused, as is hour 24.
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded.
      if (n < 9) nsec = nsec * 10 + (s[i] - '0');
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; n < 9; ++n) nsec *= 10;
  }
  // A zone is required; a time without one is not accepted.
  if (i >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int64_t sign = s[i++] == '-' ? -1 : 1;
    int64_t oh, om;
    if (!digits(s, &i, 2, &oh) || i >= s.size() || s[i++] != ':' || !digits(s, &i, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Subtracting the offset gives UTC: 12:00:00+02:00 is stored as 10:00:00.
  return Time{days * 86400 + hh * 3600 + mm * 60 + ss - offset, nsec};
}

bool integer(std::string_view s, int64_t* out) {
  // from_chars takes a minus sign but no plus, so one plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<Time> timestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto t = rfc3339(text)) return t;
  size_t i = 0;
  int64_t days;
  if (date(text, &i, &days) && i == text.size()) return Time{days * 86400, 0};
  int64_t sec;
  // Tried last, as seconds since 1970: "2024" is no full date, so it means 2024 seconds.
  if (integer(text, &sec)) return Time{sec, 0};
  return std::nullopt;
}

std::string formatTime(Time t) {
  int64_t days = t.sec / 86400, rem = t.sec % 86400;
  // Brings the remainder into 0 to 86399 for times before 1970: -1 becomes day -1, second 86399,
  // or 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y, m, d;
  civilFromDays(days, &y, &m, &d);
  // rfc3339 reads only four-digit years, so other times are written as plain seconds and
  // nanoseconds. Integer fields can reach such years.
  if (y < 0 || y > 9999) return Format("@%lld.%d", static_cast<long long>(t.sec), t.nsec);
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                   static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                   static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  // Trailing zeros are cut, so 500000000 gives ".5"; a nonzero value always leaves a digit to stop
  // at.
  if (t.nsec != 0) {
    n = snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac(buf, static_cast<size_t>(n));
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out.push_back('Z');
  return out;
}

// Must read back both forms that formatTime writes, since lineKey fails the row when a valid time
// does not parse.
std::optional<Time> parseRowTime(std::string_view text) {
  if (!text.empty() && text[0] == '@') {
    const size_t dot = text.find('.');
    int64_t sec, nsec;
    // In "@-5.7" the dot is at 3, so the seconds are the two characters from 1, "-5". The
    // nanoseconds are a plain number, not a decimal fraction: 7 means 7 ns.
    if (dot == std::string_view::npos || !integer(text.substr(1, dot - 1), &sec) ||
        !integer(text.substr(dot + 1), &nsec) || nsec < 0 || nsec > 999999999) {
      return std::nullopt;
    }
    return Time{sec, static_cast<int32_t>(nsec)};
  }
  return rfc3339(text);
}

}  // namespace vemra::organize::detail
