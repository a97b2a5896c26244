/*
 * Turns instants into UTC text and reads text back into instants. Readers step a Scanner over the
 * text to fill a Parts, and toTime checks the Parts and converts them; the formatters go the other
 * way through civil and fractionText. ParseStoredTime tries the written form first and then the
 * looser ones. Both RFC 3339 functions share one reader and differ only in whether the instant
 * must also fit a Time.
 */
#include "platform/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace tarsen {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  // For blank-only text substr would throw on npos, so the empty view is returned first.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Broken-down parts of a date and time as read from text.
struct Parts {
  // The zeros stand for what a form leaves out: a bare date is midnight UTC. Month and day have no
  // such default, since validParts refuses a zero in either.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset_seconds = 0;  // east of UTC
};

// A forward-only reader over the text; every reader returns false and leaves
// the position undefined when the text does not match.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool takeAny(std::string_view cs) {
    if (pos_ < s_.size() && cs.find(s_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool digits(int n, int& out) {
    // pos_ never passes the end, so the unsigned subtraction cannot wrap. Exactly n digits are
    // needed: "7" fails where two are asked for.
    if (s_.size() - pos_ < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // One or more digits after the decimal point, at most max_digits of them.
  bool fraction(size_t max_digits, int64_t& nanos) {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    size_t n = pos_ - start;
    if (n == 0 || n > max_digits) return false;
    int64_t v = 0;
    // Scales to nanoseconds by padding to nine places: "5" becomes 500000000. Digits after the
    // ninth are dropped without rounding.
    for (size_t i = 0; i < 9; ++i) v = v * 10 + (i < n ? s_[start + i] - '0' : 0);
    nanos = v;
    return true;
  }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool readDate(Scanner& sc, Parts& p) {
  return sc.digits(4, p.year) && sc.take('-') && sc.digits(2, p.month) && sc.take('-') &&
         sc.digits(2, p.day);
}

bool readClock(Scanner& sc, Parts& p, bool with_seconds) {
  if (!(sc.digits(2, p.hour) && sc.take(':') && sc.digits(2, p.minute))) return false;
  if (!with_seconds) return true;
  return sc.take(':') && sc.digits(2, p.second);
}

// "±hh:mm" (colon form) or "±hhmm" (compact form).
bool readOffset(Scanner& sc, Parts& p, bool colon) {
  int sign = 0;
  if (sc.take('+')) {
    sign = 1;
  } else if (sc.take('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hh = 0, mm = 0;
  if (!sc.digits(2, hh)) return false;
  if (colon && !sc.take(':')) return false;
  if (!sc.digits(2, mm)) return false;
  if (hh > 23 || mm > 59) return false;
  // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
  p.offset_seconds = sign * (hh * 3600 + mm * 60);
  return true;
}

// Whether the parts name a real calendar date and clock, at any year.
bool validParts(const Parts& p) {
  using namespace std::chrono;
  // ok() knows month lengths and leap years, so 30 February fails here. Only upper limits are
  // tested for the clock because Scanner::digits cannot yield a negative number; a leap second
  // (60) is refused.
  return year_month_day{year{p.year}, month{static_cast<unsigned>(p.month)},
                        day{static_cast<unsigned>(p.day)}}
             .ok() &&
         p.hour <= 23 && p.minute <= 59 && p.second <= 59;
}

// Instants hold int64 nanoseconds (years 1677 to 2262): the sum is taken in
// seconds, which cannot overflow for four-digit years, and an instant outside
// that span is no Time at all.
std::optional<Time> toTime(const Parts& p) {
  using namespace std::chrono;
  if (!validParts(p)) return std::nullopt;
  const sys_days date{year{p.year} / month{static_cast<unsigned>(p.month)} /
                      day{static_cast<unsigned>(p.day)}};
  // The offset is subtracted because local time east of UTC runs ahead: 17:26:37 at +02:00 is
  // 15:26:37 UTC.
  const int64_t secs = (sys_seconds{date} + hours{p.hour} + minutes{p.minute} + seconds{p.second} -
                        seconds{p.offset_seconds})
                           .time_since_epoch()
                           .count();
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t max_secs = Time::max().time_since_epoch().count() / kNanosPerSecond;
  const int64_t min_secs = Time::min().time_since_epoch().count() / kNanosPerSecond;
  // The divisions cut off a part of a second, so the two boundary seconds fit only partly.
  // Refusing them whole keeps the multiplication and the added nanos below within int64.
  if (secs >= max_secs || secs <= min_secs) return std::nullopt;
  return Time{nanoseconds{secs * kNanosPerSecond + p.nanos}};
}

// The stored form: date, blank, clock with optional fraction, blank, compact
// offset, blank, zone name (any non-blank run).
std::optional<Time> parseWrittenForm(std::string_view s) {
  Scanner sc(s);
  Parts p;
  if (!readDate(sc, p) || !sc.take(' ') || !readClock(sc, p, true)) return std::nullopt;
  // Once a point is taken, digits must follow: "37. +0000 UTC" is refused rather than read as a
  // whole second.
  if (sc.take('.') && !sc.fraction(9, p.nanos)) return std::nullopt;
  if (!sc.take(' ') || !readOffset(sc, p, false) || !sc.take(' ')) return std::nullopt;
  std::string_view zone = sc.rest();
  // The zone name is checked only for its shape; the numeric offset alone shifts the instant.
  if (zone.empty() || zone.find_first_of(kBlanks) != std::string_view::npos) return std::nullopt;
  return toTime(p);
}

// The other accepted forms, tried from the longest.
std::optional<Time> parseLooseForm(std::string_view s) {
  {
    // Each attempt starts with a new Scanner and Parts, since a failed one leaves the position and
    // some fields changed.
    Scanner sc(s);
    Parts p;
    if (readDate(sc, p) && sc.takeAny(" T") && readClock(sc, p, true)) {
      bool ok = true;
      if (sc.take('.')) ok = sc.fraction(9, p.nanos);
      // Text left after the clock must be an offset in the colon form, and done() then refuses
      // anything behind it.
      if (ok && !sc.done()) ok = readOffset(sc, p, true);
      if (ok && sc.done()) return toTime(p);
    }
  }
  {
    Scanner sc(s);
    Parts p;
    if (readDate(sc, p) && sc.takeAny(" T") && readClock(sc, p, false) && sc.done()) {
      return toTime(p);
    }
  }
  {
    Scanner sc(s);
    Parts p;
    if (readDate(sc, p) && sc.done()) return toTime(p);
  }
  return std::nullopt;
}

struct Civil {
  int year;
  unsigned month, day;
  int64_t hour, minute, second, nanos;
};

Civil civil(Time t) {
  using namespace std::chrono;
  // floor rounds towards the past, which matters before 1970: one nanosecond before the epoch
  // gives 1969-12-31 and 23:59:59.999999999. Rounding towards zero would give 1970-01-01 with a
  // negative clock.
  auto dp = floor<days>(t);
  year_month_day ymd{dp};
  hh_mm_ss<nanoseconds> hms{t - dp};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               hms.hours().count(),
               hms.minutes().count(),
               hms.seconds().count(),
               hms.subseconds().count()};
}

// ".123" for 123 ms; empty for a whole second.
std::string fractionText(int64_t nanos) {
  if (nanos == 0) return {};
  // Padding to nine digits before the zeros are stripped keeps the leading ones: 5000000 becomes
  // "005000000", then ".005".
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

Time NowUTC() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string FormatStoredTime(Time t) {
  Civil c = civil(t);
  // Text order follows time order because the fields have fixed widths and run from year to
  // second, and the blank after the clock sorts before both "." and the digits: a whole second
  // comes before its fractions, and ".12" before ".123".
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} +0000 UTC", c.year, c.month,
                     c.day, c.hour, c.minute, c.second, fractionText(c.nanos));
}

std::string FormatRFC3339(Time t) {
  Civil c = civil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, fractionText(c.nanos));
}

Result<Time> ParseStoredTime(std::string_view text) {
  std::string_view s = text;
  // The cut comes before the trim so that the blank in front of "m=" goes too; left in place, it
  // would count as part of the zone name and fail the written form.
  if (auto m = s.find("m="); m != std::string_view::npos) s = s.substr(0, m);
  s = trim(s);
  if (auto t = parseWrittenForm(s)) return *t;
  // Dropped only after the written form has failed, so that a zone name ending in "Z" is still
  // read whole there.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  if (auto t = parseLooseForm(s)) return *t;
  return Err(fmt::format("cannot read time {:?}", std::string(text)));
}

namespace {

// Checks the shape only, apart from the offset's range; callers must still pass the parts to
// toTime or validParts.
bool readRFC3339(std::string_view text, Parts& p) {
  Scanner sc(text);
  bool ok = readDate(sc, p) && sc.takeAny("Tt") && readClock(sc, p, true);
  if (ok && sc.take('.')) ok = sc.fraction(64, p.nanos);
  // "Z" leaves the offset at zero. Without it an offset is required, so a time with no zone is
  // refused, unlike in ParseStoredTime.
  if (ok && !sc.takeAny("Zz")) ok = readOffset(sc, p, true);
  return ok && sc.done();
}

std::string rfc3339Error(std::string_view text) {
  return fmt::format("cannot read RFC 3339 time {:?}", std::string(text));
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) {
  Parts p;
  if (readRFC3339(text, p)) {
    // A wrong shape, an impossible date and an instant outside the span all end in the same error.
    if (auto t = toTime(p)) return *t;
  }
  return Err(rfc3339Error(text));
}

Status CheckRFC3339(std::string_view text) {
  Parts p;
  // validParts replaces toTime here because no instant is built, so the span of a Time sets no
  // limit.
  if (readRFC3339(text, p) && validParts(p)) return Ok();
  return Err(rfc3339Error(text));
}

}  // namespace tarsen
