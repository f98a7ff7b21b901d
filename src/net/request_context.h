// Per-request state that the HTTP adapter adds to a parsed request: the
// cancellation token (cancelled when the client goes away) and typed slots in which
// middleware leaves facts for the layers inside it (the signed-in user, the request
// log record, ...).
//
// One RequestContext per request, used by the request's worker and the tasks it
// starts; the typed slots are not locked, so fill them before sharing.
#pragma once

#include <map>
#include <memory>
#include <typeindex>
#include <utility>

#include "util/cancel.h"

namespace zelto::net {

class RequestContext {
 public:
  RequestContext() = default;
  explicit RequestContext(CancelToken cancel) : cancel_(std::move(cancel)) {}

  // Cancelled when the client disconnects (probed on every Cancelled() call).
  const CancelToken& cancel() const { return cancel_; }

  // Stores one value per type, replacing an earlier one of the same type.
  template <class T>
  void Set(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }

  // The stored value of type T, or nullptr.
  template <class T>
  T* Get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  CancelToken cancel_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace zelto::net
