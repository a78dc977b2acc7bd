// The bounded queue between tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"
#include "testutil.h"

namespace {

// With capacity 2, the third try_send returns false instead of waiting, and the queue keeps its
// first two values in order.
TEST(Channel, FifoAndTrySendOnFull) {
    zv::Channel<int> ch(2);
    EXPECT_TRUE(ch.try_send(1));
    EXPECT_TRUE(ch.try_send(2));
    EXPECT_FALSE(ch.try_send(3));  // dropped
    EXPECT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch.receive(), 1);
    EXPECT_EQ(ch.receive(), 2);
    EXPECT_EQ(ch.size(), 0u);
}

// With capacity 0 there is never room, so try_send can never succeed.
TEST(Channel, ZeroCapacityTrySendAlwaysDrops) {
    zv::Channel<int> ch(0);
    EXPECT_FALSE(ch.try_send(1));
    EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, SendWaitsWhileFullThenDelivers) {
    zv::Channel<int> ch(1);
    ch.send(1);
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        ch.send(2);
        sent = true;
    });
    // The sender must still be waiting: nothing has been taken yet.
    EXPECT_EQ(ch.size(), 1u);
    EXPECT_FALSE(sent.load());
    // Taking one value frees the only slot, which lets the blocked send(2) finish and set sent.
    EXPECT_EQ(ch.receive(), 1);
    EXPECT_TRUE(zvtest::waitFor([&] { return sent.load(); }));
    EXPECT_EQ(ch.receive(), 2);
}

TEST(Channel, ReceiveWakesOnStop) {
    zv::Channel<int> ch(1);
    std::stop_source stop;
    // -1 means the receiver has not finished yet, and 0 means it got no value.
    std::atomic<int> result{-1};
    std::jthread receiver([&] {
        auto v = ch.receive(stop.get_token());
        result = v ? *v : 0;
    });
    stop.request_stop();
    // Joining before reading result makes sure the receiver thread has written it.
    receiver.join();
    EXPECT_EQ(result.load(), 0);

    // A value already queued is received even with a stop token that is not triggered.
    std::stop_source idle;
    ch.send(7);
    auto v = ch.receive(idle.get_token());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 7);
}

TEST(Channel, ManyProducersLoseNothingWithBlockingSend) {
    // Capacity 3 is far below 800 values, so the producers block in send many times.
    zv::Channel<int> ch(3);
    constexpr int kProducers = 4, kEach = 200;
    std::atomic<long> sum{0};
    std::jthread consumer([&] {
        for (int i = 0; i < kProducers * kEach; ++i) sum += ch.receive();
    });
    {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&] {
                for (int i = 1; i <= kEach; ++i) ch.send(i);
            });
    }
    consumer.join();
    // Each producer sends 1..200, which sums to 20100, so four producers give 80400.
    EXPECT_EQ(sum.load(), long{kProducers} * kEach * (kEach + 1) / 2);
}

}  // namespace
