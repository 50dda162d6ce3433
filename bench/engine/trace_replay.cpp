// Replays an editing trace of ../shared/bench-data into Vorn documents:
// local typing (one commit per trace transaction), the whole history
// imported as one update body into a fresh document, and a snapshot
// exported and loaded, each beside a plain string replay of the same trace.
// Usage: trace_replay [trace.json.gz ...]; with no argument both shipped
// traces. Exits non-zero when a replay does not end at the trace's endContent.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../../tests/engine/edit_trace.h"
#include "base/env.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"
#include "engine/encoding/blob.h"
#include "engine/encoding/change_block_header.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::test_support::EditTrace;
using vorn::test_support::u32_to_utf8;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The process's CPU time in ms: on a shared machine the wall clock also
// counts the time others had the core.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Resident set size in bytes.
std::size_t resident_bytes() {
  // The second field is the number of resident pages; the first is read only to get past it. If
  // the file cannot be read, both stay 0 and so does the result.
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, rss = 0;
  f >> pages >> rss;
  // Pages are taken as 4 KiB: 25,600 pages give 100 MiB.
  return rss * 4096;
}

// A patch that deletes and inserts counts as two ops. This count is the divisor of the ns/op
// column in all rows of a trace.
std::size_t op_count(const EditTrace& t) {
  std::size_t n = 0;
  for (const auto& p : t.patches) n += (p.del > 0) + (!p.ins.empty());
  return n;
}

// Prints one line of results; 26 ms over 260,000 ops comes out as 100 ns/op. The caller passes the
// resident size, so it is sampled while the objects being measured are still alive.
void row(const char* what, double ms, std::size_t ops, std::size_t rss) {
  std::printf("  %-30s %10.2f ms %10.1f ns/op   rss %8.1f MiB\n", what, ms, ms * 1e6 / static_cast<double>(ops),
              static_cast<double>(rss) / (1024.0 * 1024.0));
}

// Reads an unsigned LEB128 number, lowest seven bits first, and leaves at just past it. The bytes
// AC 02 give 44 + (2 << 7) = 300. At the end of the buffer it stops and returns the bits read so
// far.
std::uint64_t read_uleb(kestrane::base::ByteView b, std::size_t& at) {
  std::uint64_t v = 0;
  for (unsigned shift = 0; at < b.size(); shift += 7) {
    const std::uint8_t byte = b[at++];
    v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) break;
  }
  return v;
}

// Where an update body's bytes go: each field of its change blocks, the op
// table by column, and the length prefixes and numbers around them.
void print_body_fields(const kestrane::base::Bytes& blob) {
  const kestrane::base::ByteView body = kestrane::base::ByteView(blob).subspan(vorn::kBlobHeaderLen);
  const char* names[] = {"header", "change meta", "containers", "keys", "positions", "ops", "delete starts", "values"};
  std::size_t fields[8] = {}, op_cols[4] = {}, blocks = 0, framing = 0;
  // The body is a run of blocks, each behind its own length prefix; at moves past the prefix here
  // and past the block at the end of the pass.
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t start = at;
    const std::uint64_t len = read_uleb(body, at);
    auto b = vorn::EncodedBlock::deserialize(body.subspan(at, len));
    // Leaves before any printing, so no partial totals appear.
    if (!b) return;
    const kestrane::base::ByteView parts[8] = {b->header, b->change_meta, b->cids, b->keys, b->positions,
                                              b->ops, b->delete_id_starts, b->values};
    std::size_t inside = 0;
    for (int i = 0; i < 8; ++i) {
      fields[i] += parts[i].size();
      inside += parts[i].size();
    }
    // The op table: its field count, its column count, then each column.
    std::size_t o = 0;
    read_uleb(b->ops, o);
    const std::uint64_t cols = read_uleb(b->ops, o);
    for (std::uint64_t c = 0; c < cols && o < b->ops.size(); ++c) {
      const std::uint64_t n = read_uleb(b->ops, o);
      // Counts the column's content without its length prefix, so the columns add up to less than
      // the "ops" field. Columns after the fourth are stepped over uncounted.
      if (c < 4) op_cols[c] += n;
      o += n;
    }
    at += len;
    // What remains of the block and its prefix after the eight fields: a 2-byte prefix, a block of
    // 500 bytes and fields totalling 480 leave 502 - 480 = 22.
    framing += (at - start) - inside;
    ++blocks;
  }
  std::printf("  update body by field (%zu blocks):", blocks);
  for (int i = 0; i < 8; ++i) std::printf(" %s %zu,", names[i], fields[i]);
  std::printf(" framing %zu\n  op table by column: container %zu, position %zu, value kind %zu, length %zu\n",
              framing, op_cols[0], op_cols[1], op_cols[2], op_cols[3]);
}

// Runs all modes on one trace. An unreadable trace or a failed export returns false at once, while
// a wrong text or a failed edit or import only clears ok, so the later rows are still printed.
bool run(const std::string& path) {
  auto trace = vorn::test_support::load_edit_trace(path);
  if (!trace) {
    std::fprintf(stderr, "cannot read trace %s\n", path.c_str());
    return false;
  }
  const std::size_t ops = op_count(*trace);
  const std::string expected = u32_to_utf8(trace->end_content);
  std::printf("%s: %zu patches, %zu ops, %zu transactions\n", path.c_str(), trace->patches.size(), ops,
              trace->txn_ends.size());
  bool ok = true;
  auto check = [&](const char* mode, const std::string& got) {
    if (got != expected) {
      std::printf("  %s: final text differs from endContent\n", mode);
      ok = false;
    }
  };

  auto t0 = Clock::now();
  double c0 = cpu_ms();
  std::u32string plain;
  for (const auto& p : trace->patches) {
    // Both calls run for every patch; erasing 0 characters or inserting an empty string changes
    // nothing, but the position must still lie within the text or the string throws.
    plain.erase(p.pos, p.del);
    plain.insert(p.pos, p.ins);
  }
  row("plain string replay", ms_since(t0), ops, resident_bytes());
  row("  in process CPU time", cpu_ms() - c0, ops, resident_bytes());
  check("plain string", u32_to_utf8(plain));

  // Declared before the documents that receive it, so it is destroyed after them.
  kestrane::base::SystemEnv env;
  vorn::VornDoc doc(1, env);
  vorn::TextHandler text = doc.get_text("text");
  t0 = Clock::now();
  c0 = cpu_ms();
  std::size_t next = 0;
  // txn_ends holds exclusive patch indices and next carries over between transactions: ends of 3
  // and 5 commit patches 0 to 2, then 3 and 4.
  for (std::size_t end : trace->txn_ends) {
    for (; next < end; ++next) {
      const auto& p = trace->patches[next];
      if (p.del > 0 && !text.delete_unicode(p.pos, p.del)) ok = false;
      if (!p.ins.empty() && !text.insert_unicode(p.pos, u32_to_utf8(p.ins))) ok = false;
    }
    doc.commit();
  }
  row("local typing", ms_since(t0), ops, resident_bytes());
  row("  in process CPU time", cpu_ms() - c0, ops, resident_bytes());
  check("local typing", text.to_string());

  // Exported before the clock restarts, so the import row does not include producing the body.
  auto updates = doc.export_updates({});
  if (!updates) return false;
  t0 = Clock::now();
  {
    // Constructed after the clock starts, so creating the document is part of the import time. The
    // enclosing block destroys it before the snapshot is measured.
    vorn::VornDoc fresh(2, env);
    auto r = fresh.import(*updates);
    double ms = ms_since(t0);
    row("import whole update body", ms, ops, resident_bytes());
    if (!r) {
      std::printf("  import failed: %s\n", r.error().display().c_str());
      ok = false;
    } else {
      check("import", fresh.get_text("text").to_string());
    }
    std::printf("  update body %zu bytes\n", updates->size());
    print_body_fields(*updates);
  }

  t0 = Clock::now();
  auto snapshot = doc.export_snapshot();
  double export_ms = ms_since(t0);
  if (!snapshot) return false;
  row("export snapshot", export_ms, ops, resident_bytes());
  t0 = Clock::now();
  {
    vorn::VornDoc loaded(3, env);
    auto r = loaded.import(*snapshot);
    double ms = ms_since(t0);
    std::string got = loaded.get_text("text").to_string();
    // Measured from the same start as ms, so this row includes the load; the difference between
    // the two rows is the cost of reading the text.
    double with_text = ms_since(t0);
    row("load snapshot", ms, ops, resident_bytes());
    row("load snapshot and read text", with_text, ops, resident_bytes());
    if (!r) {
      std::printf("  load failed: %s\n", r.error().display().c_str());
      ok = false;
    } else {
      check("snapshot load", got);
    }
  }
  // Reads four bytes of the snapshot as a little-endian number: 2C 01 00 00 gives 44 + 256 = 300.
  auto u32_at = [&](std::size_t at) {
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::size_t>((*snapshot)[at + i]) << (8 * i);
    return n;
  };
  // The history's length is at byte 22 and its bytes start at 26; the state's length follows
  // directly after them. With a history of 1000 bytes, that is at byte 1026.
  const std::size_t oplog_len = u32_at(22), state_len = u32_at(26 + oplog_len);
  std::printf("  snapshot %zu bytes (%.2f bytes/op): history %zu, state %zu\n", snapshot->size(),
              static_cast<double>(snapshot->size()) / static_cast<double>(ops), oplog_len, state_len);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) paths.emplace_back(argv[i]);
  if (paths.empty()) {
    paths.push_back(std::string(KESTRANE_BENCH_DATA_DIR) + "/seph-blog1.json.gz");
    paths.push_back(std::string(KESTRANE_BENCH_DATA_DIR) + "/automerge-paper.json.gz");
  }
  bool ok = true;
  // run comes first in the expression, so a failure in one trace does not keep the next from
  // running.
  for (const auto& p : paths) ok = run(p) && ok;
  return ok ? 0 : 1;
}
