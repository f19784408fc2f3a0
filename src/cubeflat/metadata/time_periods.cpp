// Time periods as dates: PX time codes read for their TIMEVAL frequency.
#include "cubeflat/metadata/time_periods.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cubeflat_detail {

namespace {

// Period lengths a TIMEVAL frequency can name.
enum class Unit { year, half, tertial, quarter, month, week, day };

// Only leading spaces are dropped and only the first letter decides, so "Quarter" and "q" both
// give quarter.
std::optional<Unit> unit_of(std::string_view frequency) {
  while (!frequency.empty() && frequency.front() == ' ') {
    frequency.remove_prefix(1);
  }
  // Å and å in UTF-8 and in the Latin code pages: years in Nordic files.
  if (frequency.substr(0, 2) == "\xC3\x85" ||
      frequency.substr(0, 2) == "\xC3\xA5" ||
      (!frequency.empty() &&
       (frequency[0] == '\xC5' || frequency[0] == '\xE5'))) {
    return Unit::year;
  }
  // An empty or all-space frequency has no unit.
  if (frequency.empty()) return std::nullopt;
  switch (frequency[0]) {
    case 'A':
    case 'a':
    case 'Y':
    case 'y':
      return Unit::year;
    case 'H':
    case 'h':
    case 'S':
    case 's':
      return Unit::half;
    case 'T':
    case 't':
      return Unit::tertial;
    case 'Q':
    case 'q':
    case 'K':
    case 'k':
      return Unit::quarter;
    case 'M':
    case 'm':
      return Unit::month;
    case 'W':
    case 'w':
      return Unit::week;
    case 'D':
    case 'd':
      return Unit::day;
    default:
      return std::nullopt;
  }
}

// ASCII digits only.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar
// (Howard Hinnant's days_from_civil).
std::int32_t days_from_civil(int y, int m, int d) {
  // Counts years from March so a leap day falls at the year's end and month lengths before it are
  // fixed.
  y -= m <= 2 ? 1 : 0;
  // Floor division into 400-year eras, so negative years round down instead of toward zero.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Day of the March-based year; e.g. 1970-01-01 gives era 4, yoe 369, doy 306, and the result 0.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects m from 1 to 12; period_start checks the month first.
int days_in_month(int y, int m) {
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

// Monday of ISO week `w` of year `y`; nullopt for a week the year lacks.
std::optional<std::int32_t> iso_week_start(int y, int w) {
  const std::int32_t jan4 = days_from_civil(y, 1, 4);
  // 1970-01-01 was a Thursday: weekday 0 = Monday.
  const int weekday = static_cast<int>(((jan4 % 7) + 7 + 3) % 7);
  const std::int32_t week1 = jan4 - weekday;
  const std::int32_t next_week1 = [&] {
    const std::int32_t next_jan4 = days_from_civil(y + 1, 1, 4);
    return next_jan4 - static_cast<int>(((next_jan4 % 7) + 7 + 3) % 7);
  }();
  const std::int32_t start = week1 + (w - 1) * 7;
  // A week valid only if its Monday comes before next year's week 1, so week 53 exists only in
  // years that have it.
  if (w < 1 || start >= next_week1) return std::nullopt;
  return start;
}

// Periods per year for units with a fixed count; 0 tells callers weeks and days need other
// handling.
int periods_per_year(Unit unit) {
  switch (unit) {
    case Unit::year:
      return 1;
    case Unit::half:
      return 2;
    case Unit::tertial:
      return 3;
    case Unit::quarter:
      return 4;
    case Unit::month:
      return 12;
    default:
      return 0;  // weeks and days: no fixed count
  }
}

// A period code cut into its year, the letters after it and the number of
// the period within the year ("2024M01": 2024, "M", 1 written in 2 digits).
struct PeriodCode {
  int year = 0;
  std::size_t year_digits = 0;  // as written: "0001" keeps its zeros
  std::string_view letters;
  int number = 1;
  std::size_t digits = 0;
};

// Splits e.g. "2024M01" into year 2024, letters "M", number 1 with 2 digits.
std::optional<PeriodCode> cut_period(std::string_view code) {
  std::size_t at = 0;
  while (at < code.size() && is_digit(code[at])) ++at;
  // At least four leading digits are needed for a year.
  if (at < 4) return std::nullopt;
  PeriodCode period;
  // An all-digit code is all year unless 5 or 6 long: "2024" is year 2024, "202401" is year 2024
  // and period 1, "20240" year 2024 and period 0, later rejected.
  const std::size_t year_end = at == code.size() && at != 5 && at != 6 ? at : 4;
  for (std::size_t i = 0; i < year_end; ++i) {
    period.year = period.year * 10 + (code[i] - '0');
    // Caps the year so an all-digit code can't overflow int.
    if (period.year > 1000000) return std::nullopt;
  }
  period.year_digits = year_end;
  at = year_end;
  const std::size_t letters_start = at;
  while (at < code.size() && !is_digit(code[at])) ++at;
  period.letters = code.substr(letters_start, at - letters_start);
  period.digits = code.size() - at;
  // No trailing digits: a year-only code, number left at 1.
  if (period.digits == 0) return period;
  if (period.digits > 2) return std::nullopt;
  period.number = 0;
  for (; at < code.size(); ++at) {
    // A letter after the trailing digits, as in "2024M1a", fails the code.
    if (!is_digit(code[at])) return std::nullopt;
    period.number = period.number * 10 + (code[at] - '0');
  }
  return period;
}

}  // namespace

namespace {

// `n` in at least `width` digits, zeros before.
std::string padded(long long n, std::size_t width) {
  // Pads to the width of the first end so generated codes keep its written form.
  std::string text = std::to_string(n);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

// The ISO weeks from `from` to `to` ("2024W52", "2025W01"), written as
// `from` is; empty when either names a week its year lacks, or they are out
// of order.
std::vector<std::string> week_range(const PeriodCode& from,
                                    const PeriodCode& to) {
  // 53 when ISO week 53 exists in that year, else 52; e.g. 2020 has 53, so "2020W53" to "2021W01"
  // gives those two weeks.
  const auto weeks_in = [](int year) {
    return iso_week_start(year, 53) ? 53 : 52;
  };
  // Requires two-digit week numbers, weeks within each year, ends in order and a span of at most
  // 2000 years.
  if (from.digits != 2 || from.number < 1 || to.number < 1 ||
      from.number > weeks_in(from.year) || to.number > weeks_in(to.year) ||
      std::pair(to.year, to.number) < std::pair(from.year, from.number) ||
      to.year - from.year > 2000) {
    return {};
  }
  std::vector<std::string> periods;
  for (int year = from.year, week = from.number;
       std::pair(year, week) <= std::pair(to.year, to.number);) {
    // Year width and letters come from `from`, so "2024W52" to "2025W02" yields "2024W52",
    // "2025W01", "2025W02".
    periods.push_back(padded(year, from.year_digits) +
                      std::string(from.letters) + padded(week, 2));
    if (++week > weeks_in(year)) {
      week = 1;
      ++year;
    }
  }
  return periods;
}

}  // namespace

// Expands two period codes into every period from the first to the last inclusive, or empty when
// they can't be expanded.
std::vector<std::string> period_range(std::string_view first,
                                      std::string_view last,
                                      std::string_view frequency) {
  const std::optional<Unit> unit = unit_of(frequency);
  const int per_year = unit ? periods_per_year(*unit) : 0;
  const std::optional<PeriodCode> from = cut_period(first);
  const std::optional<PeriodCode> to = cut_period(last);
  // Both ends must share letters, digit counts, year width and length, so "2024Q1" with "2024K4"
  // or "2024M1" with "2024M12" gives empty.
  if (!from || !to || from->letters != to->letters ||
      from->digits != to->digits || first.size() != last.size() ||
      from->year_digits != to->year_digits) {
    return {};
  }
  if (unit == Unit::week) return week_range(*from, *to);
  // Days and unknown units give no range; years must carry no period number and other units must
  // carry one.
  if (per_year == 0 || (per_year == 1) != (from->digits == 0)) return {};
  // Counts periods from year 0: "2023Q3" is 2023*4+2 = 8094, "2024Q2" 8097, giving 2023Q3, 2023Q4,
  // 2024Q1, 2024Q2.
  const auto index = [per_year](const PeriodCode& p) {
    return static_cast<long long>(p.year) * per_year + (p.number - 1);
  };
  // Period numbers must lie in 1..per_year, ends in order, and the range under 100000 periods.
  if (from->number < 1 || from->number > per_year || to->number < 1 ||
      to->number > per_year || index(*to) < index(*from) ||
      index(*to) - index(*from) >= 100000) {
    return {};
  }
  std::vector<std::string> periods;
  for (long long i = index(*from); i <= index(*to); ++i) {
    std::string period = padded(i / per_year, from->year_digits);
    if (per_year > 1) {
      const std::string number = std::to_string(i % per_year + 1);
      period += from->letters;
      // Zero-pads to the first end's digit count, e.g. month 1 written "01" when the ends used two
      // digits.
      period.append(from->digits - std::min(from->digits, number.size()), '0');
      period += number;
    }
    periods.push_back(std::move(period));
  }
  return periods;
}

// Days since 1970-01-01 of the period's first day, or nullopt when the code doesn't fit the
// frequency.
std::optional<std::int32_t> period_start(std::string_view code,
                                         std::string_view frequency) {
  const std::optional<Unit> unit = unit_of(frequency);
  while (!code.empty() && code.front() == ' ') code.remove_prefix(1);
  while (!code.empty() && code.back() == ' ') code.remove_suffix(1);
  // Only codes starting with exactly four year digits are read.
  if (!unit || code.size() < 4) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_digit(code[i])) return std::nullopt;
  }
  const int year = (code[0] - '0') * 1000 + (code[1] - '0') * 100 +
                   (code[2] - '0') * 10 + (code[3] - '0');
  std::string_view rest = code.substr(4);
  // A year code must be the four digits alone.
  if (*unit == Unit::year) {
    if (!rest.empty()) return std::nullopt;
    return days_from_civil(year, 1, 1);
  }
  // The period's letter or separator ("Q", "K", "M", "W", "H", "T", "-",
  // " "), then digits only.
  while (!rest.empty() && !is_digit(rest.front())) {
    const char c = rest.front();
    if (c == '-' || c == ' ' || (c >= 'A' && c <= 'Z') ||
        (c >= 'a' && c <= 'z')) {
      rest.remove_prefix(1);
    } else {
      return std::nullopt;
    }
  }
  // One to five characters after the separator, and at most two separator characters: "2024M01" is
  // 7 long, within 2 + 4 + 2.
  if (rest.empty() || rest.size() > 5 || rest.size() + 4 + 2 < code.size()) {
    return std::nullopt;
  }
  int n = 0;
  int second = -1;  // a day of a month: "2024-01-31" or "20240131"
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (!is_digit(rest[i])) {
      // Only a day may hold one inner dash, splitting month from day.
      if (*unit != Unit::day || rest[i] != '-' || second >= 0) {
        return std::nullopt;
      }
      second = 0;
      continue;
    }
    (second >= 0 ? second : n) =
        (second >= 0 ? second : n) * 10 + (rest[i] - '0');
  }
  // Start month of period n of `count` per year, `months` long: quarter 3 gives month (3-1)*3+1 =
  // 7, July 1.
  const auto first_month = [&](int count,
                               int months) -> std::optional<std::int32_t> {
    if (n < 1 || n > count) return std::nullopt;
    return days_from_civil(year, (n - 1) * months + 1, 1);
  };
  switch (*unit) {
    case Unit::half:
      // Halves, tertials and quarters need one digit; months and weeks below need two.
      return rest.size() == 1 ? first_month(2, 6) : std::nullopt;
    case Unit::tertial:
      return rest.size() == 1 ? first_month(3, 4) : std::nullopt;
    case Unit::quarter:
      return rest.size() == 1 ? first_month(4, 3) : std::nullopt;
    case Unit::month:
      return rest.size() == 2 ? first_month(12, 1) : std::nullopt;
    case Unit::week:
      return rest.size() == 2 ? iso_week_start(year, n) : std::nullopt;
    case Unit::day: {
      // The compact form MMDD: "20240131" gives rest "0131", n 131, so month 1 and day 31.
      if (second < 0) {
        if (rest.size() != 4) return std::nullopt;
        second = n % 100;
        n /= 100;
      }
      // Rejects month 13, day 0 and days past the month's end, e.g. 2023-02-29.
      if (n < 1 || n > 12 || second < 1 || second > days_in_month(year, n)) {
        return std::nullopt;
      }
      return days_from_civil(year, n, second);
    }
    default:
      return std::nullopt;
  }
}

// Inverse of days_from_civil: 0 gives "1970-01-01".
std::string iso_date(std::int32_t days) {
  // Howard Hinnant's civil_from_days.
  const std::int32_t z = days + 719468;
  const std::int32_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int32_t doe = z - era * 146097;
  const std::int32_t yoe =
      (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int32_t mp = (5 * doy + 2) / 153;
  const std::int32_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int32_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int32_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  std::string out(10, '0');
  // Writes exactly `width` digits from the right into the fixed "YYYY-MM-DD" buffer.
  const auto put = [&out](std::size_t at, std::size_t width, std::int32_t v) {
    for (std::size_t i = width; i-- > 0; v /= 10) {
      out[at + i] = static_cast<char>('0' + v % 10);
    }
  };
  put(0, 4, y);
  out[4] = '-';
  put(5, 2, m);
  out[7] = '-';
  put(8, 2, d);
  return out;
}

}  // namespace cubeflat_detail
