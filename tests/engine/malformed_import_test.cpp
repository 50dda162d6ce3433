// Damaged update bodies, each a small neighbour of a valid one, that once
// got past the import and broke an engine invariant later. Each is refused
// with an error value and leaves the history and the document as they were;
// its valid neighbour still imports.

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/fake_env.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/encoding/blob.h"
#include "engine/oplog/oplog.h"
#include "engine/oplog/updates_body.h"

namespace vorn {
namespace {

using kestrane::base::Bytes;

Bytes malformed_body_bytes(const char* base64) {
  auto b = kestrane::base::base64_decode(base64);
  if (!b) ADD_FAILURE() << "bad base64 in the table: " << base64;
  return b ? *b : Bytes{};
}

// A history of two peers, each with one map set, as the updates fuzz target has.
std::unique_ptr<OpLog> malformed_import_base_log() {
  auto log = std::make_unique<OpLog>(EngineArena{});
  ContainerIdx m = log->arena().register_container(ContainerID::root("m", ContainerType::map()));
  for (PeerID peer : {1u, 2u}) {
    Change c;
    c.id = {peer, 0};
    c.lamport = *log->dag().frontiers_to_next_lamport(log->dag().frontiers());
    c.deps = log->dag().frontiers();
    c.ops.push(Op{MapSet{InternalString("k"), VornValue::from_i64(static_cast<std::int64_t>(peer))}, 0, m});
    log->import_changes({c});
  }
  return log;
}

struct MalformedBody {
  const char* name;
  const char* bad;   // an update body
  const char* good;  // the valid body it was made from
  std::string error;
  bool history_refuses;  // refused by the op log alone, with no state
};

const std::string kMalformedCorruptText =
    "Decode error: The data is either corrupted or originates from an older version that is incompatible due to a "
    "breaking change.";

const MalformedBody kMalformedBodies[] = {
    // The second change of peer 9 lists no dependency that reaches the
    // first, so its lamport goes below the first's end: the store took it
    // and then could not encode it again.
    {"lamport behind its peer's last op",
     "QQACAAICEwEJAAAAAAAAAAHAAQQAAAABAAAHAQAI6+cEAAYBBAECAAACAXQADgEEAjAAAgQAAgQFAgQBAAQBYQF6",
     "QQACAAICEwEJAAAAAAAAAAEBAQQAAAABAAAHAQAI6+cEAAYBBAECAAACAXQADgEEAgQAAgQAAgQFAgQBAAQBYQF6", kMalformedCorruptText, true},
    // The change at counter 0 depends on its own peer's op -1.
    {"self dependency at counter 0",
     "PwABAQEBEQEJAAEAAAAAAAABAQAAAAAACQEQAAEEbm90ZQYBBAECAAACAXQADgEEAgEAAgEAAgEFAgEBAAIBYw==",
     "PwEBAQEBEQEJAAAAAAAAAAABAQAAAAAACQEAAAEEbm90ZQYBBAECAAACAXQADgEEAgEAAgEAAgEFAgEBAAIBYw==",
     "Decode error: (Decode block error: invalid self dependency)", true},
    // Two inserts into a new text "|", at 2 and at 4 where the text has
    // none and one character: the difference inserts past the text's end.
    {"text insert past the end",
     "QQACAAICEwGJAABAAAAAAAEBAQQAAAABAAAHAQAI6+cEAAYBBAECAAACAXwADgEEAgQAAgQEAgQFAgQBAAQBYQF6",
     "QQACAAICEwGJAABAAAAAAAEBAQQAAAABAAAHAQAI6+cEAAYBBAECAAACAXwADgEEAgQAAgQAAgQFAgQBAAQBYQF6",
     "Unknown Error (text diff inserts at 2 but state only has 0)", false},
};

TEST(MalformedImport, OpLogRefusesAndKeepsItsHistory) {
  for (const MalformedBody& c : kMalformedBodies) {
    if (!c.history_refuses) continue;
    SCOPED_TRACE(c.name);
    auto log = malformed_import_base_log();
    Bytes before;
    ASSERT_TRUE(export_updates_from(*log, {}, before));
    const Bytes bad = malformed_body_bytes(c.bad);
    auto r = log->import_updates(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    Bytes after;
    ASSERT_TRUE(export_updates_from(*log, {}, after));
    EXPECT_EQ(after, before);

    const Bytes good = malformed_body_bytes(c.good);
    auto ok = log->import_updates(good);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    log->discard_import_rollback();
    Bytes again;
    ASSERT_TRUE(export_updates_from(*log, {}, again));
  }
}

Bytes malformed_updates_blob(const Bytes& body) {
  auto blob = write_blob_with_header<VornError>(EncodeMode::FastUpdates, body.size() + kBlobHeaderLen, [&](Bytes& out) {
    out.insert(out.end(), body.begin(), body.end());
    return std::expected<void, VornError>{};
  });
  return *blob;
}

TEST(MalformedImport, DocumentRefusesAndStaysAsItWas) {
  kestrane::base::FakeEnv env;
  for (const MalformedBody& c : kMalformedBodies) {
    for (bool edited : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (edited ? ", into an edited document" : ""));
      VornDoc doc(7, env);
      if (edited) {
        TextHandler t = doc.get_text("text");
        ASSERT_TRUE(t.insert_unicode(0, "abc"));
        ASSERT_TRUE(t.delete_unicode(1, 1));
        doc.commit();
      }
      const VersionVector vv = doc.oplog_vv();
      const VornValue value = doc.get_deep_value();
      auto r = doc.import(malformed_updates_blob(malformed_body_bytes(c.bad)));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_EQ(doc.oplog_vv(), vv);
      EXPECT_EQ(doc.get_deep_value(), value);

      auto ok = doc.import(malformed_updates_blob(malformed_body_bytes(c.good)));
      ASSERT_TRUE(ok.has_value()) << ok.error().display();
      auto snapshot = doc.export_snapshot();
      ASSERT_TRUE(snapshot.has_value());
      VornDoc loaded(8, env);
      ASSERT_TRUE(loaded.import(*snapshot).has_value());
      EXPECT_EQ(loaded.get_deep_value(), doc.get_deep_value());
    }
  }
}

// A root container of a kind this build does not know, as a newer peer
// makes one: it imports and reads as null, as its stored form does.
TEST(MalformedImport, ContainerOfANewerKindReadsAsNull) {
  kestrane::base::FakeEnv env;
  VornDoc doc(7, env);
  TextHandler t = doc.get_text("text");
  ASSERT_TRUE(t.insert_unicode(0, "abc"));
  doc.commit();
  const Bytes body = malformed_body_bytes(
      "TqwCAcCEPQEBHwIJAKYAAAAAAAQAAAAAAAAAAAEBAQEBAYCb7gIAAAAFARgAAQAGAQQB/wQAAgF0ABABBAIBAAQB4MUIAgFbAgEBAAIBcQ==");
  auto r = doc.import(malformed_updates_blob(body));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const VornValue value = doc.get_deep_value();
  ASSERT_EQ(value.kind(), VornValue::Kind::Map);
  EXPECT_EQ(value.as_map().entries.at("text"), VornValue::from_str("abc"));
  EXPECT_EQ(value.as_map().entries.at("t"), VornValue::null());
  auto snapshot = doc.export_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  VornDoc loaded(8, env);
  ASSERT_TRUE(loaded.import(*snapshot).has_value());
  EXPECT_EQ(loaded.get_deep_value(), value);
}

}  // namespace
}  // namespace vorn
