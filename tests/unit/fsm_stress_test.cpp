// Many callers at once against stand-ins that start, die and hang at random.
#include <random>
#include <regex>
#include <thread>

#include "fsm_fixture.h"

namespace fsmtest {
namespace {

TEST_F(FsmTest, StressKeepsOneChildAndAConsistentState) {
    const auto fdsBefore = openFds();
    const size_t threadsBefore = threadCount();
    makeService(true);
    svc->setConnectTimeout(150ms);
    // Every stand-in holds one lock for life: a start while another still runs shows as overlap.
    const std::string guard = "exclusive " + (dir / "alive.lock") + " " + (dir / "overlap.txt") + "\n";
    addConfig("flaky", guard +
                           "sleeprand 0 20\nmaybe 60 out Initialization Sequence Completed\n"
                           "sleeprand 0 40\nmaybe 30 err SIGTERM received, process exiting\n"
                           "maybe 30 exit 1\nmaybe 30 exit 0\nhang");
    addConfig("dies", guard + "maybe 50 out Initialization Sequence Completed\nexit 1");
    addConfig("hangs", guard + "hang");
    addConfig("up", guard + "out Initialization Sequence Completed\nhang");
    const std::vector<std::string> ids = {"flaky", "dies", "hangs", "up", "missing"};

    std::atomic<int> inconsistent{0};
    std::vector<std::jthread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t * 7919 + 1));
            for (int i = 0; i < 200; ++i) {
                const std::string& id = ids[rng() % ids.size()];
                switch (rng() % 6) {
                    case 0: case 1: svc->Connect(id); break;
                    case 2: svc->Switch(id); break;
                    case 3: svc->Disconnect(); break;
                    case 4: svc->Stop(); break;
                    case 5: svc->CancelConnection(); break;
                }
                auto st = svc->GetStatus();
                const bool running = st.Status == "connected" || st.Status == "connecting";
                if (running != (st.ProcessID != 0) || (st.Status == "connected") != st.ConnectedAt.has_value())
                    ++inconsistent;
                // Pacing of the workload, so children get to start, connect and die in between.
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            }
        });
    }
    callers.clear();
    EXPECT_EQ(inconsistent.load(), 0);

    // Still answers: a clean connection comes up with a live child of its own.
    ASSERT_TRUE(zvtest::waitFor([&] {
        svc->Stop();
        return status().Status == "disconnected";
    }));
    svc->setConnectTimeout(30s);
    ASSERT_FALSE(svc->Connect("up"));
    ASSERT_TRUE(zvtest::waitFor([&] { return status().Status == "connected"; }))
        << status().Status << " " << status().LastError << "\n" << zvtest::readFile(dir / "overlap.txt");
    const int64_t pid = status().ProcessID;
    EXPECT_FALSE(processGone(pid));
    ASSERT_FALSE(svc->Disconnect());
    ASSERT_TRUE(zvtest::waitFor([&] { return status().Status == "disconnected" && status().ProcessID == 0; }));

    svc.reset();
    EXPECT_EQ(zvtest::readFile(dir / "overlap.txt"), "");
    // Every child ever started is gone and reaped (a zombie still answers kill 0).
    const std::string log = err();
    const std::regex started(R"(Started OpenVPN process \(PID: (\d+)\))");
    int starts = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), started); it != std::sregex_iterator(); ++it) {
        ++starts;
        const int64_t child = std::stoll((*it)[1]);
        EXPECT_TRUE(processGone(child)) << child;
    }
    RecordProperty("starts", starts);
    EXPECT_GT(starts, 10);  // the storm did start children
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_EQ(openFds(), fdsBefore);
}

}  // namespace
}  // namespace fsmtest
