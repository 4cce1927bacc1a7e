#pragma once

#include <cstdint>

namespace kestal::bench {

// ThreadAllocations is the number of global operator new calls made so far by the calling
// thread. The bench binary replaces operator new once (in metrics_bench.cpp); other benchmarks
// use this counter rather than replacing it again.
uint64_t ThreadAllocations();

} // namespace kestal::bench
