// The formatters of three application families that change what the base formatter puts into a
// browse item: VsaVmAppResponseFormatter (guest files of a virtual machine's "VSAFILEVIEW", whose
// paths get the machine's name put back in front), VCenterAppResponseFormatter (entries of a
// vCenter index, whose view-link items take their properties from the linked index) and
// ExchangeDBAppResponseFormatter (items of the mail-server application, type 53, sized by their
// version chains). GetResponseFormatter builds them for requests that are neither restores nor
// item-type requests. Until their own bodies exist each forms items as the base does.
//
// Ownership and threads: as the base formatter (one request, one thread; the caller owns it).
#pragma once

#include <string>

#include "results/FSAppResponseFormatter.h"

namespace I2 {

class VsaVmAppResponseFormatter : public FSAppResponseFormatter {
public:
    using FSAppResponseFormatter::FSAppResponseFormatter;
    ~VsaVmAppResponseFormatter() override = default;

private:
    std::string m_machineName;         // put in front of item paths
    std::string m_machineDisplayName;  // put in front of display paths
};

class VCenterAppResponseFormatter : public FSAppResponseFormatter {
public:
    using FSAppResponseFormatter::FSAppResponseFormatter;
    ~VCenterAppResponseFormatter() override = default;
};

class ExchangeDBAppResponseFormatter : public FSAppResponseFormatter {
public:
    using FSAppResponseFormatter::FSAppResponseFormatter;
    ~ExchangeDBAppResponseFormatter() override = default;
};

}  // namespace I2
