#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/container_id.h"
#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"

namespace vorn {

class ColumnarError;

// The kinds of an error kept in raw storage, in declaration order.
template <class... Kinds>
struct ErrorKindList {
  static constexpr std::size_t kCount = sizeof...(Kinds);
  static constexpr std::size_t kMaxSize = [] {
    std::size_t m = 1;
    ((m = sizeof(Kinds) > m ? sizeof(Kinds) : m), ...);
    return m;
  }();
  static constexpr std::size_t kMaxAlign = [] {
    std::size_t m = 1;
    ((m = alignof(Kinds) > m ? alignof(Kinds) : m), ...);
    return m;
  }();
  // The kind's position, kCount for a type that is not a kind.
  template <class V>
  static constexpr std::size_t index_of = [] {
    constexpr bool same[] = {std::is_same_v<V, Kinds>...};
    for (std::size_t i = 0; i < kCount; ++i) {
      if (same[i]) return i;
    }
    return kCount;
  }();
  template <class V>
  static constexpr bool contains = index_of<V> < kCount;
};

// The movable tree container's errors; carried inside VornError::TreeError.
class VornTreeError {
 public:
  struct CyclicMoveError {};
  struct InvalidParent {};
  struct TreeNodeParentNotFound { TreeID id; };
  struct TreeNodeNotExist { TreeID id; };
  struct IndexOutOfBound { std::uint64_t len; std::uint64_t index; };
  struct FractionalIndexNotEnabled {};
  struct TreeNodeDeletedOrNotExist { TreeID id; };

  using Variant = std::variant<CyclicMoveError, InvalidParent, TreeNodeParentNotFound, TreeNodeNotExist,
                               IndexOutOfBound, FractionalIndexNotEnabled, TreeNodeDeletedOrNotExist>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  VornTreeError(V v) : v_(std::move(v)) {}  // NOLINT: each variant converts

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get() const { return std::get_if<V>(&v_); }
  std::size_t index() const { return v_.index(); }
  std::string display() const;

 private:
  Variant v_;
};

// The error of every fallible engine operation. Each variant has its fixed
// display text, which is what the data store and the host finally see.
class VornError {
 public:
  struct UnmatchedContext { PeerID expected; PeerID found; };
  struct DecodeVersionVectorError {};
  struct DecodeError { std::string text; };
  struct DecodeDataCorruptionError {};
  struct DecodeChecksumMismatchError {};
  struct IncompatibleFutureEncodingError { std::uint64_t version; };
  struct JsError { std::string text; };
  struct LockError {};
  struct DuplicatedTransactionError {};
  struct NotFoundError { std::string text; };
  struct TransactionError { std::string text; };
  struct OutOfBound { std::uint64_t pos; std::uint64_t len; std::string info; };
  struct UsedOpID { ID id; };
  struct ConcurrentOpsWithSamePeerID { PeerID peer; Counter last_counter; Counter current; };
  struct TreeError { VornTreeError error; };
  struct ArgErr { std::string text; };
  struct AutoCommitNotStarted {};
  struct StyleConfigMissing { InternalString key; };
  struct Unknown { std::string text; };
  struct FrontiersNotFound { ID id; };
  struct ImportWhenInTxn {};
  struct MisuseDetachedContainer { std::string method; };
  struct NotImplemented { std::string text; };
  struct ReattachAttachedContainer {};
  struct EditWhenDetached {};
  struct UndoInvalidIdSpan { ID id; };
  struct UndoWithDifferentPeerId { PeerID expected; PeerID actual; };
  struct UndoGroupAlreadyStarted {};
  struct InvalidJsonSchema {};
  struct UTF8InUnicodeCodePoint { std::uint64_t pos; };
  struct UTF16InUnicodeCodePoint { std::uint64_t pos; };
  struct EndIndexLessThanStartIndex { std::uint64_t start; std::uint64_t end; };
  struct InvalidRootContainerName {};
  struct ImportUpdatesThatDependsOnOutdatedVersion {};
  struct SwitchToVersionBeforeShallowRoot {};
  struct ContainerDeleted { ContainerID container; };
  struct InvalidPeerID {};
  struct ContainersNotFound { std::vector<ContainerID> containers; };
  struct ImportUnsupportedEncodingMode {};

  using Kinds = ErrorKindList<
      UnmatchedContext, DecodeVersionVectorError, DecodeError, DecodeDataCorruptionError,
      DecodeChecksumMismatchError, IncompatibleFutureEncodingError, JsError, LockError, DuplicatedTransactionError,
      NotFoundError, TransactionError, OutOfBound, UsedOpID, ConcurrentOpsWithSamePeerID, TreeError, ArgErr,
      AutoCommitNotStarted, StyleConfigMissing, Unknown, FrontiersNotFound, ImportWhenInTxn,
      MisuseDetachedContainer, NotImplemented, ReattachAttachedContainer, EditWhenDetached, UndoInvalidIdSpan,
      UndoWithDifferentPeerId, UndoGroupAlreadyStarted, InvalidJsonSchema, UTF8InUnicodeCodePoint,
      UTF16InUnicodeCodePoint, EndIndexLessThanStartIndex, InvalidRootContainerName,
      ImportUpdatesThatDependsOnOutdatedVersion, SwitchToVersionBeforeShallowRoot, ContainerDeleted, InvalidPeerID,
      ContainersNotFound, ImportUnsupportedEncodingMode>;

  // The kind sits in raw storage beside its number, and copying, moving and
  // destroying are compiled once, in error.cpp: nearly every engine call
  // returns this type, and a variant of 39 kinds inlined its walks into each
  // of them.
  template <class V>
    requires Kinds::template contains<std::remove_cvref_t<V>>
  VornError(V&& v) : index_(static_cast<std::uint8_t>(Kinds::template index_of<std::remove_cvref_t<V>>)) {  // NOLINT
    ::new (static_cast<void*>(storage_)) std::remove_cvref_t<V>(std::forward<V>(v));
  }
  VornError(const VornError& other);
  VornError(VornError&& other) noexcept;
  VornError& operator=(const VornError& other);
  VornError& operator=(VornError&& other) noexcept;
  ~VornError();

  // A column codec error: decode-side failures become DecodeError
  // "Failed to decode Columnar: {}", the others Unknown with the codec's text.
  static VornError from_columnar_error(ColumnarError error);

  template <class V>
  bool is() const {
    static_assert(Kinds::template contains<V>, "not a kind of VornError");
    return index_ == Kinds::template index_of<V>;
  }
  // The error as kind V, or null when it is another kind.
  template <class V>
  const V* get() const {
    return is<V>() ? std::launder(reinterpret_cast<const V*>(storage_)) : nullptr;
  }
  // The kind's number in declaration order.
  std::size_t index() const { return index_; }
  std::string display() const;

 private:
  void destroy() noexcept;
  // Builds `other`'s kind here; this error's number is already `other`'s.
  void copy_from(const VornError& other);
  void move_from(VornError& other) noexcept;

  std::uint8_t index_;
  alignas(Kinds::kMaxAlign) std::byte storage_[Kinds::kMaxSize];
};

// The error of exporting a document.
class EncodeError {
 public:
  struct FrontiersNotFound { std::string text; };
  struct ShallowSnapshotIncompatibleWithOldFormat {};
  struct UnknownContainer {};
  struct InternalError { std::string text; };

  using Variant = std::variant<FrontiersNotFound, ShallowSnapshotIncompatibleWithOldFormat, UnknownContainer,
                               InternalError>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  EncodeError(V v) : v_(std::move(v)) {}  // NOLINT: each variant converts

  // How every export reports an engine error it met.
  static EncodeError from_vorn_error(VornError error);

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get() const { return std::get_if<V>(&v_); }
  std::size_t index() const { return v_.index(); }
  std::string display() const;

 private:
  Variant v_;
};

// "{message} at {file}:{line}:{column}", followed by a backtrace when capture
// is enabled for the process: the text of an internal Unknown or InternalError.
std::string message_with_location(std::string message, std::string_view file, std::uint32_t line,
                                  std::uint32_t column);
std::string message_with_location(std::string message,
                                  std::source_location where = std::source_location::current());
// Backtrace capture for message_with_location; off unless a host turns it on.
void set_backtrace_capture(bool enabled);

std::string to_string(const VornTreeError& e);
std::string to_string(const VornError& e);
std::string to_string(const EncodeError& e);
void debug_fmt(DebugFmt& f, const VornTreeError& e);
void debug_fmt(DebugFmt& f, const VornError& e);
void debug_fmt(DebugFmt& f, const EncodeError& e);

}  // namespace vorn

VORN_DISPLAY_FORMATTER(vorn::VornTreeError);
VORN_DISPLAY_FORMATTER(vorn::VornError);
VORN_DISPLAY_FORMATTER(vorn::EncodeError);
