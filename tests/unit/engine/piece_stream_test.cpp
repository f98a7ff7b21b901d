/*
 * Tests PieceChannel, a bounded queue of text pieces from a producer thread to a PieceStream
 * reader. Send blocks while kOutputQueueCapacity pieces are waiting, until the reader takes one,
 * the token is cancelled, or the reader is released. Close ends the stream and writes the final
 * GenInfo into the record given at construction, unless the reader has gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/piece_channel.h"

namespace zelto::engine {
namespace {

TEST(PieceStream, DeliversPiecesInOrderThenInfo) {
  GenInfo info;
  auto channel = std::make_shared<PieceChannel>(&info);
  PieceStream stream(channel);
  std::thread producer([channel] {
    CancelToken never;
    // An ASSERT inside the thread's lambda only returns from the lambda; it does not stop the
    // test.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(channel->Send(std::to_string(i), never));
    channel->Close(GenInfo{3, 200, "stop"});
  });
  std::string piece;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(stream.Next(&piece));
    EXPECT_EQ(piece, std::to_string(i));
  }
  EXPECT_FALSE(stream.Next(&piece));
  // The join comes before info is read, so the write made by Close is complete.
  producer.join();
  EXPECT_EQ(info.CompletionTokens, 200);
  EXPECT_EQ(info.FinishReason, "stop");
}

// A reader that stops reading holds the producer at exactly the queue's room;
// reading again releases it and nothing is lost.
TEST(PieceStream, FullQueueBlocksProducerWithoutLosingPieces) {
  auto channel = std::make_shared<PieceChannel>();
  PieceStream stream(channel);
  std::atomic<int> sent{0};
  std::thread producer([&] {
    CancelToken never;
    for (int i = 0; i < kOutputQueueCapacity + 10; ++i) {
      if (!channel->Send("p" + std::to_string(i), never)) return;
      sent.store(i + 1);
    }
    channel->Close(GenInfo{});
  });
  // Wait until the producer has filled the queue, then check that it stays there.
  while (sent.load() < kOutputQueueCapacity) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent.load(), kOutputQueueCapacity);
  // ReadAll drains until Close, which frees the producer to send its last 10 pieces.
  std::string all = stream.ReadAll();
  producer.join();
  std::string want;
  for (int i = 0; i < kOutputQueueCapacity + 10; ++i) want += "p" + std::to_string(i);
  EXPECT_EQ(all, want);
}

TEST(PieceStream, CancelReleasesBlockedProducer) {
  auto channel = std::make_shared<PieceChannel>();
  PieceStream stream(channel);
  CancelToken cancel;
  // Fills the queue, so the next Send has to wait.
  for (int i = 0; i < kOutputQueueCapacity; ++i) ASSERT_TRUE(channel->Send("x", cancel));
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Cancel();
  });
  // The blocked Send returns false once the other thread cancels the token.
  EXPECT_FALSE(channel->Send("y", cancel));
  canceller.join();
}

TEST(PieceStream, DroppedReaderReleasesProducerAndInfoIsNotWritten) {
  auto info = std::make_unique<GenInfo>();
  auto channel = std::make_shared<PieceChannel>(info.get());
  {
    PieceStream stream(channel);
    CancelToken never;
    for (int i = 0; i < kOutputQueueCapacity; ++i) ASSERT_TRUE(channel->Send("x", never));
    // The stream is moved into another thread and released there while this thread is blocked in
    // Send, which then fails.
    std::thread dropper([s = std::move(stream)]() mutable { s.Release(); });
    EXPECT_FALSE(channel->Send("y", never));
    dropper.join();
  }
  // The GenInfo is freed before Close, so Close must not write through the stale pointer once the
  // reader is gone.
  info.reset();  // the reader's record is gone; Close must not touch it
  channel->Close(GenInfo{1, 2, "length"});
  EXPECT_TRUE(channel->ReaderGone());
}

TEST(PieceStream, NextForTimesOutThenSeesClose) {
  auto channel = std::make_shared<PieceChannel>();
  PieceStream stream(channel);
  std::string piece;
  // NextFor tells an empty wait apart from a closed channel. A default-constructed stream has no
  // channel, so Next returns false.
  EXPECT_EQ(stream.NextFor(&piece, std::chrono::milliseconds(10)), PieceStream::Wait::kTimeout);
  channel->Close(GenInfo{});
  EXPECT_EQ(stream.NextFor(&piece, std::chrono::milliseconds(10)), PieceStream::Wait::kClosed);
  PieceStream empty;
  EXPECT_FALSE(empty.Next(&piece));
}

}  // namespace
}  // namespace zelto::engine
