#pragma once

// An editing trace in the concurrent form of the editing-traces format
// (`kind: "concurrent"`): each transaction names the agent that typed it and
// the earlier transactions it was typed on (its parents), and its patches'
// positions are code points into the document at that version. Read from
// JSON (optionally gzip-compressed), written to JSON, or generated from a
// seed by agents that type interleaved bursts on their own replicas and
// merge each other's work now and then.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::bench {

struct ConcurrentPatch {
  std::uint32_t pos = 0;
  std::uint32_t del = 0;
  std::u32string ins;
};

struct ConcurrentTxn {
  std::vector<std::size_t> parents;  // indices of earlier transactions
  std::size_t num_children = 0;
  std::size_t agent = 0;
  std::vector<ConcurrentPatch> patches;
};

struct ConcurrentTrace {
  std::size_t num_agents = 0;
  std::vector<ConcurrentTxn> txns;  // parents before children
  std::u32string end_content;
};

struct TraceShape {
  std::uint64_t seed = 1;
  std::size_t agents = 2;
  std::size_t txns = 4000;
  // Each transaction, the agent typing goes on with this chance, else the
  // turn goes to another agent, which first merges what some other agent
  // holds with the chance below.
  double keep_turn = 0.85;
  double merge_on_turn = 0.5;
};

// The generated agents merge through Vorn documents, so the end content is
// what their replicas agree on.
ConcurrentTrace generate_concurrent_trace(const TraceShape& shape);

std::string concurrent_trace_json(const ConcurrentTrace& trace);
// None when the file cannot be read or is not a concurrent trace.
std::optional<ConcurrentTrace> load_concurrent_trace(const std::string& path);

// Per transaction, how many transactions of each agent its version holds,
// itself included; none when an agent's transactions do not follow one
// another (a transaction whose version lacks its agent's previous one).
std::optional<std::vector<std::vector<std::size_t>>> trace_clocks(const ConcurrentTrace& trace);

}  // namespace vorn::bench
