// The window's channels: order, moves, blocking and the ends going away.
#include "zo_launcher/gui_channel.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace qlm {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversMovedValuesInOrderAndNeverBlocksATry) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  EXPECT_FALSE(rx.try_receive().has_value());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.send(std::make_unique<int>(i)));
  for (int i = 0; i < 10; ++i) {
    std::optional<std::unique_ptr<int>> v = rx.try_receive();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v, i);
  }
  EXPECT_FALSE(rx.try_receive().has_value());
}

TEST(Channel, ReceiveWaitsForAValueAndEndsWhenTheSenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    tx.send(1);
    tx.send(2);
  });  // the sender goes away with the thread's function
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);  // values sent before the sender went away still arrive
  EXPECT_EQ(rx.receive(), std::nullopt);
  producer.join();
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  EXPECT_TRUE(tx.send(value));
  { auto gone = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);  // what was waiting is dropped with the receiver
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, MovedFromEndsAreInert) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> tx2 = std::move(tx);
  Receiver<int> rx2 = std::move(rx);
  EXPECT_FALSE(tx.send(1));  // NOLINT(bugprone-use-after-move): a moved-from end does nothing
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_TRUE(tx2.send(2));
  EXPECT_EQ(rx2.try_receive(), 2);
}

}  // namespace
}  // namespace qlm
