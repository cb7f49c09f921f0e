// Per-call times of a run of round trips: the mean that the figures compare, and the median and
// 99th percentile that show the tail. Shared by xedabench and its library client.
#pragma once

#include <algorithm>
#include <vector>

namespace xeda_bench
{

struct CallTimes
{
    double dMean;   // microseconds
    double dMedian;
    double dP99;
};

// The times are sorted in place.
inline CallTimes CallTimesOf(std::vector<double>& adCalls)
{
    std::sort(adCalls.begin(), adCalls.end());
    size_t n = adCalls.size();
    double dSum = 0;
    for (double d : adCalls)
        dSum += d;
    // The nearest rank: the smallest time that 99 of each 100 calls do not exceed.
    size_t nRank = (n * 99 + 99) / 100;
    double dMedian = n % 2 ? adCalls[n / 2] : (adCalls[n / 2 - 1] + adCalls[n / 2]) / 2;
    return {dSum / static_cast<double>(n), dMedian, adCalls[nRank - 1]};
}

} // namespace xeda_bench
