/*
 * Checks that an exit signal runs its callback later on the thread that installed it, not inside
 * the handler, and that the former handling returns once the installed object is gone.
 */
#include "app/signal_exit.h"
#include "app_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ostream>
#include <thread>

namespace varnolde {
namespace {

    using testing_support::AppHarness;

    struct SignalCase {
        const char* name;
        int number;
    };

    // GoogleTest finds this by the argument's namespace and prints the name instead of raw bytes.
    void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

    std::atomic<int> former_handler_calls { 0 };
    // Runs in signal context, so it does no more than bump an atomic.
    extern "C" void former_handler(int) { former_handler_calls.fetch_add(1); }

    class ExitSignalTest : public testing::TestWithParam<SignalCase> { };

    TEST_P(ExitSignalTest, RunsTheExitOnTheUiThreadThenGivesTheSignalBack)
    {
        const int number = GetParam().number;
        // A known handler goes in first: the default action of these signals would end the test
        // process at the second raise.
        struct sigaction marker { };
        marker.sa_handler = former_handler;
        sigemptyset(&marker.sa_mask);
        struct sigaction before { };
        ASSERT_EQ(sigaction(number, &marker, &before), 0);

        int exits = 0;
        std::thread::id ran_on;
        {
            const auto installed = install_exit_signals([&] {
                ++exits;
                ran_on = std::this_thread::get_id();
            });
            // raise returns only after the handler has run, so a count still at 0 shows the exit
            // was deferred.
            ASSERT_EQ(raise(number), 0);
            EXPECT_EQ(exits, 0) << "nothing runs inside the signal handler";
            EXPECT_TRUE(AppHarness::wait_until([&] { return exits == 1; }));
            EXPECT_EQ(ran_on, std::this_thread::get_id());
            EXPECT_EQ(former_handler_calls.load(), 0);
        }

        ASSERT_EQ(raise(number), 0);
        // The exchange also resets the shared counter for the next signal's case.
        EXPECT_EQ(former_handler_calls.exchange(0), 1) << "the former handling is back";
        AppHarness::pump(0.05);
        EXPECT_EQ(exits, 1);
        sigaction(number, &before, nullptr);
    }

    INSTANTIATE_TEST_SUITE_P(Signals, ExitSignalTest,
        testing::Values(SignalCase { "SIGINT", SIGINT }, SignalCase { "SIGTERM", SIGTERM },
            SignalCase { "SIGHUP", SIGHUP }),
        [](const auto& info) { return std::string(info.param.name); });

}
}
