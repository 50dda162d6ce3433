/*
 * Gives the engine's errors their display and debug texts, converts between error families, and
 * manages the storage of VornError. A VornError is a kind number in index_ plus one live object of
 * that kind in storage_; with_kind turns the number back into a type, and copying, moving,
 * destroying and visiting all go through it. VornTreeError and EncodeError are visited with
 * std::visit instead. message_with_location is separate: it adds a source position to a message
 * and, when a process-wide switch is on, a backtrace.
 */
#include "engine/common/error.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/columnar/columnar_error.h"

namespace vorn {

namespace {

// Merges several lambdas into one callable. The using declaration puts their call operators into
// one overload set, so the argument's type picks the lambda, and a kind that no lambda accepts
// stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the initialisers, since lambda types cannot be spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Display messages show a tree id in its debug form.
std::string tree_id_debug(const TreeID& id) { return debug_string(id); }

// Calls `f` with the kind numbered `index`, as a std::type_identity.
template <class F, class... Kinds>
void with_kind(std::size_t index, F&& f, ErrorKindList<Kinds...>) {
  // The fold over || stops at the first match, so f runs at most once. With index 2, the first two
  // kinds compare 0 and 1 and yield false, and the third compares 2 and calls f. The comma with
  // true ends the fold whatever f returns. An index past the list calls nothing. f is still
  // compiled for every kind, so it must accept them all.
  std::size_t i = 0;
  (void)((i++ == index ? (f(std::type_identity<Kinds>{}), true) : false) || ...);
}

// Calls `f` with the error's kind.
template <class F>
void visit_kind(const VornError& e, F&& f) {
  // The kind handed over is the one at e.index(), so get finds a match and its pointer can be
  // dereferenced. The type travels in the type_identity argument; no object of the kind is built
  // to carry it.
  with_kind(
      e.index(), [&](auto kind) { f(*e.get<typename decltype(kind)::type>()); }, VornError::Kinds{});
}

template <class... Kinds>
constexpr bool kinds_move_quietly(ErrorKindList<Kinds...>) {
  // VornError's move constructor and move assignment are noexcept and run the move constructor of
  // the held kind. A kind whose move threw would end the program through std::terminate, so the
  // check is made at compile time.
  return (std::is_nothrow_move_constructible_v<Kinds> && ...);
}
// std::expected and the containers that hold errors move them while they grow.
static_assert(kinds_move_quietly(VornError::Kinds{}));
// At most 255 kinds, numbered 0 to 254, so a kind number fits in one byte.
static_assert(VornError::Kinds::kCount < 256);

}  // namespace

// index_ is set before copy_from runs, because copy_from uses it to choose which kind to
// construct. If that copy throws, this object was never completed, so its destructor does not run
// on the empty storage.
VornError::VornError(const VornError& other) : index_(other.index_) { copy_from(other); }

// Takes over the kind number first, as the copy constructor does. The source still holds a live,
// moved-from object, which its own destructor ends.
VornError::VornError(VornError&& other) noexcept : index_(other.index_) { move_from(other); }

// Copy, then move into place: this error stays whole if the copy throws.
VornError& VornError::operator=(const VornError& other) {
  if (this != &other) {
    // The one step that can throw; the assignment after it selects the noexcept move overload.
    VornError copy(other);
    *this = std::move(copy);
  }
  return *this;
}

VornError& VornError::operator=(VornError&& other) noexcept {
  // On self-move, destroy would end the very object that move_from then reads.
  if (this != &other) {
    // The order matters: destroy needs the old index_ to pick the right destructor, and move_from
    // needs the new one. Between the two calls storage_ holds no live object, which is tolerable
    // just because nothing in between can throw.
    destroy();
    index_ = other.index_;
    move_from(other);
  }
  return *this;
}

VornError::~VornError() { destroy(); }

void VornError::destroy() noexcept {
  // Ends the held object but leaves index_ alone. The caller must then either construct a new
  // object in storage_ or be finishing the error's life; a second call without that would destroy
  // the same object twice.
  with_kind(
      index_,
      [this](auto kind) {
        using K = typename decltype(kind)::type;
        // storage_ is raw memory, so launder is needed to get a valid pointer to the object that
        // placement new put there.
        std::launder(reinterpret_cast<K*>(storage_))->~K();
      },
      Kinds{});
}

void VornError::copy_from(const VornError& other) {
  // Needs index_ to equal other's kind already and storage_ to hold no live object: the new object
  // is constructed straight over the bytes, and a kind that differed from other's would leave get
  // without a match to dereference.
  with_kind(
      index_,
      [&](auto kind) {
        using K = typename decltype(kind)::type;
        ::new (static_cast<void*>(storage_)) K(*other.get<K>());
      },
      Kinds{});
}

// `other` keeps its kind, moved from.
void VornError::move_from(VornError& other) noexcept {
  // Has the same preconditions as copy_from. The object in `other` is moved from but not
  // destroyed, so each error still ends exactly one object.
  with_kind(
      index_,
      [&](auto kind) {
        using K = typename decltype(kind)::type;
        ::new (static_cast<void*>(storage_)) K(std::move(*std::launder(reinterpret_cast<K*>(other.storage_))));
      },
      Kinds{});
}

std::string VornTreeError::display() const {
  using E = VornTreeError;
  // std::visit needs one return type from all the lambdas. Those that return a literal therefore
  // declare std::string, since they would otherwise deduce const char* and differ from the ones
  // that return fmt::format's result.
  return std::visit(
      Overloaded{
          [](const E::CyclicMoveError&) -> std::string { return "`Cycle move` occurs when moving tree nodes."; },
          [](const E::InvalidParent&) -> std::string { return "The provided parent id is invalid"; },
          [](const E::TreeNodeParentNotFound& e) {
            return fmt::format("The parent of tree node is not found {}", tree_id_debug(e.id));
          },
          [](const E::TreeNodeNotExist& e) { return fmt::format("TreeID {} doesn't exist", tree_id_debug(e.id)); },
          [](const E::IndexOutOfBound& e) {
            // With index 5 and len 3 this reads "The index(5) should be <= the length of children
            // (3)"; the arguments go in the opposite order to the debug form, which writes len
            // first.
            return fmt::format("The index({}) should be <= the length of children ({})", e.index, e.len);
          },
          [](const E::FractionalIndexNotEnabled&) -> std::string {
            return "Fractional index is not enabled, you should enable it first by "
                   "`VornTree::set_enable_fractional_index`";
          },
          [](const E::TreeNodeDeletedOrNotExist& e) {
            return fmt::format("TreeID {} is deleted or does not exist", tree_id_debug(e.id));
          },
      },
      v_);
}

std::string VornError::display() const {
  using E = VornError;
  std::string out;
  // visit_kind drops what its callback returns, so the text leaves through `out`. The body is
  // compiled once for each kind in the list, so adding a kind needs a lambda here and another in
  // debug_fmt below before the code builds.
  visit_kind(*this, [&](const auto& kind) { out = Overloaded{
          [](const E::UnmatchedContext& e) {
            // `found` is the context's id and goes first: expected 1 and found 2 give "Context's
            // client_id(2) does not match Container's client_id(1)".
            return fmt::format("Context's client_id({}) does not match Container's client_id({})", e.found,
                               e.expected);
          },
          [](const E::DecodeVersionVectorError&) -> std::string {
            return "Decode error: Version vector error. Please provide correct version.";
          },
          [](const E::DecodeError& e) { return fmt::format("Decode error: ({})", e.text); },
          [](const E::DecodeDataCorruptionError&) -> std::string {
            return "Decode error: The data is either corrupted or originates from an older version that is "
                   "incompatible due to a breaking change.";
          },
          [](const E::DecodeChecksumMismatchError&) -> std::string {
            return "Decode error: Checksum mismatch. The data is corrupted.";
          },
          [](const E::IncompatibleFutureEncodingError& e) {
            return fmt::format(
                "Decode error: Encoding version \"{}\" is incompatible. Vorn's encoding is backward compatible but "
                "not forward compatible. Please upgrade the version of Vorn to support this version of the "
                "exported data.",
                e.version);
          },
          [](const E::JsError& e) { return fmt::format("Js error ({})", e.text); },
          [](const E::LockError&) -> std::string { return "Cannot get lock or the lock is poisoned"; },
          [](const E::DuplicatedTransactionError&) -> std::string {
            return "Each AppState can only have one transaction at a time";
          },
          [](const E::NotFoundError& e) { return fmt::format("Cannot find ({})", e.text); },
          [](const E::TransactionError& e) { return fmt::format("Transaction error ({})", e.text); },
          [](const E::OutOfBound& e) {
            // The caller's `info` closes the message after the two numbers, so it should read as a
            // sentence of its own.
            return fmt::format("Index out of bound. The given pos is {}, but the length is {}. {}", e.pos, e.len,
                               e.info);
          },
          [](const E::UsedOpID& e) {
            return fmt::format(
                "Every op id should be unique. ID {} has been used. You should use a new PeerID to edit the "
                "content. ",
                e.id);
          },
          [](const E::ConcurrentOpsWithSamePeerID& e) {
            return fmt::format(
                "Concurrent ops with the same peer id is not allowed. PeerID: {}, LastCounter: {}, "
                "CurrentCounter: {}",
                e.peer, e.last_counter, e.current);
          },
          [](const E::TreeError& e) { return fmt::format("Movable Tree Error: {}", e.error.display()); },
          [](const E::ArgErr& e) { return fmt::format("Invalid argument ({})", e.text); },
          [](const E::AutoCommitNotStarted&) -> std::string {
            return "Auto commit has not started. The doc is readonly when detached and detached editing is not "
                   "enabled.";
          },
          [](const E::StyleConfigMissing& e) {
            return fmt::format(
                "Style configuration missing for \"({})\". Please provide the style configuration using "
                "`configTextStyle` on your Vorn doc.",
                debug_string(e.key));
          },
          [](const E::Unknown& e) { return fmt::format("Unknown Error ({})", e.text); },
          [](const E::FrontiersNotFound& e) {
            return fmt::format("The given ID ({}) is not contained by the doc", e.id);
          },
          [](const E::ImportWhenInTxn&) -> std::string { return "Cannot import when the doc is in a transaction"; },
          [](const E::MisuseDetachedContainer& e) {
            return fmt::format(
                "The given method ({}) is not allowed when the container is detached. You should insert the "
                "container to the doc first.",
                e.method);
          },
          [](const E::NotImplemented& e) { return fmt::format("Not implemented: {}", e.text); },
          [](const E::ReattachAttachedContainer&) -> std::string {
            return "Reattach a container that is already attached";
          },
          [](const E::EditWhenDetached&) -> std::string {
            return "Edit is not allowed when the doc is in the detached mode.";
          },
          [](const E::UndoInvalidIdSpan& e) {
            // Same wording as FrontiersNotFound above, so the display text cannot tell the two
            // apart; the debug form can.
            return fmt::format("The given ID ({}) is not contained by the doc", e.id);
          },
          [](const E::UndoWithDifferentPeerId& e) {
            return fmt::format("PeerID cannot be changed. Expected: {}, Actual: {}", e.expected, e.actual);
          },
          [](const E::UndoGroupAlreadyStarted&) -> std::string {
            return "There is already an active undo group, call `group_end` first";
          },
          [](const E::InvalidJsonSchema&) -> std::string {
            return "There is no active undo group, call `group_start` first";
          },
          [](const E::UTF8InUnicodeCodePoint&) -> std::string {
            // The display text leaves out `pos`, here and in the UTF-16 case, just as the
            // end-before-start case leaves out its two indices. Those numbers appear in the debug
            // form alone.
            return "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode";
          },
          [](const E::UTF16InUnicodeCodePoint&) -> std::string {
            return "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode";
          },
          [](const E::EndIndexLessThanStartIndex&) -> std::string {
            return "The end index cannot be less than the start index";
          },
          [](const E::InvalidRootContainerName&) -> std::string {
            return "Invalid root container name! Don't include '/' or '\\0'";
          },
          [](const E::ImportUpdatesThatDependsOnOutdatedVersion&) -> std::string {
            return "Import Failed: The dependencies of the importing updates are not included in the shallow "
                   "history of the doc.";
          },
          [](const E::SwitchToVersionBeforeShallowRoot&) -> std::string {
            return "You cannot switch a document to a version before the shallow history's start version.";
          },
          [](const E::ContainerDeleted& e) {
            return fmt::format(
                "The container {} is deleted. You cannot apply the op on a deleted container.", e.container);
          },
          [](const E::InvalidPeerID&) -> std::string {
            return "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value";
          },
          [](const E::ContainersNotFound& e) {
            return fmt::format("The containers {} are not found in the doc", debug_string(e.containers));
          },
          [](const E::ImportUnsupportedEncodingMode&) -> std::string {
            return "Import failed: Deprecated encoding mode";
          },
      }(kind); });
  return out;
}

std::string EncodeError::display() const {
  using E = EncodeError;
  // As in VornTreeError::display, the lambdas that return a literal name std::string so that all
  // the return types agree.
  return std::visit(
      Overloaded{
          [](const E::FrontiersNotFound& e) {
            return fmt::format("The frontiers are not found in this doc: {}", e.text);
          },
          [](const E::ShallowSnapshotIncompatibleWithOldFormat&) -> std::string {
            return "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid "
                   "shallow snapshots for storage.";
          },
          [](const E::UnknownContainer&) -> std::string {
            return "Cannot export shallow snapshot with unknown container type. Please upgrade the Vorn version.";
          },
          [](const E::InternalError& e) { return fmt::format("Export failed: {}", e.text); },
      },
      v_);
}

VornError VornError::from_columnar_error(ColumnarError error) {
  std::string text = error.display();
  // Decode-side failures become DecodeError, the rest Unknown. For a text "x", the first displays
  // as "Decode error: (Failed to decode Columnar: x)" and the second as "Unknown Error (x)".
  if (error.is_decode_side()) return DecodeError{fmt::format("Failed to decode Columnar: {}", text)};
  return Unknown{std::move(text)};
}

EncodeError EncodeError::from_vorn_error(VornError error) {
  // These three kinds hand over their bare content rather than display(), so the wrapping words
  // are not doubled: Unknown with text "x" later shows as "Export failed: x", not "Export failed:
  // Unknown Error (x)".
  if (const auto* e = error.get<VornError::NotFoundError>()) return FrontiersNotFound{e->text};
  if (const auto* e = error.get<VornError::Unknown>()) return InternalError{e->text};
  if (const auto* e = error.get<VornError::FrontiersNotFound>()) return FrontiersNotFound{to_string(e->id)};
  // Any other kind survives just as its full display text. The original kind is lost, so a caller
  // that must tell kinds apart has to do so before converting.
  return InternalError{error.display()};
}

namespace {
// One switch for the whole process, off at start. It is atomic because one thread may set it while
// others are building messages.
std::atomic<bool> g_backtrace_capture{false};

std::string capture_backtrace() {
  void* frames[64];
  // Fills in at most 64 return addresses, innermost call first, and returns how many it stored; on
  // a deeper stack the outermost callers are dropped. The frames of this function and its callers
  // in this namespace are part of the trace.
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  // backtrace_symbols returns null when it cannot allocate. The empty result makes
  // message_with_location leave out the "Backtrace:" heading.
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(symbols[i]);
  }
  // The pointer array and the strings it points to are one malloc block, so a single free releases
  // them all. It must come after the strings have been copied into `out`.
  std::free(symbols);
  return out;
}
}  // namespace

void set_backtrace_capture(bool enabled) { g_backtrace_capture.store(enabled); }

std::string message_with_location(std::string message, std::string_view file, std::uint32_t line,
                                  std::uint32_t column) {
  std::string out = fmt::format("{} at {}:{}:{}", message, file, line, column);
  // Read anew for each message, so a change to the switch affects later messages but not those
  // already built. With the switch off, no stack is walked.
  if (g_backtrace_capture.load()) {
    std::string trace = capture_backtrace();
    if (!trace.empty()) {
      out.append("\nBacktrace:\n");
      out.append(trace);
    }
  }
  // Asks to give back the spare capacity left by the appends; the library is free to ignore the
  // request.
  out.shrink_to_fit();
  return out;
}

std::string message_with_location(std::string message, std::source_location where) {
  // The position is whatever `where` was built from; nothing here looks up the caller.
  return message_with_location(std::move(message), where.file_name(), where.line(), where.column());
}

// Free-function forms of display(), under the name that the display formatter macro calls.
std::string to_string(const VornTreeError& e) { return e.display(); }
std::string to_string(const VornError& e) { return e.display(); }
std::string to_string(const EncodeError& e) { return e.display(); }

// Debug forms: the bare name for a variant without fields, Name(x) for one
// unnamed field, Name { a: .., b: .. } for named fields.
void debug_fmt(DebugFmt& f, const VornTreeError& e) {
  using E = VornTreeError;
  // These lambdas write straight into `f` and return nothing. finish() writes the closing bracket,
  // so a chain without it would leave the text open. With len 3 and index 5 the bound error reads
  // "IndexOutOfBound { len: 3, index: 5 }".
  std::visit(Overloaded{
                 [&](const E::CyclicMoveError&) { f.write("CyclicMoveError"); },
                 [&](const E::InvalidParent&) { f.write("InvalidParent"); },
                 [&](const E::TreeNodeParentNotFound& v) { f.tuple("TreeNodeParentNotFound").field(v.id).finish(); },
                 [&](const E::TreeNodeNotExist& v) { f.tuple("TreeNodeNotExist").field(v.id).finish(); },
                 [&](const E::IndexOutOfBound& v) {
                   f.record("IndexOutOfBound").field("len", v.len).field("index", v.index).finish();
                 },
                 [&](const E::FractionalIndexNotEnabled&) { f.write("FractionalIndexNotEnabled"); },
                 [&](const E::TreeNodeDeletedOrNotExist& v) {
                   f.tuple("TreeNodeDeletedOrNotExist").field(v.id).finish();
                 },
             },
             e.variant());
}

void debug_fmt(DebugFmt& f, const VornError& e) {
  using E = VornError;
  // For kinds shown by name alone. The names are spelled out by hand, so renaming a kind's type
  // does not change its text.
  auto unit = [&](const char* name) { f.write(name); };
  visit_kind(
      e,
      Overloaded{
          [&](const E::UnmatchedContext& v) {
            // record returns a temporary builder and field returns a reference to it, valid until
            // the full expression ends; the whole chain through finish() therefore stays in one
            // statement. The same holds for the tuple chains.
            f.record("UnmatchedContext").field("expected", v.expected).field("found", v.found).finish();
          },
          [&](const E::DecodeVersionVectorError&) { unit("DecodeVersionVectorError"); },
          [&](const E::DecodeError& v) { f.tuple("DecodeError").field(v.text).finish(); },
          [&](const E::DecodeDataCorruptionError&) { unit("DecodeDataCorruptionError"); },
          [&](const E::DecodeChecksumMismatchError&) { unit("DecodeChecksumMismatchError"); },
          [&](const E::IncompatibleFutureEncodingError& v) {
            f.tuple("IncompatibleFutureEncodingError").field(v.version).finish();
          },
          [&](const E::JsError& v) { f.tuple("JsError").field(v.text).finish(); },
          [&](const E::LockError&) { unit("LockError"); },
          [&](const E::DuplicatedTransactionError&) { unit("DuplicatedTransactionError"); },
          [&](const E::NotFoundError& v) { f.tuple("NotFoundError").field(v.text).finish(); },
          [&](const E::TransactionError& v) { f.tuple("TransactionError").field(v.text).finish(); },
          [&](const E::OutOfBound& v) {
            f.record("OutOfBound").field("pos", v.pos).field("len", v.len).field("info", v.info).finish();
          },
          [&](const E::UsedOpID& v) { f.record("UsedOpID").field("id", v.id).finish(); },
          [&](const E::ConcurrentOpsWithSamePeerID& v) {
            // Fields appear in the order of the calls: peer 1, last counter 4 and current 2 give
            // "ConcurrentOpsWithSamePeerID { peer: 1, last_counter: 4, current: 2 }".
            f.record("ConcurrentOpsWithSamePeerID")
                .field("peer", v.peer)
                .field("last_counter", v.last_counter)
                .field("current", v.current)
                .finish();
          },
          [&](const E::TreeError& v) { f.tuple("TreeError").field(v.error).finish(); },
          [&](const E::ArgErr& v) { f.tuple("ArgErr").field(v.text).finish(); },
          [&](const E::AutoCommitNotStarted&) { unit("AutoCommitNotStarted"); },
          [&](const E::StyleConfigMissing& v) { f.tuple("StyleConfigMissing").field(v.key).finish(); },
          [&](const E::Unknown& v) { f.tuple("Unknown").field(v.text).finish(); },
          [&](const E::FrontiersNotFound& v) { f.tuple("FrontiersNotFound").field(v.id).finish(); },
          [&](const E::ImportWhenInTxn&) { unit("ImportWhenInTxn"); },
          [&](const E::MisuseDetachedContainer& v) {
            f.record("MisuseDetachedContainer").field("method", v.method).finish();
          },
          [&](const E::NotImplemented& v) { f.tuple("NotImplemented").field(v.text).finish(); },
          [&](const E::ReattachAttachedContainer&) { unit("ReattachAttachedContainer"); },
          [&](const E::EditWhenDetached&) { unit("EditWhenDetached"); },
          [&](const E::UndoInvalidIdSpan& v) { f.tuple("UndoInvalidIdSpan").field(v.id).finish(); },
          [&](const E::UndoWithDifferentPeerId& v) {
            f.record("UndoWithDifferentPeerId").field("expected", v.expected).field("actual", v.actual).finish();
          },
          [&](const E::UndoGroupAlreadyStarted&) { unit("UndoGroupAlreadyStarted"); },
          [&](const E::InvalidJsonSchema&) { unit("InvalidJsonSchema"); },
          [&](const E::UTF8InUnicodeCodePoint& v) { f.record("UTF8InUnicodeCodePoint").field("pos", v.pos).finish(); },
          [&](const E::UTF16InUnicodeCodePoint& v) {
            f.record("UTF16InUnicodeCodePoint").field("pos", v.pos).finish();
          },
          [&](const E::EndIndexLessThanStartIndex& v) {
            f.record("EndIndexLessThanStartIndex").field("start", v.start).field("end", v.end).finish();
          },
          [&](const E::InvalidRootContainerName&) { unit("InvalidRootContainerName"); },
          [&](const E::ImportUpdatesThatDependsOnOutdatedVersion&) {
            unit("ImportUpdatesThatDependsOnOutdatedVersion");
          },
          [&](const E::SwitchToVersionBeforeShallowRoot&) { unit("SwitchToVersionBeforeShallowRoot"); },
          [&](const E::ContainerDeleted& v) { f.record("ContainerDeleted").field("container", v.container).finish(); },
          [&](const E::InvalidPeerID&) { unit("InvalidPeerID"); },
          [&](const E::ContainersNotFound& v) {
            f.record("ContainersNotFound").field("containers", v.containers).finish();
          },
          [&](const E::ImportUnsupportedEncodingMode&) { unit("ImportUnsupportedEncodingMode"); },
      });
}

void debug_fmt(DebugFmt& f, const EncodeError& e) {
  using E = EncodeError;
  // FrontiersNotFound carries text here, whereas the VornError kind of the same name carries an
  // id, so the two debug forms share a name but not the shape of their field.
  std::visit(Overloaded{
                 [&](const E::FrontiersNotFound& v) { f.tuple("FrontiersNotFound").field(v.text).finish(); },
                 [&](const E::ShallowSnapshotIncompatibleWithOldFormat&) {
                   f.write("ShallowSnapshotIncompatibleWithOldFormat");
                 },
                 [&](const E::UnknownContainer&) { f.write("UnknownContainer"); },
                 [&](const E::InternalError& v) { f.tuple("InternalError").field(v.text).finish(); },
             },
             e.variant());
}

}  // namespace vorn
