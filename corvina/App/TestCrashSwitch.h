#pragma once

// A crash on request, for the tests that check what a crash leaves behind and what the next start
// sends. Only a build configured with CORVINA_TEST_SWITCHES has it.
class TestCrashSwitch {
public:
    // With CORVINA_TEST_CRASH set to "segv", "abort" or "exception": adds a breadcrumb, then
    // crashes that way. Otherwise nothing.
    static void crashIfAsked();
};
