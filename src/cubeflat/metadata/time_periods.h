// Time periods as dates: the first day of a period that a PX time code
// names ("2024", "2024Q1", "20241", "2024M01", "2024W05", "20240131"), for
// the frequency TIMEVAL gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cubeflat_detail {

// Days since 1970-01-01 of the first day of the period `code` names, for
// TIMEVAL's unit `frequency` as written ("A1", "Q1", "K", "Å", ...; its
// first letter counts, in any case: A/Å/Y years, H half-years, T tertials,
// Q/K quarters, M months, W ISO weeks, D days). nullopt when the code does
// not name a period of that frequency, or the frequency is unknown.
std::optional<std::int32_t> period_start(std::string_view code,
                                         std::string_view frequency);

// The time dimension given as dates: per value of dimension `dim`, the
// first day of its period.
struct TimeDates {
  std::size_t dim = 0;
  std::vector<std::int32_t> days;  // since 1970-01-01
};

// The periods from `first` to `last` (TIMEVAL's range form,
// `TLIST(A1,"1994"-"1996")`), written as the ends are, zeros and all:
// "1994", "1995", "1996"; "0001", "0002"; "2023Q4", "2024Q1"; "202312",
// "202401"; ISO weeks "2024W52", "2025W01". Empty when the ends are not
// periods of one form of a year-based unit or of weeks, or out of order
// (the caller then keeps the two ends as written).
std::vector<std::string> period_range(std::string_view first,
                                      std::string_view last,
                                      std::string_view frequency);

// Days since 1970-01-01 as "YYYY-MM-DD".
std::string iso_date(std::int32_t days);

}  // namespace cubeflat_detail
