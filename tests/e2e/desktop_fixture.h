#pragma once

// A test on the virtual desktop: a tray host started for each test, the shell (when the test
// starts one) ended before it, and the desktop's evidence kept when the test failed.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace nimbrel::e2e {

struct DesktopTest : ::testing::Test {
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<Child> shell;
    std::filesystem::path artifacts;

    void SetUp() override
    {
        using namespace std::chrono_literals;
        if (!std::getenv("DISPLAY")) {
            GTEST_SKIP() << "no display";
        }
        artifacts = std::filesystem::path(NIMBREL_E2E_ARTIFACTS)
            / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        desktop = std::make_unique<Desktop>();
        ASSERT_TRUE(desktop->wait_ready(10s)) << "trayer did not start";
    }

    void TearDown() override
    {
        if (HasFailure() && desktop) {
            desktop->keep_evidence(artifacts);
        }
        shell.reset();
        desktop.reset();
    }

    std::filesystem::path data_root() const { return desktop->home() / "data"; }
};

}
