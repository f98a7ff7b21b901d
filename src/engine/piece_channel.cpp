/*
 * Implements the ring between one generation and its reader. Send and Receive share one mutex and
 * one condition variable, and every state change notifies all waiters, so either side wakes as
 * soon as it can make progress. Close leaves queued pieces readable, and the reader sees the end
 * only after draining them. ReleaseReader marks the reader gone, so a producer blocked on a full
 * ring or a later Close stops touching reader-owned memory. PieceStream wraps the consumer side
 * and releases it when destroyed or reassigned.
 */
#include "engine/piece_channel.h"

namespace zelto::engine {

namespace {
// How often a producer blocked on a full ring re-checks its CancelToken: the token
// has no way to wake a waiter, so it is polled.
constexpr std::chrono::milliseconds kCancelPoll{20};
}  // namespace

bool PieceChannel::Send(std::string_view piece, const CancelToken& cancel) {
  std::unique_lock lock(mu_);
  // The wait is bounded by kCancelPoll, so a cancel is seen within about 20 ms.
  while (count_ == ring_.size() && !readerGone_) {
    if (cancel.Cancelled()) return false;
    changed_.wait_for(lock, kCancelPoll);
  }
  // Both conditions are checked again because either can change while the producer waits.
  if (readerGone_ || cancel.Cancelled()) return false;
  // The tail slot wraps around. With head 62, count 3 and capacity 64, the piece goes to slot 1.
  ring_[(head_ + count_) % ring_.size()].assign(piece);
  ++count_;
  changed_.notify_all();
  return true;
}

void PieceChannel::Close(const GenInfo& info, Status end) {
  std::lock_guard lock(mu_);
  end_ = std::move(end);
  // The sink is written only while the reader remains, because the GenInfo it points to need not
  // outlive the reader.
  if (infoSink_ != nullptr && !readerGone_) *infoSink_ = info;
  infoSink_ = nullptr;
  closed_ = true;
  changed_.notify_all();
}

bool PieceChannel::ReaderGone() {
  std::lock_guard lock(mu_);
  return readerGone_;
}

PieceStream::Wait PieceChannel::Receive(std::string* piece,
                                        const std::chrono::milliseconds* timeout) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return count_ > 0 || closed_; };
  if (timeout == nullptr) {
    changed_.wait(lock, ready);
  } else if (!changed_.wait_for(lock, *timeout, ready)) {
    return PieceStream::Wait::kTimeout;
  }
  // After Close, remaining pieces are still delivered, and kClosed comes only once the ring is
  // empty.
  if (count_ == 0) return PieceStream::Wait::kClosed;
  // Swapping hands over the piece without copying. The reader's old buffer lands in the slot and
  // is reused after the clear.
  piece->swap(ring_[head_]);
  ring_[head_].clear();
  head_ = (head_ + 1) % ring_.size();
  --count_;
  changed_.notify_all();
  return PieceStream::Wait::kPiece;
}

void PieceChannel::ReleaseReader() {
  std::lock_guard lock(mu_);
  readerGone_ = true;
  infoSink_ = nullptr;
  changed_.notify_all();
}

Status PieceChannel::EndStatus() {
  std::lock_guard lock(mu_);
  return end_;
}

size_t PieceChannel::Buffered() {
  std::lock_guard lock(mu_);
  return count_;
}

// ---- PieceStream ----------------------------------------------------------------

PieceStream::PieceStream(std::shared_ptr<PieceChannel> channel)
    : channel_(std::move(channel)) {}

// The current channel is released first, so its generation sees its reader gone instead of
// blocking on a full ring.
PieceStream& PieceStream::operator=(PieceStream&& other) noexcept {
  if (this != &other) {
    Release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

PieceStream::~PieceStream() { Release(); }

// A default-constructed or released stream reports the end of the stream immediately.
bool PieceStream::Next(std::string* piece) {
  if (!channel_) return false;
  return channel_->Receive(piece, nullptr) == Wait::kPiece;
}

PieceStream::Wait PieceStream::NextFor(std::string* piece, std::chrono::milliseconds timeout) {
  if (!channel_) return Wait::kClosed;
  return channel_->Receive(piece, &timeout);
}

std::string PieceStream::ReadAll() {
  std::string all, piece;
  while (Next(&piece)) all += piece;
  return all;
}

size_t PieceStream::Buffered() const { return channel_ ? channel_->Buffered() : 0; }

Status PieceStream::status() const { return channel_ ? channel_->EndStatus() : Status(); }

void PieceStream::Release() {
  if (channel_) {
    channel_->ReleaseReader();
    channel_.reset();
  }
}

}  // namespace zelto::engine
