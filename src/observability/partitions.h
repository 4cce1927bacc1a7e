#pragma once

#include <chrono>
#include <string>

namespace kestal::obs {

// YearMonth is a calendar month; Month runs from 1 to 12.
struct YearMonth {
  int Year = 0;
  int Month = 0;

  // Plus moves n months forward (or back for negative n) across year boundaries.
  YearMonth Plus(int n) const;
  bool operator==(const YearMonth&) const = default;
};

// LocalYearMonth is the month of t in the host's local calendar.
YearMonth LocalYearMonth(std::chrono::system_clock::time_point t);

// MonthPartition describes the partition of the metrics table that holds one month.
struct MonthPartition {
  std::string Name; // metrics_2026_07
  std::string From; // 2026-07-01, first day of the month
  std::string To;   // 2026-08-01, first day of the next month
};

MonthPartition PartitionFor(YearMonth m);

// CreatePartitionStatement renders the DDL for one partition. PostgreSQL takes no parameters
// in DDL, so the caller must have checked the name against the metric name rule; the bounds
// are built from integers only.
std::string CreatePartitionStatement(const MonthPartition& p);

} // namespace kestal::obs
