// The bounded queue between one generation task (the only producer) and its
// reader (PieceStream, the only consumer).
//
// Pieces live in a fixed ring of kOutputQueueCapacity strings that is reused, so
// a steady stream of short pieces costs no allocation. The producer waits while
// the ring is full; it stops waiting when the reader takes a piece, when the
// reader goes away, or when the generation's CancelToken fires.
//
// Thread-safe: all state is under one mutex.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>

#include "engine/provider.h"

namespace zelto::engine {

class PieceChannel {
 public:
  // `info` (may be null) receives the generation's facts in Close, unless the
  // reader has gone by then.
  explicit PieceChannel(GenInfo* info = nullptr) : infoSink_(info) {}

  // Producer: queues a copy of `piece`, waiting while the ring is full. False when
  // the piece was not queued because `cancel` fired or the reader went away.
  bool Send(std::string_view piece, const CancelToken& cancel);
  // Producer: ends the stream, handing over the generation's facts and the error
  // that ended it (ok when none) first.
  void Close(const GenInfo& info, Status end = Status());
  // Producer: true once the reader has released the stream.
  bool ReaderGone();

  // Consumer side, used through PieceStream.
  PieceStream::Wait Receive(std::string* piece, const std::chrono::milliseconds* timeout);
  void ReleaseReader();
  Status EndStatus();
  size_t Buffered();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<std::string, kOutputQueueCapacity> ring_;
  size_t head_ = 0;   // next slot to read
  size_t count_ = 0;  // pieces waiting
  bool closed_ = false;
  bool readerGone_ = false;
  GenInfo* infoSink_;
  Status end_;
};

}  // namespace zelto::engine
