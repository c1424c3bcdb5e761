// The statistics of one search accelerator of one component, as the host reads them: plain values
// whose members and member order the host relies on. AcceleratorStatisticsMap carries them per
// component id; its owner is the caller, the statistics operation only appends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace I2 {

struct AcceleratorStatistics {
    struct Frequency {
        std::string key;
        uint64_t companion;
        uint64_t frequency;
    };
    struct Bucket {
        Frequency firstFrequency;
        Frequency secondFrequency;
        uint64_t firstValue;
        uint64_t secondValue;
    };

    Frequency minimum;
    Frequency maximum;
    uint64_t mean;
    uint64_t mode;
    uint64_t amplitude;
    uint64_t numberOfKeys;
    uint64_t variance;
    uint64_t standardDeviation;
    uint64_t frequencySum;
    std::vector<Bucket> buckets;
    std::string acceleratorName;
};

using AcceleratorStatisticsMap = std::map<std::string, std::vector<AcceleratorStatistics>>;

}  // namespace I2
