#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include "engine/common/container_id.h"
#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"

namespace vorn {

class ColumnarError;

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

  using Variant = std::variant<
      UnmatchedContext, DecodeVersionVectorError, DecodeError, DecodeDataCorruptionError,
      DecodeChecksumMismatchError, IncompatibleFutureEncodingError, JsError, LockError, DuplicatedTransactionError,
      NotFoundError, TransactionError, OutOfBound, UsedOpID, ConcurrentOpsWithSamePeerID, TreeError, ArgErr,
      AutoCommitNotStarted, StyleConfigMissing, Unknown, FrontiersNotFound, ImportWhenInTxn,
      MisuseDetachedContainer, NotImplemented, ReattachAttachedContainer, EditWhenDetached, UndoInvalidIdSpan,
      UndoWithDifferentPeerId, UndoGroupAlreadyStarted, InvalidJsonSchema, UTF8InUnicodeCodePoint,
      UTF16InUnicodeCodePoint, EndIndexLessThanStartIndex, InvalidRootContainerName,
      ImportUpdatesThatDependsOnOutdatedVersion, SwitchToVersionBeforeShallowRoot, ContainerDeleted, InvalidPeerID,
      ContainersNotFound, ImportUnsupportedEncodingMode>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  VornError(V v) : v_(std::move(v)) {}  // NOLINT: each variant converts

  // A column codec error: decode-side failures become DecodeError
  // "Failed to decode Columnar: {}", the others Unknown with the codec's text.
  static VornError from_columnar_error(ColumnarError error);

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get() const { return std::get_if<V>(&v_); }
  // The variant's number in declaration order.
  std::size_t index() const { return v_.index(); }
  std::string display() const;

 private:
  Variant v_;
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
