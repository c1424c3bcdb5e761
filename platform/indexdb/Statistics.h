// Statistics collects how often each key of a search accelerator occurs and answers the spread of
// those frequencies: mean, mode, amplitude, variance, standard deviation, key count, sum, the
// least and the most frequent key, and buckets of keys in key order. A key is added once, with its
// frequency and a companion number the accelerator keeps beside it (the key's own number).
//
// Buckets: the keys in key order are cut into `buckets` runs of nearly equal length (0: no
// buckets; never more runs than keys). A bucket's first and second frequency records are those of
// its first and last key; its first value is the number of its keys, its second the sum of their
// frequencies. Numbers are whole: the mean and the variance are truncated.
//
// Ownership: a value. Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace I2 {

class Statistics {
public:
    struct Frequency {
        std::string key;
        uint64_t companion = 0;
        uint64_t frequency = 0;
    };
    struct Bucket {
        Frequency first;
        Frequency second;
        uint64_t firstValue = 0;
        uint64_t secondValue = 0;
    };

    // keepSamples is accepted for the callers' sake; buckets as above.
    Statistics(bool keepSamples, uint8_t buckets);

    // Counts frequency more occurrences of key (a key added twice sums its frequencies; the
    // companion of its first addition stays).
    void Add(const std::string& key, uint64_t frequency, uint64_t companion);

    uint64_t Mean() const;
    // The frequency most keys share; among equals, the smallest.
    uint64_t Mode() const;
    uint64_t Amplitude() const { return Maximum().frequency - Minimum().frequency; }
    uint64_t Variance() const;
    uint64_t StandardDeviation() const;
    uint64_t NumberOfKeys() const { return m_keys.size(); }
    uint64_t FrequencySum() const { return m_sum; }
    // The least and the most frequent key; among equals, the first in key order. Empty records
    // without keys.
    Frequency Minimum() const;
    Frequency Maximum() const;
    std::vector<Bucket> Buckets() const;

private:
    struct Counted {
        uint64_t companion = 0;
        uint64_t frequency = 0;
    };
    Frequency RecordOf(const std::map<std::string, Counted>::const_iterator& key) const;

    uint8_t m_buckets;
    std::map<std::string, Counted> m_keys;
    uint64_t m_sum = 0;
};

}  // namespace I2
