// Server-sent events over a chunked reply. Each Send writes one event and flushes
// it to the client at once (the reply is unbuffered).
//
//   net::StartEventStream(res, ctx.cancel(), [=](net::EventStream& events) {
//     for (...) if (!events.Send(chunk_json)) return;   // client gone
//     events.Send("[DONE]");
//   });
//
// The producer runs after the handler returns, on the request's worker thread, and
// must produce the whole stream in that one call. The token passed in is cancelled
// when a write fails or the client has gone, so work driven by it stops too.
#pragma once

#include <functional>
#include <string_view>

#include "net/handler.h"
#include "util/cancel.h"

namespace zelto::net {

class EventStream {
 public:
  EventStream(httplib::DataSink& sink, CancelToken cancel)
      : sink_(sink), cancel_(std::move(cancel)) {}

  // Writes "data: <data>\n\n". False once the client is gone (nothing more will be
  // written; the token is then cancelled).
  bool Send(std::string_view data);
  // Writes bytes as they are (comments, named events).
  bool SendRaw(std::string_view bytes);
  bool ok() const { return ok_; }

 private:
  httplib::DataSink& sink_;
  CancelToken cancel_;
  bool ok_ = true;
};

// Sets the event-stream headers and the producer on `res`.
void StartEventStream(Response& res, CancelToken cancel,
                      std::function<void(EventStream&)> produce);

}  // namespace zelto::net
