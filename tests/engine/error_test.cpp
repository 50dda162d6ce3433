/*
 * Pins the exact texts of the engine's error types, and how one type converts into another. Most
 * tests walk a table that pairs an error with its expected text, so a changed word or a reordered
 * kind shows up as a failing row. VornError is also copied, moved and assigned across kinds, since
 * it holds one of many payloads at a time. The conversions take a ColumnarError into a VornError
 * and a VornError into an EncodeError. The rest covers the debug forms and the message that
 * carries a source location.
 */
#include "engine/common/error.h"

#include <gtest/gtest.h>

#include "engine/arena/container_idx.h"
#include "engine/columnar/columnar_error.h"
#include "engine/encoding/encode_mode.h"

namespace vorn {
namespace {

using Err = VornError;

TEST(VornError, DisplayTexts) {
  // Ids print as counter@peer, the reverse of the order they are built in: ID{12, 3} reads 3@12.
  // UnmatchedContext also names its second field first, so {1, 2} gives client_id(2) before
  // client_id(1).
  struct Case {
    VornError error;
    const char* text;
  } cases[] = {
      {Err::UnmatchedContext{1, 2}, "Context's client_id(2) does not match Container's client_id(1)"},
      {Err::DecodeVersionVectorError{}, "Decode error: Version vector error. Please provide correct version."},
      {Err::DecodeError{"bad"}, "Decode error: (bad)"},
      {Err::DecodeDataCorruptionError{},
       "Decode error: The data is either corrupted or originates from an older version that is incompatible due "
       "to a breaking change."},
      {Err::DecodeChecksumMismatchError{}, "Decode error: Checksum mismatch. The data is corrupted."},
      {Err::IncompatibleFutureEncodingError{7},
       "Decode error: Encoding version \"7\" is incompatible. Vorn's encoding is backward compatible but not "
       "forward compatible. Please upgrade the version of Vorn to support this version of the exported data."},
      {Err::JsError{"x"}, "Js error (x)"},
      {Err::LockError{}, "Cannot get lock or the lock is poisoned"},
      {Err::DuplicatedTransactionError{}, "Each AppState can only have one transaction at a time"},
      {Err::NotFoundError{"x"}, "Cannot find (x)"},
      {Err::TransactionError{"x"}, "Transaction error (x)"},
      {Err::OutOfBound{5, 3, "info"}, "Index out of bound. The given pos is 5, but the length is 3. info"},
      {Err::UsedOpID{ID{12, 3}},
       "Every op id should be unique. ID 3@12 has been used. You should use a new PeerID to edit the content. "},
      {Err::ConcurrentOpsWithSamePeerID{9, 1, 2},
       "Concurrent ops with the same peer id is not allowed. PeerID: 9, LastCounter: 1, CurrentCounter: 2"},
      {Err::TreeError{VornTreeError::CyclicMoveError{}}, "Movable Tree Error: `Cycle move` occurs when moving tree nodes."},
      {Err::ArgErr{"x"}, "Invalid argument (x)"},
      {Err::AutoCommitNotStarted{},
       "Auto commit has not started. The doc is readonly when detached and detached editing is not enabled."},
      {Err::StyleConfigMissing{InternalString("bold")},
       "Style configuration missing for \"(InternalString(\"bold\"))\". Please provide the style configuration "
       "using `configTextStyle` on your Vorn doc."},
      {Err::Unknown{"x"}, "Unknown Error (x)"},
      {Err::FrontiersNotFound{ID{2, 1}}, "The given ID (1@2) is not contained by the doc"},
      {Err::ImportWhenInTxn{}, "Cannot import when the doc is in a transaction"},
      {Err::MisuseDetachedContainer{"get_cursor"},
       "The given method (get_cursor) is not allowed when the container is detached. You should insert the "
       "container to the doc first."},
      {Err::NotImplemented{"x"}, "Not implemented: x"},
      {Err::ReattachAttachedContainer{}, "Reattach a container that is already attached"},
      {Err::EditWhenDetached{}, "Edit is not allowed when the doc is in the detached mode."},
      {Err::UndoInvalidIdSpan{ID{2, 1}}, "The given ID (1@2) is not contained by the doc"},
      {Err::UndoWithDifferentPeerId{1, 2}, "PeerID cannot be changed. Expected: 1, Actual: 2"},
      {Err::UndoGroupAlreadyStarted{}, "There is already an active undo group, call `group_end` first"},
      {Err::InvalidJsonSchema{}, "There is no active undo group, call `group_start` first"},
      {Err::UTF8InUnicodeCodePoint{3}, "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode"},
      {Err::UTF16InUnicodeCodePoint{3}, "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode"},
      {Err::EndIndexLessThanStartIndex{5, 2}, "The end index cannot be less than the start index"},
      {Err::InvalidRootContainerName{}, "Invalid root container name! Don't include '/' or '\\0'"},
      {Err::ImportUpdatesThatDependsOnOutdatedVersion{},
       "Import Failed: The dependencies of the importing updates are not included in the shallow history of the "
       "doc."},
      {Err::SwitchToVersionBeforeShallowRoot{},
       "You cannot switch a document to a version before the shallow history's start version."},
      {Err::ContainerDeleted{ContainerID::root("t", ContainerType::text())},
       "The container cid:root-t:Text is deleted. You cannot apply the op on a deleted container."},
      {Err::InvalidPeerID{}, "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value"},
      {Err::ContainersNotFound{{ContainerID::root("a", ContainerType::map()),
                              ContainerID::normal(7, 3, ContainerType::list())}},
       "The containers [Root(\"a\" Map), Normal(List 3@7)] are not found in the doc"},
      {Err::ImportUnsupportedEncodingMode{}, "Import failed: Deprecated encoding mode"},
  };
  // A kind added to VornError stops the build here until this number is raised; the count after
  // the loop then fails until the table has a row for it.
  static_assert(VornError::Kinds::kCount == 39);
  std::size_t index = 0;
  for (const auto& c : cases) {
    // Row n must hold the kind with index n, so a row that is missing, doubled or out of place
    // fails even if its text is right.
    EXPECT_EQ(c.error.index(), index++);  // the table follows declaration order
    EXPECT_EQ(c.error.display(), c.text);
    // Formatting through fmt is a separate way to the text and has to agree with display().
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  EXPECT_EQ(index, 39u);

  // Each kind survives being copied, moved and assigned over another kind
  // (the sanitizer build sees a kind built, freed or moved as the wrong one).
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The next row, with the last one wrapping round to the first. Each row holds a different
    // kind, so the assignments below replace a payload of one kind with a payload of another.
    const auto& other = cases[(i + 1) % std::size(cases)].error;
    VornError copy = c.error;
    // From here the value travels in a chain: copied from the table, moved into this object, then
    // moved again into move_assigned. A payload lost at one of these steps shows in the final
    // comparison.
    VornError moved = std::move(copy);
    VornError assigned = other;
    // Copy assignment over a live value of another kind: the old payload has to be released as its
    // own kind before the new one is built.
    assigned = c.error;
    VornError move_assigned = other;
    move_assigned = std::move(moved);
    // Only the two ends are compared. The objects in between have been moved from, and their
    // content is not checked.
    for (const VornError* e : {&assigned, &move_assigned}) {
      EXPECT_EQ(e->index(), c.error.index()) << c.text;
      EXPECT_EQ(e->display(), c.text);
    }
  }
}

TEST(VornError, TreeErrorTexts) {
  using T = VornTreeError;
  // In IndexOutOfBound the length comes first and the index second, so {3, 5} reads as index 5
  // with length 3. The doubled "TreeID TreeID" in two texts is expected: the word in the sentence
  // is followed by the printed id, which starts with its own type name.
  struct Case {
    VornTreeError error;
    const char* text;
  } cases[] = {
      {T::CyclicMoveError{}, "`Cycle move` occurs when moving tree nodes."},
      {T::InvalidParent{}, "The provided parent id is invalid"},
      {T::TreeNodeParentNotFound{TreeID{1, 2}}, "The parent of tree node is not found TreeID { peer: 1, counter: 2 }"},
      {T::TreeNodeNotExist{TreeID{1, 2}}, "TreeID TreeID { peer: 1, counter: 2 } doesn't exist"},
      {T::IndexOutOfBound{3, 5}, "The index(5) should be <= the length of children (3)"},
      {T::FractionalIndexNotEnabled{},
       "Fractional index is not enabled, you should enable it first by `VornTree::set_enable_fractional_index`"},
      {T::TreeNodeDeletedOrNotExist{TreeID{1, 2}}, "TreeID TreeID { peer: 1, counter: 2 } is deleted or does not exist"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    // As in the table above, the position of a row must equal the index of its kind.
    EXPECT_EQ(c.error.index(), index++);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// The first half checks the texts of EncodeError itself. The second half converts from VornError,
// where the kind decides whether the result speaks of frontiers or of a failed export.
TEST(EncodeError, TextsAndConversion) {
  EXPECT_EQ(EncodeError(EncodeError::FrontiersNotFound{"x"}).display(), "The frontiers are not found in this doc: x");
  EXPECT_EQ(EncodeError(EncodeError::ShallowSnapshotIncompatibleWithOldFormat{}).display(),
            "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid shallow "
            "snapshots for storage.");
  EXPECT_EQ(EncodeError(EncodeError::UnknownContainer{}).display(),
            "Cannot export shallow snapshot with unknown container type. Please upgrade the Vorn version.");
  EXPECT_EQ(EncodeError(EncodeError::InternalError{"x"}).display(), "Export failed: x");

  // NotFoundError turns into the frontiers error and hands over its bare payload, without the
  // "Cannot find" wording around it.
  EXPECT_EQ(EncodeError::from_vorn_error(Err::NotFoundError{"v"}).display(), "The frontiers are not found in this doc: v");
  // Unknown also passes on just its payload: the result holds "boom", not "Unknown Error (boom)".
  EXPECT_EQ(EncodeError::from_vorn_error(Err::Unknown{"boom"}).display(), "Export failed: boom");
  // The id becomes text on the way, again as counter@peer, so ID{4, 2} gives 2@4.
  EXPECT_EQ(EncodeError::from_vorn_error(Err::FrontiersNotFound{ID{4, 2}}).display(),
            "The frontiers are not found in this doc: 2@4");
  // LockError carries no message of its own, so its whole display text becomes the detail of the
  // export failure.
  EXPECT_EQ(EncodeError::from_vorn_error(Err::LockError{}).display(),
            "Export failed: Cannot get lock or the lock is poisoned");
}

TEST(VornError, FromColumnarError) {
  using C = ColumnarError;
  struct Case {
    ColumnarError error;
    const char* text;
    // Tells which VornError the conversion picks: a decode error when true, Unknown when false.
    // The names are no guide here, since RleEncodeError and OverflowError count as decode errors
    // while ColumnarEncodeError does not.
    bool decode;
  } cases[] = {
      {C::SerializeError{"eof"}, "compact serial form error: eof", false},
      {C::ColumnarEncodeError{"x"}, "`x` during columnar encoding", false},
      {C::ColumnarDecodeError{"x"}, "`x` during columnar decoding", true},
      {C::RleEncodeError{"x"}, "`x` during rle encoding", true},
      {C::RleDecodeError{"x"}, "`x` during rle decoding", true},
      {C::InvalidStrategy{7}, "invalid strategy code `7`", false},
      {C::IOError{"x"}, "io error: x", false},
      {C::OverflowError{}, "overflow error", true},
      {C::UnknownError{}, "unknown data store error", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    // Both outcomes embed the full display text of the source error. For OverflowError that gives
    // "Decode error: (Failed to decode Columnar: overflow error)".
    VornError e = VornError::from_columnar_error(c.error);
    if (c.decode) {
      EXPECT_EQ(e.display(), fmt::format("Decode error: (Failed to decode Columnar: {})", c.text));
    } else {
      EXPECT_EQ(e.display(), fmt::format("Unknown Error ({})", c.text));
    }
  }
}

// The debug form follows the shape of the kind: named fields appear in braces, a single unnamed
// payload in parentheses, and a kind without payload as its bare name. Strings are quoted, and a
// nested error prints in its own debug form.
TEST(VornError, DebugForms) {
  EXPECT_EQ(debug_string(VornError(Err::UnmatchedContext{1, 2})), "UnmatchedContext { expected: 1, found: 2 }");
  EXPECT_EQ(debug_string(VornError(Err::LockError{})), "LockError");
  EXPECT_EQ(debug_string(VornError(Err::DecodeError{"x"})), "DecodeError(\"x\")");
  EXPECT_EQ(debug_string(VornError(Err::TreeError{VornTreeError::IndexOutOfBound{1, 2}})),
            "TreeError(IndexOutOfBound { len: 1, index: 2 })");
  EXPECT_EQ(debug_string(ColumnarError(ColumnarError::OverflowError{})), "OverflowError");
  EXPECT_EQ(debug_string(ColumnarError(ColumnarError::InvalidStrategy{3})), "InvalidStrategy(3)");
  EXPECT_EQ(debug_string(ContainerIdx::from_index_and_type(5, ContainerType::list())), "ContainerIdx(List 5)");
  // The top bit marks an unknown kind, the four bits below it hold the kind's number and the low
  // 27 bits the index. This value therefore reads as unknown kind 3 at index 9.
  EXPECT_EQ(debug_string(ContainerIdx{0x80000000u | (3u << 27) | 9}), "ContainerIdx(Unknown(3) 9)");
  // The top bit is clear here, yet 7 is not the number of a known kind, so it still prints as
  // unknown with that number.
  EXPECT_EQ(debug_string(ContainerIdx{(7u << 27) | 1}), "ContainerIdx(Unknown(7) 1)");
  EXPECT_EQ(debug_string(EncodeMode::FastSnapshot), "FastSnapshot");
  EXPECT_EQ(debug_string(EncodeMode::Auto), "Auto");
}

TEST(VornError, MessageWithLocation) {
  // Relies on backtrace capture being off, otherwise the exact comparison would meet extra lines.
  EXPECT_EQ(message_with_location("broken", "src/x.cpp", 12, 3), "broken at src/x.cpp:12:3");
  set_backtrace_capture(true);
  std::string with = message_with_location("broken", "src/x.cpp", 12, 3);
  // The switch outlives the call, so it is turned off before the check; tests that run later in
  // the same process then get plain messages again.
  set_backtrace_capture(false);
  // Only the start is compared, because the frames that follow depend on the build and the
  // platform.
  EXPECT_TRUE(with.starts_with("broken at src/x.cpp:12:3\nBacktrace:\n")) << with;
}

}  // namespace
}  // namespace vorn
