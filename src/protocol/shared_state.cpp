/*
 * Collects protocol events raised under the shared-state lock and hands them to listeners and
 * telemetry once that lock is let go. SharedStateCell gives out a guard; deliver_event queues an
 * event in it together with the listener list and telemetry of that moment. release, which the
 * destructor also runs, unlocks first and then passes the queue to EventDelivery::deliver, which
 * calls deliver_now for one event after another. Two thread-local variables support this: the
 * stack of running deliveries, through which a nested raise finds the outer queue, and one spare
 * vector kept for reuse.
 */
#include "protocol/shared_state.h"

#include <algorithm>
#include <array>
#include <exception>

#include "base/log.h"
#include "core/reply_context.h"
#include "protocol_api/event/protocol_event_visit.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kSharedStateTypesTarget = "kestrane::protocol::types";
constexpr const char* kListenerPanicked =
    "EventCallback panicked; continuing. Handlers must not panic — see Kestrane::on_event.";

// Field names, as an event's fields() reports them, whose string or optional string is scrubbed. A
// new identifier field of those types is scrubbed only once its name stands here, and the array
// size must grow with it.
constexpr std::array<std::string_view, 22> kScrubbedTexts = {
    "sender",       "recipient",   "peer_id",     "address",          "group_id",        "sender_name",
    "accepted_by",  "accepted_by_name", "rejected_by", "cancelled_by", "user_id",      "added_by",
    "removed_by",   "created_by",  "committer",   "changed_by",       "renamed_by",      "provider_peer_id",
    "conversation_id", "space_id", "doc_id",      "username",
};
constexpr std::array<std::string_view, 8> kScrubbedLists = {
    "failed_members", "succeeded_members", "delivered", "pushed", "missed_reissued", "unknown_members", "added",
    "removed",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

using Scrub = std::function<std::optional<std::string>(std::string_view)>;

// An empty result from the scrub function means no replacement, and the text stays as it is.
void scrub_in_place(std::string& text, const Scrub& scrub) {
  if (auto s = scrub(text)) text = std::move(*s);
}

// A user id keeps its type: a stand-in that is no valid identifier leaves it as it was.
void scrub_in_place(core::UserId& id, const Scrub& scrub) {
  if (auto s = scrub(id.as_str()))
    if (auto replaced = core::UserId::create(std::move(*s))) id = std::move(*replaced);
}

// Replaces every identifier of the telemetry copy by its scrubbed stand-in.
struct Scrubber {
  const Scrub& scrub;

  // Called by fields() once per field, with the type picking the branch at compile time. Plain
  // strings and string lists also need a listed name, while the structured types are scrubbed by
  // type alone, whatever the field is called.
  template <class T>
  void operator()(std::string_view name, T& value) const {
    if constexpr (std::is_same_v<T, std::string>) {
      if (listed(kScrubbedTexts, name)) scrub_in_place(value, scrub);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (value && listed(kScrubbedTexts, name)) scrub_in_place(*value, scrub);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (listed(kScrubbedLists, name))
        for (auto& entry : value) scrub_in_place(entry, scrub);
    } else if constexpr (std::is_same_v<T, std::optional<core::ForwardInfo>>) {
      if (value) scrub_in_place(value->original_sender, scrub);
    } else if constexpr (std::is_same_v<T, std::optional<core::ReplyContext>>) {
      if (value) scrub_in_place(value->sender, scrub);
    } else if constexpr (std::is_same_v<T, std::vector<GroupInfoMemberPayload>>) {
      for (auto& m : value) scrub_in_place(m.user_id, scrub);
    } else if constexpr (std::is_same_v<T, std::vector<UserGroupSummaryPayload>>) {
      for (auto& g : value) scrub_in_place(g.group_id, scrub);
    } else if constexpr (std::is_same_v<T, std::vector<UsernameClaim>>) {
      for (auto& c : value) {
        scrub_in_place(c.address, scrub);
        scrub_in_place(c.public_key, scrub);
      }
    }
  }
};

// The media metadata of the event, for the three kinds that carry one.
std::optional<core::MediaMetadata>* media_metadata_of(ProtocolEvent& e) {
  if (auto* x = e.get<event::MessageReceived>()) return &x->media_metadata;
  if (auto* x = e.get<event::FileReceived>()) return &x->media_metadata;
  if (auto* x = e.get<event::GroupMessageReceived>()) return &x->media_metadata;
  return nullptr;
}

// The copy offered to a sink that declined the event: no media keys, and
// identifiers scrubbed when a secret is held.
ProtocolEvent telemetry_copy(const ProtocolEvent& event, const TelemetryDispatch& telemetry) {
  // Works on a clone because the caller's event is const and is still the caller's after this;
  // both the key removal and the scrubbing write in place.
  ProtocolEvent copy = event.clone();
  if (auto* media = media_metadata_of(copy); media && *media && (*media)->has_key_material())
    *media = (*media)->without_key_material();
  if (telemetry.scrub) {
    const Scrubber scrubber{telemetry.scrub};
    visit_event([&](auto& e) { std::decay_t<decltype(e)>::fields(e, scrubber); }, copy);
  }
  return copy;
}

// Offers the event to the sink in two steps. record_event sees the event itself, and true ends the
// matter; on false the sink gets a record built from the reduced copy. If record_event throws, the
// event is logged by name and dropped, without the second step.
void offer_to_telemetry(const ProtocolEvent& event, const TelemetryDispatch& telemetry) {
  if (!telemetry.sink || !telemetry.enabled || !telemetry.enabled->load()) return;
  static constexpr const char* kTarget = "kestrane::telemetry::dispatch";
  static constexpr const char* kMessage =
      "TelemetrySink panicked; record dropped. Sinks must not panic — see the TelemetrySink docstring.";
  try {
    if (telemetry.sink->record_event(event)) return;
  } catch (const std::exception& e) {
    KLOG_ERROR(kTarget, kMessage, {"telemetry_record", std::string(event.telemetry_name())}, {"panic", e.what()});
    return;
  } catch (...) {
    KLOG_ERROR(kTarget, kMessage, {"telemetry_record", std::string(event.telemetry_name())},
               {"panic", "<non-string panic payload>"});
    return;
  }
  TelemetryRecord record{ProtocolEventRecord{std::make_shared<const ProtocolEvent>(telemetry_copy(event, telemetry))}};
  dispatch_to_telemetry_sink(*telemetry.sink, record);
}

}  // namespace

// Calls the listeners in list order, each inside its own try, so one that throws does not keep the
// event from those after it. With three listeners and telemetry off, the first two get clones and
// the third gets the event by move; with telemetry on, all three get clones, as the event is still
// needed afterwards.
void deliver_now(EventDelivery::PendingDelivery& item) {
  // Telemetry off, the last listener takes the event itself: a received
  // file's bytes are not copied once more.
  const bool telemetry_reads = item.telemetry && item.telemetry->sink && item.telemetry->enabled &&
                               item.telemetry->enabled->load();
  bool moved = false;
  if (item.listeners) {
    const std::size_t n = item.listeners->size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& listener = (*item.listeners)[i];
      try {
        if (i + 1 == n && !telemetry_reads) {
          // Set before the call, so that the handler below knows the event was given away even
          // when the listener throws.
          moved = true;
          (*listener)(std::move(item.event));
        } else {
          (*listener)(item.event.clone());
        }
      } catch (...) {
        // Once the event has been moved its contents can no longer be relied on, so only its name
        // is logged; otherwise the redacted form is.
        if (moved) {
          KLOG_ERROR(kSharedStateTypesTarget, kListenerPanicked, {"event", std::string(item.event.telemetry_name())});
        } else {
          KLOG_ERROR(kSharedStateTypesTarget, kListenerPanicked, {"event", item.event.redacted()});
        }
      }
    }
  }
  // The flag was read once at the top. If telemetry is switched on while the listeners run, an
  // event already moved away is still not offered.
  if (item.telemetry && !moved) offer_to_telemetry(item.event, *item.telemetry);
}

namespace {

// The deliveries running on this thread, innermost last.
struct ActiveDelivery {
  const EventDelivery* owner;
  std::vector<EventDelivery::PendingDelivery>* queue;
};
// Shared by all EventDelivery objects on the thread, hence the owner in each entry. The queue
// pointer refers to a local of a deliver call still on the stack, so an entry must not outlive
// that call.
thread_local std::vector<ActiveDelivery> t_active;

// A delivery queue kept for this thread's next guard, so that raising an
// event (an item of over a kilobyte) does not allocate one every time.
// Only a small one is kept.
thread_local std::vector<EventDelivery::PendingDelivery> t_spare;
constexpr std::size_t kSpareCapacity = 8;

// clear() destroys the items but keeps the storage. A vector without storage, one with room for
// more than 8 items, or one arriving when a spare is already held is left to its owner.
void keep_spare(std::vector<EventDelivery::PendingDelivery>& queue) {
  if (queue.capacity() == 0 || queue.capacity() > kSpareCapacity || t_spare.capacity() != 0) return;
  queue.clear();
  t_spare = std::move(queue);
}

}  // namespace

void EventDelivery::deliver(std::vector<PendingDelivery> items) {
  if (items.empty()) return;
  for (const ActiveDelivery& a : t_active) {
    if (a.owner != this) continue;
    // This thread is already delivering for this object further up the stack, so the items join
    // that queue and the call returns before they are delivered. If the queue is A, B and a
    // listener of A raises C, C follows B.
    for (PendingDelivery& item : items) a.queue->push_back(std::move(item));
    keep_spare(items);
    return;
  }
  // In order, events raised meanwhile joining the end; each is taken out
  // before its listeners run, as they may add to the queue.
  std::vector<PendingDelivery> queue = std::move(items);
  t_active.push_back({this, &queue});
  // Takes the entry off the stack on an exception too. Declared after queue, it is destroyed
  // first, so t_active never points at a dead vector.
  struct Pop {
    ~Pop() { t_active.pop_back(); }
  } pop;
  // Uses an index and reads size() anew each turn, since an append by a listener can reallocate
  // the vector and invalidate iterators and references.
  for (std::size_t next = 0; next < queue.size(); ++next) {
    PendingDelivery item = std::move(queue[next]);
    deliver_now(item);
  }
  keep_spare(queue);
}

SharedStateGuard::SharedStateGuard(SharedStateCell& cell, base::Mutex<SharedState>::Guard guard)
    : cell_(&cell), guard_(std::move(guard)) {}

SharedStateGuard::SharedStateGuard(SharedStateGuard&& o) noexcept
    : cell_(o.cell_), guard_(std::move(o.guard_)), pending_(std::move(o.pending_)) {
  // A moved-from optional still holds a value, so without this reset the old guard's destructor
  // would go on to release and deliver.
  o.guard_.reset();
  o.pending_.clear();
}

SharedStateGuard::~SharedStateGuard() { release(); }

// Must be called before release(), as it reads the state through the held lock. A listener
// registered after this call does not get the event, because the item keeps the list as it was.
void SharedStateGuard::deliver_event(ProtocolEvent event) {
  const SharedState& s = **guard_;
  if (s.handover) s.handover->hold_outcome(event);
  if (pending_.capacity() == 0) pending_.swap(t_spare);
  pending_.push_back({std::move(event), s.listeners, s.telemetry});
}

// A second call finds guard_ empty and returns, so the destructor may follow an explicit release.
// The lock goes before deliver runs; a listener that locks the cell again would otherwise wait on
// its own thread.
void SharedStateGuard::release() {
  if (!guard_) return;
  std::vector<EventDelivery::PendingDelivery> items = std::move(pending_);
  pending_.clear();
  guard_.reset();
  cell_->delivery().deliver(std::move(items));
}

std::expected<SharedStateGuard, ProtocolError> SharedStateCell::lock() {
  auto g = state_.lock();
  if (g.was_poisoned()) return std::unexpected(ProtocolError::internal(kSharedStatePoisoned));
  return SharedStateGuard(*this, std::move(g));
}

SharedStateGuard SharedStateCell::lock_or_recover(std::source_location where) {
  return SharedStateGuard(*this, base::lock_or_recover(state_, where));
}

}  // namespace kestrane::protocol
