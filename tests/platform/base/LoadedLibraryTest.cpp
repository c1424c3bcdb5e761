/*
 * Loads shared libraries by name and resolves functions in them at run time. A failure is reported
 * through a false result and an error text that names what was missing.
 */
#include "base/LoadedLibrary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

using I2::Utils::LoadedLibrary;

TEST(LoadedLibrary, ResolvesTheSameFunctionTheLinkerBinds) {
    LoadedLibrary library("libc.so.6");
    ASSERT_TRUE(library.IsLoaded()) << library.Error();
    decltype(&::getpid) processId = nullptr;
    ASSERT_TRUE(library.Resolve("getpid", processId)) << library.Error();
    EXPECT_EQ(processId, &::getpid);
    EXPECT_EQ(processId(), ::getpid());
}

TEST(LoadedLibrary, WhatCannotBeHadIsAnErrorNotACrash) {
    struct Case {
        const char* soname;
        const char* symbol;
        bool loads;
        const char* errorNames;  // what the error text must name
    };
    // The first row fails at loading, and its error must still name the library after Resolve has
    // failed too. The second row loads and fails only at the symbol.
    const Case cases[] = {
        {"libno-such-library-here.so.1", "anything", false, "libno-such-library-here.so.1"},
        {"libc.so.6", "no_such_function_here", true, "no_such_function_here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.soname) + " " + c.symbol);
        LoadedLibrary library(c.soname);
        EXPECT_EQ(library.IsLoaded(), c.loads);
        // Starts from a non-null pointer, so the null check below proves that a failed Resolve
        // overwrites its output.
        int (*function)() = reinterpret_cast<int (*)()>(1);
        EXPECT_FALSE(library.Resolve(c.symbol, function));
        EXPECT_EQ(function, nullptr);
        EXPECT_NE(library.Error().find(c.errorNames), std::string::npos) << library.Error();
    }
}
