/*
 * Accumulates a frequency per key in an ordered map, with a running total, and derives its figures
 * from them on request. Add is the sole writer, and nothing derived is cached, so queries can be
 * mixed freely with further additions. Key order makes ties and bucket borders repeatable.
 */
#include "indexdb/Statistics.h"

#include <cmath>

namespace I2 {

Statistics::Statistics(bool /*keepSamples*/, uint8_t buckets) : m_buckets(buckets) {}

void Statistics::Add(const std::string& key, uint64_t frequency, uint64_t companion) {
    auto [entry, added] = m_keys.try_emplace(key);
    if (added) entry->second.companion = companion;
    entry->second.frequency += frequency;
    m_sum += frequency;
}

uint64_t Statistics::Mean() const { return m_keys.empty() ? 0 : m_sum / m_keys.size(); }

uint64_t Statistics::Mode() const {
    // Ordered by frequency, so with the strict comparison below a tie goes to the smallest:
    // frequencies 2, 2, 5, 5 give 2.
    std::map<uint64_t, uint64_t> keysPerFrequency;
    for (const auto& [key, counted] : m_keys) ++keysPerFrequency[counted.frequency];
    uint64_t mode = 0;
    uint64_t most = 0;
    for (const auto& [frequency, keys] : keysPerFrequency) {
        if (keys > most) {
            most = keys;
            mode = frequency;
        }
    }
    return mode;
}

uint64_t Statistics::Variance() const {
    if (m_keys.empty()) return 0;
    // The mean keeps its fraction here, unlike in Mean(): frequencies 1 and 4 give 2.5, squares
    // summing to 4.5 and a variance of 2.25, returned as 2.
    const long double mean = static_cast<long double>(m_sum) / m_keys.size();
    long double squares = 0;
    for (const auto& [key, counted] : m_keys) {
        const long double difference = counted.frequency - mean;
        squares += difference * difference;
    }
    return static_cast<uint64_t>(squares / m_keys.size());
}

uint64_t Statistics::StandardDeviation() const {
    return static_cast<uint64_t>(std::sqrt(static_cast<double>(Variance())));
}

Statistics::Frequency Statistics::RecordOf(const std::map<std::string, Counted>::const_iterator& key) const {
    // Minimum and Maximum pass end() when there are no keys, as begin() equals it then.
    if (key == m_keys.end()) return Frequency();
    return Frequency{key->first, key->second.companion, key->second.frequency};
}

Statistics::Frequency Statistics::Minimum() const {
    auto least = m_keys.begin();
    for (auto key = m_keys.begin(); key != m_keys.end(); ++key) {
        if (key->second.frequency < least->second.frequency) least = key;
    }
    return RecordOf(least);
}

Statistics::Frequency Statistics::Maximum() const {
    auto most = m_keys.begin();
    for (auto key = m_keys.begin(); key != m_keys.end(); ++key) {
        if (key->second.frequency > most->second.frequency) most = key;
    }
    return RecordOf(most);
}

std::vector<Statistics::Bucket> Statistics::Buckets() const {
    std::vector<Bucket> buckets;
    const uint64_t runs = std::min<uint64_t>(m_buckets, m_keys.size());
    auto key = m_keys.begin();
    // With no runs the loop is not entered, so the divisions by runs never see zero. Ten keys in
    // four buckets give runs of 3, 3, 2 and 2.
    for (uint64_t run = 0; run < runs; ++run) {
        // Nearly equal runs: the first (keys % runs) take one key more.
        const uint64_t length = m_keys.size() / runs + (run < m_keys.size() % runs ? 1 : 0);
        Bucket bucket;
        bucket.first = RecordOf(key);
        for (uint64_t taken = 0; taken < length; ++taken, ++key) {
            bucket.second = RecordOf(key);
            ++bucket.firstValue;
            bucket.secondValue += key->second.frequency;
        }
        buckets.push_back(bucket);
    }
    return buckets;
}

}  // namespace I2
