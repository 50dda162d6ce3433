/*
 * Makes concurrent editing traces by letting agents type on live documents, and turns traces into
 * JSON and back. A version is described throughout as one count per agent, which is enough because
 * an agent's transactions are taken in its own order. The generator keeps these counts beside the
 * documents and derives each transaction's parents from them; trace_clocks goes the other way and
 * rebuilds the counts from the parents alone. Transactions are named by their index in the trace,
 * so parents must stand before their children.
 */
#include "concurrent_trace.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>

#include <nlohmann/json.hpp>

#include "../../tests/engine/edit_trace.h"
#include "base/env.h"
#include "engine/doc/text_handler.h"
#include "engine/doc/vorn_doc.h"

namespace vorn::bench {

namespace {

using test_support::u32_to_utf8;
using test_support::utf8_to_u32;

// What an agent types: mostly letters and spaces, now and then a line break
// or a character beyond ASCII, so positions count code points, not bytes.
char32_t typed_char(std::mt19937_64& rng) {
  static constexpr char32_t kOdd[] = {U'\n', U'é', U'→', U'中', U'😀'};
  const auto r = rng() % 100;
  if (r < 15) return U' ';
  if (r < 18) return kOdd[rng() % std::size(kOdd)];
  return static_cast<char32_t>(U'a' + rng() % 26);
}

// The cursor outlives a turn, so an agent goes on typing where it stopped.
struct Agent {
  std::unique_ptr<VornDoc> doc;
  std::uint64_t cursor = 0;
  std::vector<std::size_t> known;  // per agent, how many of its transactions this one holds
};

}  // namespace

ConcurrentTrace generate_concurrent_trace(const TraceShape& shape) {
  static kestrane::base::SystemEnv env;
  std::mt19937_64 rng(shape.seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  // Zero agents count as one, which keeps the modulo and agents[0] below valid.
  const std::size_t n = std::max<std::size_t>(shape.agents, 1);
  std::vector<Agent> agents(n);
  for (std::size_t a = 0; a < n; ++a) {
    agents[a].doc = std::make_unique<VornDoc>(a + 1, env);
    agents[a].known.assign(n, 0);
  }
  ConcurrentTrace trace;
  trace.num_agents = n;
  std::vector<std::vector<std::size_t>> index_of(n);  // per agent, its transactions' indices
  std::vector<std::vector<std::size_t>> clocks;        // per transaction, its version as counts
  std::size_t turn = 0;
  for (std::size_t i = 0; i < shape.txns; ++i) {
    if (i > 0 && n > 1 && !chance(shape.keep_turn)) {
      // The offset runs from 1 to n - 1, so the turn always moves: with n = 3 and turn = 2 it
      // lands on 0 or 1. The n > 1 test above also keeps the modulo from being by zero.
      turn = (turn + 1 + rng() % (n - 1)) % n;
      if (chance(shape.merge_on_turn)) {
        std::size_t from = (turn + 1 + rng() % (n - 1)) % n;
        auto update = agents[from].doc->export_updates(agents[turn].doc->oplog_vv());
        if (update) (void)agents[turn].doc->import(*update);
        // The counts must follow what the document just took in, since the parents are worked out
        // from them and not from the document.
        for (std::size_t j = 0; j < n; ++j)
          agents[turn].known[j] = std::max(agents[turn].known[j], agents[from].known[j]);
      }
    }
    Agent& me = agents[turn];
    ConcurrentTxn txn;
    txn.agent = turn;
    // The parents: the latest known transaction of each agent that no
    // other of them already holds.
    for (std::size_t j = 0; j < n; ++j) {
      // With known = {3, 2}, if agent 1's second transaction was itself typed on a version holding
      // 3 of agent 0's, then agent 0's third is covered and only agent 1's becomes a parent. Had
      // it held just 2, both would be parents.
      if (me.known[j] == 0) continue;
      const std::size_t t = index_of[j][me.known[j] - 1];
      bool covered = false;
      for (std::size_t k = 0; k < n && !covered; ++k)
        if (k != j && me.known[k] > 0 && clocks[index_of[k][me.known[k] - 1]][j] >= me.known[j]) covered = true;
      if (!covered) txn.parents.push_back(t);
    }
    std::sort(txn.parents.begin(), txn.parents.end());
    for (std::size_t p : txn.parents) ++trace.txns[p].num_children;

    TextHandler text = me.doc->get_text("text");
    const std::uint64_t len = text.len_unicode();
    // A merge may have brought in deletions that left the text shorter than the cursor.
    me.cursor = std::min(me.cursor, len);
    ConcurrentPatch patch;
    const auto kind = rng() % 100;
    if (kind < 4 || len == 0) {
      // A jump elsewhere before typing.
      me.cursor = len == 0 ? 0 : rng() % (len + 1);
    }
    // Kinds 4 and 5 delete one to eight characters, 6 to 13 a single one. At the start of the text
    // there is nothing to delete, so these kinds insert instead.
    if (kind >= 4 && kind < 14 && me.cursor > 0) {
      // Backspace, now and then over a word.
      const std::uint64_t del = std::min<std::uint64_t>(me.cursor, kind < 6 ? 1 + rng() % 8 : 1);
      // The cursor moves first because a patch names the start of the deleted range: cursor 5 and
      // del 3 give pos 2.
      me.cursor -= del;
      patch.pos = static_cast<std::uint32_t>(me.cursor);
      patch.del = static_cast<std::uint32_t>(del);
    } else {
      patch.pos = static_cast<std::uint32_t>(me.cursor);
      const std::size_t count = kind < 20 ? 2 + rng() % 6 : 1;
      for (std::size_t c = 0; c < count; ++c) patch.ins.push_back(typed_char(rng));
      me.cursor += patch.ins.size();
    }
    if (patch.del > 0) (void)text.delete_unicode(patch.pos, patch.del);
    if (!patch.ins.empty()) (void)text.insert_unicode(patch.pos, u32_to_utf8(patch.ins));
    me.doc->commit();
    txn.patches.push_back(std::move(patch));

    index_of[turn].push_back(trace.txns.size());
    // Counted before the version is saved, so that a transaction's clock includes itself.
    ++me.known[turn];
    clocks.push_back(me.known);
    trace.txns.push_back(std::move(txn));
  }
  // Everyone merges everything; the first agent's text is the end content.
  for (std::size_t a = 1; a < n; ++a) {
    // Each export starts from the version agent 0 has reached so far, so what an earlier round
    // brought is not asked for again.
    auto update = agents[a].doc->export_updates(agents[0].doc->oplog_vv());
    if (update) (void)agents[0].doc->import(*update);
  }
  trace.end_content = utf8_to_u32(agents[0].doc->get_text("text").to_string());
  return trace;
}

std::string concurrent_trace_json(const ConcurrentTrace& trace) {
  nlohmann::ordered_json j;
  j["kind"] = "concurrent";
  j["endContent"] = u32_to_utf8(trace.end_content);
  j["numAgents"] = trace.num_agents;
  auto& txns = j["txns"] = nlohmann::ordered_json::array();
  for (const ConcurrentTxn& t : trace.txns) {
    nlohmann::ordered_json jt;
    jt["parents"] = t.parents;
    jt["numChildren"] = t.num_children;
    jt["agent"] = t.agent;
    auto& patches = jt["patches"] = nlohmann::ordered_json::array();
    for (const ConcurrentPatch& p : t.patches) patches.push_back({p.pos, p.del, u32_to_utf8(p.ins)});
    txns.push_back(std::move(jt));
  }
  return j.dump();
}

std::optional<ConcurrentTrace> load_concurrent_trace(const std::string& path) {
  // gzread reads a plain file as it is.
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string raw;
  char buf[1 << 16];
  for (;;) {
    int got = gzread(f, buf, sizeof buf);
    // Zero is the end of the file and a negative value an error; either ends the loop, and the
    // parse judges what was read.
    if (got <= 0) break;
    raw.append(buf, static_cast<std::size_t>(got));
  }
  gzclose(f);
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("kind", std::string()) != "concurrent") return std::nullopt;
  try {
    ConcurrentTrace t;
    t.num_agents = j.at("numAgents").get<std::size_t>();
    t.end_content = utf8_to_u32(j.at("endContent").get<std::string>());
    for (const auto& jt : j.at("txns")) {
      ConcurrentTxn txn;
      txn.parents = jt.at("parents").get<std::vector<std::size_t>>();
      txn.num_children = jt.value("numChildren", std::size_t{0});
      txn.agent = jt.at("agent").get<std::size_t>();
      // The size so far is this transaction's own index, so a parent must be strictly earlier.
      // trace_clocks relies on this and on the agent check below, as it indexes with both
      // unchecked.
      for (std::size_t p : txn.parents)
        if (p >= t.txns.size()) return std::nullopt;
      if (txn.agent >= t.num_agents) return std::nullopt;
      for (const auto& p : jt.at("patches"))
        txn.patches.push_back(
            ConcurrentPatch{p.at(0).get<std::uint32_t>(), p.at(1).get<std::uint32_t>(), utf8_to_u32(p.at(2).get<std::string>())});
      t.txns.push_back(std::move(txn));
    }
    return t;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::vector<std::size_t>>> trace_clocks(const ConcurrentTrace& trace) {
  const std::size_t n = trace.num_agents;
  std::vector<std::vector<std::size_t>> clocks;
  std::vector<std::size_t> typed(n, 0);
  clocks.reserve(trace.txns.size());
  for (const ConcurrentTxn& t : trace.txns) {
    std::vector<std::size_t> c(n, 0);
    for (std::size_t p : t.parents)
      for (std::size_t j = 0; j < n; ++j) c[j] = std::max(c[j], clocks[p][j]);
    // The parents must hold exactly what the agent has typed so far. If it has typed 2 and they
    // give 1, the transaction was not typed on its agent's latest one, and there is no clock to
    // return.
    if (c[t.agent] != typed[t.agent]) return std::nullopt;
    c[t.agent] = ++typed[t.agent];
    clocks.push_back(std::move(c));
  }
  return clocks;
}

}  // namespace vorn::bench
