/*
 * Keeps a file's bytes as one shared list of parts and hands them out joined, as base64 text, as
 * JSON or as the parts themselves. Readers go through parts(), which turns the null pointer of an
 * empty object into an empty list, so sizing, joining, encoding and comparing need no null check.
 */
#include "protocol_api/event/file_data.h"

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "crypto/secret_bytes.h"

namespace kestrane::protocol::event {
namespace {

const std::vector<base::Bytes> kNoParts;

// The last owner of a file's parts wipes them as they go.
std::shared_ptr<std::vector<base::Bytes>> shared_parts(std::vector<base::Bytes> parts) {
  // The deleter lives in the control block that all copies share, so the wipe runs once;
  // make_shared takes no deleter, hence the plain new.
  return std::shared_ptr<std::vector<base::Bytes>>(new std::vector<base::Bytes>(std::move(parts)),
                                                    [](std::vector<base::Bytes>* p) {
                                                      for (base::Bytes& part : *p) crypto::secure_zero(part);
                                                      delete p;
                                                    });
}

}  // namespace

FileData::FileData(std::vector<base::Bytes> parts) {
  // An empty list leaves parts_ null, the same state as a default-constructed object.
  if (!parts.empty()) parts_ = shared_parts(std::move(parts));
}

const std::vector<base::Bytes>& FileData::parts() const { return parts_ ? *parts_ : kNoParts; }

std::uint64_t FileData::size() const {
  std::uint64_t n = 0;
  for (const base::Bytes& p : parts()) n += p.size();
  return n;
}

base::Bytes FileData::joined() const {
  base::Bytes out;
  out.reserve(static_cast<std::size_t>(size()));
  for (const base::Bytes& p : parts()) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<base::Bytes> FileData::take_parts() {
  std::shared_ptr<std::vector<base::Bytes>> held = std::exchange(parts_, nullptr);
  if (!held) return {};
  // parts_ was emptied above, so a count of 1 means that no other FileData shares the list. After
  // the move the deleter finds no bytes left to wipe.
  if (held.use_count() == 1) return std::move(*held);
  return *held;
}

std::size_t FileData::base64_size() const { return base::base64_length(static_cast<std::size_t>(size())); }

// One writer takes all the parts, because a three-byte base64 group may span two of them: parts of
// 4 and 5 bytes make 12 characters, the length base64_size() gets from the total of 9.
void FileData::write_base64(char* out) const {
  base::Base64Writer w(out);
  for (const base::Bytes& p : parts()) w.feed(p);
  w.finish();
}

void FileData::serialize(base::json::Writer& w) const {
  w.string_in_place(base64_size(), [this](char* out) { write_base64(out); });
}

base::json::Result<FileData> FileData::deserialize(base::json::Reader& r) {
  auto text = r.read_string_view("a base64 string");
  if (!text) return std::unexpected(text.error());
  auto bytes = base::base64_decode(*text);
  // Not quoted back: it is a file's content.
  if (!bytes) return std::unexpected(base::json::Error::custom("file_data is not base64: " + bytes.error().display()));
  std::vector<base::Bytes> parts;
  parts.push_back(std::move(*bytes));
  return FileData(std::move(parts));
}

bool FileData::operator==(const FileData& other) const {
  // Without this check a file would equal any longer one that begins with it.
  if (size() != other.size()) return false;
  // Walk both part lists side by side, comparing the runs they share.
  const auto& a = parts();
  const auto& b = other.parts();
  std::size_t ia = 0, ib = 0, oa = 0, ob = 0;
  while (ia < a.size() && ib < b.size()) {
    // Takes the shorter of the two remaining runs: parts of 3 and 2 bytes against 1 and 4 are
    // compared in runs of 1, 2 and 2. An empty part gives a run of 0 and is stepped over below, so
    // the loop still advances.
    const std::size_t n = std::min(a[ia].size() - oa, b[ib].size() - ob);
    if (!std::equal(a[ia].begin() + static_cast<std::ptrdiff_t>(oa), a[ia].begin() + static_cast<std::ptrdiff_t>(oa + n),
                    b[ib].begin() + static_cast<std::ptrdiff_t>(ob)))
      return false;
    oa += n;
    ob += n;
    if (oa == a[ia].size()) ++ia, oa = 0;
    if (ob == b[ib].size()) ++ib, ob = 0;
  }
  // The totals match, so whatever is left in the longer list can only be empty parts.
  return true;
}

}  // namespace kestrane::protocol::event
