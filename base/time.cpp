#include "base/time.hpp"

#include <cstdio>

namespace base::time {

using namespace std::chrono;

TimePoint now() { return floor<microseconds>(system_clock::now()); }

int64_t epoch_ms(TimePoint t) { return floor<milliseconds>(t).time_since_epoch().count(); }
int64_t now_epoch_ms() { return epoch_ms(now()); }
TimePoint from_epoch_ms(int64_t ms) { return TimePoint(milliseconds(ms)); }

namespace {

// digits: 0 (whole seconds), 3 (milliseconds) or 6 (microseconds).
std::string format(TimePoint t, int digits) {
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss<microseconds> tod(t - day);
  char out[40];
  int n = std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()),
                        int(tod.seconds().count()));
  long long us = tod.subseconds().count();
  if (digits == 3) n += std::snprintf(out + n, sizeof out - n, ".%03lld", us / 1000);
  if (digits == 6) n += std::snprintf(out + n, sizeof out - n, ".%06lld", us);
  out[n++] = 'Z';
  return std::string(out, static_cast<size_t>(n));
}

}  // namespace

std::string iso8601_s(TimePoint t) { return format(t, 0); }
std::string iso8601_ms(TimePoint t) { return format(t, 3); }
std::string iso8601_us(TimePoint t) { return format(t, 6); }

Result<TimePoint> parse_iso8601(std::string_view s) {
  auto bad = [&] {
    return Error{"invalid_time", "\"" + std::string(s.substr(0, 64)) + "\" is not an ISO-8601 UTC time."};
  };
  size_t i = 0;
  auto number = [&](size_t width, int& out) {
    if (i + width > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < width; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += width;
    return true;
  };
  auto expect = [&](auto... accepted) {
    if (i >= s.size() || ((s[i] != accepted) && ...)) return false;
    ++i;
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!number(4, y) || !expect('-') || !number(2, mo) || !expect('-') || !number(2, d) || !expect('T', 't', ' ') ||
      !number(2, h) || !expect(':') || !number(2, mi) || !expect(':') || !number(2, sec))
    return bad();
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();

  long long us = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 6) us = us * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    for (int k = digits; k < 6; ++k) us *= 10;
  }

  int offset_minutes = 0;
  if (expect('Z', 'z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!number(2, oh) || !expect(':') || !number(2, om) || oh > 23 || om > 59) return bad();
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();

  TimePoint t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + microseconds(us);
  return t - minutes(offset_minutes);
}

}  // namespace base::time
