/*
 * Bridges httplib's chunked content provider to server-sent events. The provider wraps the sink in
 * an EventStream, runs the producer once to its end, then closes the stream. A failed write
 * latches the stream closed and cancels the shared token.
 */
#include "net/event_stream.h"

#include <string>

namespace zelto::net {

bool EventStream::SendRaw(std::string_view bytes) {
  // Once latched false, later sends write nothing and report failure at once.
  if (!ok_) return false;
  if (cancel_.Cancelled() || (sink_.is_writable && !sink_.is_writable()) ||
      !sink_.write(bytes.data(), bytes.size())) {
    ok_ = false;
    cancel_.Cancel();
  }
  return ok_;
}

bool EventStream::Send(std::string_view data) {
  std::string event;
  event.reserve(data.size() + 8);
  event.append("data: ").append(data).append("\n\n");
  return SendRaw(event);
}

void StartEventStream(Response& res, CancelToken cancel,
                      std::function<void(EventStream&)> produce) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [cancel, produce = std::move(produce)](size_t, httplib::DataSink& sink) {
        EventStream events(sink, cancel);
        produce(events);
        // The stream is closed whether or not the producer's writes succeeded.
        if (sink.done) sink.done();
        return true;
      });
}

}  // namespace zelto::net
