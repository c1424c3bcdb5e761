// Feeds arbitrary bytes to the query parser: it must answer a value or error 22, never crash, and
// what it parses must print back to text that parses again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "indexdb/QueryParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<I2::QExpression> expression;
    KeskError err = I2::QueryParser::Parse(text, expression);
    if (err.IsError()) {
        if (err.GetErrNo() != 22) __builtin_trap();
        return 0;
    }
    std::unique_ptr<I2::QExpression> again;
    if (I2::QueryParser::Parse(expression->ToString(), again).IsError()) __builtin_trap();
    if (again->ToString() != expression->ToString()) __builtin_trap();
    return 0;
}
