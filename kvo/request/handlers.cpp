/*
 * Keeps each pipeline stage as a vector of named handlers in running order. Entries are added at
 * either end, removed or swapped by exact name match. Run walks a snapshot and asks AfterEachFn
 * after every entry whether to go on. Handlers::Clear empties all eleven stages but leaves each
 * list's after-each test in place.
 */
#include "kvo/request/handlers.h"

#include "kvo/request/request.h"

namespace kvo::request {

void HandlerList::PushBack(HandlerFn fn) {
  PushBackNamed({std::string(kAnonymousHandler), std::move(fn)});
}

void HandlerList::PushBackNamed(NamedHandler h) {
  // The first push reserves room for five entries; later growth is the vector's own.
  if (list_.capacity() == 0) list_.reserve(5);
  list_.push_back(std::move(h));
}

void HandlerList::PushFront(HandlerFn fn) {
  PushFrontNamed({std::string(kAnonymousHandler), std::move(fn)});
}

void HandlerList::PushFrontNamed(NamedHandler h) {
  // Inserting at the front shifts every existing entry back one place.
  list_.insert(list_.begin(), std::move(h));
}

void HandlerList::RemoveByName(std::string_view name) {
  std::erase_if(list_, [&](const NamedHandler& h) { return h.Name == name; });
}

bool HandlerList::SwapNamed(const NamedHandler& h) {
  bool swapped = false;
  // There is no break, so every entry with the name gets the function and keeps its position.
  for (auto& e : list_) {
    if (e.Name == h.Name) {
      e.Fn = h.Fn;
      swapped = true;
    }
  }
  return swapped;
}

void HandlerList::SetBackNamed(NamedHandler h) {
  if (!SwapNamed(h)) PushBackNamed(std::move(h));
}

void HandlerList::Run(Request& r) const {
  // A copy: handlers may change this very list while it runs.
  const std::vector<NamedHandler> snapshot = list_;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    // An entry with an empty function is skipped, but the after-each test is still asked about it
    // at its index.
    if (snapshot[i].Fn) snapshot[i].Fn(r);
    // With HandlerListStopOnError, a handler at index 1 that sets Error ends the run right after
    // index 1.
    if (AfterEachFn && !AfterEachFn({static_cast<int>(i), snapshot[i], r})) return;
  }
}

std::vector<std::string> HandlerList::Names() const {
  std::vector<std::string> out;
  out.reserve(list_.size());
  for (const auto& h : list_) out.push_back(h.Name);
  return out;
}

bool HandlerListStopOnError(const HandlerListRunItem& item) {
  // Returns true to go on.
  return !item.Request.Error;
}

void Handlers::Clear() {
  for (HandlerList* l : {&Validate, &Build, &Sign, &Send, &ValidateResponse, &Unmarshal,
                         &UnmarshalMeta, &UnmarshalError, &Retry, &AfterRetry, &Complete}) {
    l->Clear();
  }
}

}  // namespace kvo::request
