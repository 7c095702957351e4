#ifndef BENCHMARK_STATISTICS_H
#define BENCHMARK_STATISTICS_H

/* The figures the benchmarks print over their runs; both give 0 for no values. */

#include <algorithm>
#include <cstddef>
#include <vector>

inline double minimum(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

#endif // BENCHMARK_STATISTICS_H
