// Replays a concurrent editing trace with one Vorn replica per agent. Before
// an agent types a transaction, its replica imports the updates of the
// transactions its parents hold that it lacks, one update per transaction,
// as devices that exchange their edits do; after typing, the replica exports
// the transaction's update for the others. At the end every replica takes
// what it lacks and all must hold the trace's end content.
//
// Prints typing (edit and commit), export and import cost per op, and the
// import cost per op over each tenth of the trace, which stays flat when an
// import costs what its update holds, not the history since a fork. Costs
// are steady-clock time less what reading that clock costs; pin the run to
// a quiet core. The process CPU clock is a system call on a virtual machine,
// a microsecond or more, and one around each step of a few hundred
// nanoseconds evicts the caches the step would have found warm.
//
// Usage: concurrent_replay [--seed N] [--agents N] [--txns N] [--write FILE]
//                          [trace.json[.gz]]
// Without a trace a generated one (seed 1, two agents, 26,078 transactions);
// --write saves it in the editing-traces concurrent form. Exits non-zero when
// a replica does not converge to the end content.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/engine/edit_trace.h"
#include "base/env.h"
#include "concurrent_trace.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::bench::ConcurrentTrace;
using vorn::test_support::u32_to_utf8;

double ns_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

// Steady-clock time, in ns.
double step_ns() {
  return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count();
}

// What one timed step's own clock reads add to it: the median gap between
// two reads back to back, taken off each step's figure.
double clock_read_ns() {
  std::vector<double> gaps(1001);
  for (double& g : gaps) {
    const double a = step_ns();
    g = step_ns() - a;
  }
  std::nth_element(gaps.begin(), gaps.begin() + 500, gaps.end());
  return gaps[500];
}

std::size_t txn_ops(const vorn::bench::ConcurrentTxn& t) {
  std::size_t n = 0;
  for (const auto& p : t.patches) n += (p.del > 0) + (!p.ins.empty());
  return n;
}

void row(const char* what, double ns, std::size_t ops) {
  std::printf("  %-34s %10.2f ms %10.1f ns/op\n", what, ns / 1e6, ops ? ns / static_cast<double>(ops) : 0.0);
}

bool replay(const ConcurrentTrace& trace) {
  auto clocks = vorn::bench::trace_clocks(trace);
  if (!clocks) {
    std::fprintf(stderr, "an agent's transactions do not follow one another\n");
    return false;
  }
  const std::size_t agents = trace.num_agents;
  kestrane::base::SystemEnv env;
  std::vector<std::unique_ptr<vorn::VornDoc>> docs;
  for (std::size_t a = 0; a < agents; ++a) docs.push_back(std::make_unique<vorn::VornDoc>(a + 1, env));
  std::vector<std::vector<std::size_t>> have(agents, std::vector<std::size_t>(agents, 0));
  std::vector<std::vector<std::size_t>> index_of(agents);
  std::vector<kestrane::base::Bytes> updates;
  updates.reserve(trace.txns.size());

  std::size_t total_ops = 0, imported_ops = 0, imports = 0;
  double typing_ns = 0, export_ns = 0, import_ns = 0;
  constexpr std::size_t kTenths = 10;
  std::vector<double> tenth_ns(kTenths, 0);
  std::vector<std::size_t> tenth_ops(kTenths, 0);
  bool ok = true;
  std::vector<std::size_t> missing;
  const double clock_ns = clock_read_ns();
  auto import_one = [&](std::size_t a, std::size_t t, std::size_t tenth) {
    const double t0 = step_ns();
    auto r = docs[a]->import(updates[t]);
    const double ns = step_ns() - t0 - clock_ns;
    if (!r || r->pending) {
      std::printf("  transaction %zu: import into agent %zu %s\n", t, a, r ? "left changes pending" : "failed");
      ok = false;
    }
    const std::size_t ops = txn_ops(trace.txns[t]);
    import_ns += ns;
    imported_ops += ops;
    ++imports;
    tenth_ns[tenth] += ns;
    tenth_ops[tenth] += ops;
  };

  for (std::size_t i = 0; i < trace.txns.size(); ++i) {
    const auto& txn = trace.txns[i];
    const std::size_t a = txn.agent;
    const std::size_t tenth = i * kTenths / trace.txns.size();
    // What the parents hold beyond this replica, in trace order.
    missing.clear();
    std::vector<std::size_t> need(agents, 0);
    for (std::size_t p : txn.parents)
      for (std::size_t j = 0; j < agents; ++j) need[j] = std::max(need[j], (*clocks)[p][j]);
    for (std::size_t j = 0; j < agents; ++j) {
      if (have[a][j] > need[j]) {
        std::printf("  transaction %zu: agent %zu already holds more than its parents\n", i, a);
        return false;
      }
      for (std::size_t k = have[a][j]; k < need[j]; ++k) missing.push_back(index_of[j][k]);
      have[a][j] = std::max(have[a][j], need[j]);
    }
    std::sort(missing.begin(), missing.end());
    for (std::size_t t : missing) import_one(a, t, tenth);

    vorn::VornDoc& doc = *docs[a];
    const vorn::VersionVector before = doc.oplog_vv();
    vorn::TextHandler text = doc.get_text("text");
    const double t0 = step_ns();
    for (const auto& p : txn.patches) {
      if (p.del > 0 && !text.delete_unicode(p.pos, p.del)) ok = false;
      if (!p.ins.empty() && !text.insert_unicode(p.pos, u32_to_utf8(p.ins))) ok = false;
    }
    doc.commit();
    const double t1 = step_ns();
    auto update = doc.export_updates(before);
    const double t2 = step_ns();
    if (!update) return false;
    typing_ns += t1 - t0 - clock_ns;
    export_ns += t2 - t1 - clock_ns;
    total_ops += txn_ops(txn);
    updates.push_back(std::move(*update));
    index_of[a].push_back(i);
    ++have[a][a];
  }

  std::printf("%zu agents, %zu transactions, %zu ops, end content %zu code points\n", agents, trace.txns.size(),
              total_ops, trace.end_content.size());
  std::printf("  a clock read, taken off each timed step: %.0f ns\n", clock_ns);
  row("typing (edit and commit)", typing_ns, total_ops);
  row("export of each transaction", export_ns, total_ops);
  row("import of remote updates", import_ns, imported_ops);
  std::printf("  %zu imports of %.2f ops on average\n", imports,
              imports ? static_cast<double>(imported_ops) / static_cast<double>(imports) : 0.0);
  std::printf("  import ns/op by tenth of the trace:");
  for (std::size_t k = 0; k < kTenths; ++k)
    std::printf(" %.0f", tenth_ops[k] ? tenth_ns[k] / static_cast<double>(tenth_ops[k]) : 0.0);
  std::printf("\n  import per op / typing per op: %.2f\n",
              (import_ns / static_cast<double>(std::max<std::size_t>(imported_ops, 1))) /
                  (typing_ns / static_cast<double>(std::max<std::size_t>(total_ops, 1))));

  // Every replica takes what it lacks; all must agree on the end content.
  const std::string expected = u32_to_utf8(trace.end_content);
  for (std::size_t a = 0; a < agents; ++a) {
    for (std::size_t j = 0; j < agents; ++j)
      for (std::size_t k = have[a][j]; k < index_of[j].size(); ++k) missing.push_back(index_of[j][k]);
    std::sort(missing.begin(), missing.end());
    for (std::size_t t : missing) (void)docs[a]->import(updates[t]);
    missing.clear();
    if (docs[a]->get_text("text").to_string() != expected) {
      std::printf("  agent %zu does not end at the end content\n", a);
      ok = false;
    }
  }
  std::printf("  converged: %s\n", ok ? "yes" : "NO");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::bench::TraceShape shape;
  shape.txns = 26078;
  std::string write_to, path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--seed") {
      shape.seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--agents") {
      shape.agents = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--txns") {
      shape.txns = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--write") {
      write_to = value();
    } else {
      path = arg;
    }
  }
  ConcurrentTrace trace;
  if (!path.empty()) {
    auto loaded = vorn::bench::load_concurrent_trace(path);
    if (!loaded) {
      std::fprintf(stderr, "cannot read a concurrent trace from %s\n", path.c_str());
      return 2;
    }
    trace = std::move(*loaded);
    std::printf("%s: ", path.c_str());
  } else {
    auto t0 = Clock::now();
    trace = vorn::bench::generate_concurrent_trace(shape);
    std::printf("generated (seed %llu, %.0f ms): ", static_cast<unsigned long long>(shape.seed),
                ns_between(t0, Clock::now()) / 1e6);
  }
  if (!write_to.empty()) {
    std::ofstream(write_to) << vorn::bench::concurrent_trace_json(trace);
  }
  return replay(trace) ? 0 : 1;
}
