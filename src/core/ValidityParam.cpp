/*
 * Defines the special members where MessageClasses.h is included, since the header only
 * forward-declares the list's element type.
 */
#include "core/ValidityParam.h"

#include "messages/MessageClasses.h"

namespace I2 {

ValidityParam_t::ValidityParam_t() = default;

// The map is copied; members not listed keep their header defaults.
ValidityParam_t::ValidityParam_t(unsigned long from, unsigned long to, std::map<BinGuidStr_t, long long>& times,
                                 bool restore)
    : fromTime(from), toTime(to), cycleTimes(times), forRestore(restore) {}

ValidityParam_t::ValidityParam_t(const ValidityParam_t& other) = default;
ValidityParam_t& ValidityParam_t::operator=(const ValidityParam_t& other) = default;
ValidityParam_t::~ValidityParam_t() = default;

}  // namespace I2
