// The event catalogue: the texts of the reasons a synthetic full gives for a version it does not
// keep, a fixed text for an id it lacks, and the formatting into a caller's bounded buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/EvEvent.h"

namespace {

TEST(EvMessageCatalogueTest, ReasonIdsHaveTextsAndAnUnknownIdNamesItsNumber) {
    struct Row {
        uint32_t id;
        std::string text;
    };
    const Row rows[] = {
        {0xE000114, "An older version of the item is not kept by the retention rules of the synthetic full."},
        {0xE000116, "The latest version of the item is not kept by the retention rules of the synthetic full."},
        {0xE000117, "The version is not kept by the synthetic full."},
        {0x1234, "No text for event id [0x1234]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        EvEvent event{EvMessageContainer(row.id)};
        char buffer[4104];
        EXPECT_EQ(event.evPrintf(buffer, sizeof buffer), static_cast<int>(row.text.size()));
        EXPECT_EQ(std::string(buffer), row.text);
        EXPECT_EQ(EvMessageContainer(row.id).Text(), row.text);
    }
}

TEST(EvMessageCatalogueTest, TheTextIsCutToTheBufferAndAlwaysEnds) {
    EvEvent event{EvMessageContainer(0xE000117)};
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(event.evPrintf(buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer), "The ver");
    EXPECT_EQ(event.evPrintf(buffer, 0), -1);
    EXPECT_EQ(event.evPrintf(nullptr, 8), -1);
}

}  // namespace
