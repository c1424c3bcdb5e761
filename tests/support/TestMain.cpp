#include <gtest/gtest.h>

#include "library/SubsystemRegistration.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // As the exported factory does before it makes an application: tests also make application
    // classes directly, and the roads they run need every subsystem's registrations.
    I2::RegisterSubsystems();
    return RUN_ALL_TESTS();
}
