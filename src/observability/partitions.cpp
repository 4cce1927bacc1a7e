/*
 * Turns a point in time into the monthly partition of the metrics table that covers it, and that
 * partition into the SQL that creates it.
 */
#include "observability/partitions.h"

#include <ctime>
#include <fmt/format.h>

namespace kestal::obs {

YearMonth YearMonth::Plus(int n) const {
  // Work on a zero-based month count so negative steps wrap correctly too.
  long total = static_cast<long>(Year) * 12 + (Month - 1) + n;
  // Division rounds toward zero, so a negative total leaves a negative remainder, corrected below
  // by borrowing a year. January 2026 minus 1 gives 24311, which is year 2025 and month index 11,
  // so December 2025.
  long year = total / 12;
  long month0 = total % 12;
  if (month0 < 0) {
    month0 += 12;
    --year;
  }
  return YearMonth{static_cast<int>(year), static_cast<int>(month0) + 1};
}

YearMonth LocalYearMonth(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return YearMonth{tm.tm_year + 1900, tm.tm_mon + 1};
}

MonthPartition PartitionFor(YearMonth m) {
  // PostgreSQL excludes the upper bound of a range, so ending on the next month's first day leaves
  // neither gap nor overlap: December 2026 runs to 2027-01-01.
  const YearMonth next = m.Plus(1);
  return MonthPartition{
      fmt::format("metrics_{}_{:02}", m.Year, m.Month),
      fmt::format("{:04}-{:02}-01", m.Year, m.Month),
      fmt::format("{:04}-{:02}-01", next.Year, next.Month),
  };
}

std::string CreatePartitionStatement(const MonthPartition& p) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} PARTITION OF metrics FOR VALUES FROM ('{}') TO ('{}')", p.Name,
      p.From, p.To);
}

} // namespace kestal::obs
