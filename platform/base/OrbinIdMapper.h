// OrbinIdMapper: between the installation number the index stores and the installation
// ("Orbin") id, over one process-wide table the host or a test fills. A number or id the table
// does not hold maps to itself, so a single-installation setup needs no table. Thread-safe.
#pragma once

#include <cstdint>

namespace I2::Utils {

class OrbinIdMapper {
public:
    uint32_t numberToId(uint32_t number) const;
    uint32_t idToNumber(uint32_t id) const;

    // Adds number <-> id to the table, replacing an earlier pair of either.
    static void SetMapping(uint32_t number, uint32_t id);
    static void ClearMappings();
};

}  // namespace I2::Utils
