// SystemScanTable is the index library's table of a system scan: the browse state carries one so
// that operations that scan a system view have it at hand. Nothing reads or writes it yet; it is
// an empty value until the first operation that scans such a view gives it a body.
//
// Ownership: a value type. Thread rules: one thread at a time.
#pragma once

namespace I2 {

class SystemScanTable {};

}  // namespace I2
