// Every exported method, constructor and free function, every method of a
// host callback interface and every buffer service has a description in the
// public header: the list comes from the export list the generator writes,
// so a method added without one fails here.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::ffi {
namespace {

constexpr std::string_view kMethodDocFnPrefix = "hostbind_kestrane_hostbind_";
constexpr std::string_view kMethodDocServicePrefix = "ffi_kestrane_hostbind_";

std::string method_doc_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The key an export's checksum or service symbol names its item by:
// "method_<object>_<name>", "constructor_<object>_<name>", or a free
// function's or a service's name ("derive_address", "bytebuffer_alloc").
std::string method_doc_key(std::string_view title) {
  if (const auto dot = title.find('.'); dot != std::string_view::npos)
    return "method_" + method_doc_lower(title.substr(0, dot)) + "_" + std::string(title.substr(dot + 1));
  constexpr std::string_view kConstructor = " constructor ";
  if (const auto at = title.find(kConstructor); at != std::string_view::npos)
    return "constructor_" + method_doc_lower(title.substr(0, at)) + "_" +
           std::string(title.substr(at + kConstructor.size()));
  return std::string(title);
}

// Each call's comment block in the header, by key, with its description:
// the words between "/* <title>:" and its first argument, result or status
// line (" *   <name>:"); continuation lines are indented further.
std::map<std::string, std::string> method_doc_blocks() {
  std::ifstream in(KESTRANE_PUBLIC_HEADER);
  std::map<std::string, std::string> out;
  std::string* open = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("/* ")) {
      open = nullptr;
      const auto colon = line.find(':');
      const std::string_view title = std::string_view(line).substr(3, colon == std::string::npos ? 0 : colon - 3);
      if (colon != std::string::npos && !title.empty()) {
        open = &out[method_doc_key(title)];
        *open = line.substr(colon + 1);
      }
    } else if (open != nullptr && line.starts_with(" *       ")) {
      *open += line.substr(2);
    } else {
      open = nullptr;
    }
    if (line.find("*/") != std::string::npos) open = nullptr;
  }
  for (auto& [key, text] : out) {
    if (const auto end = text.find("*/"); end != std::string::npos) text.erase(end);
    text.erase(0, text.find_first_not_of(' '));
  }
  return out;
}

// The items the generator exported, by the key their block carries.
std::vector<std::string> method_doc_exported_items() {
  std::ifstream in(KESTRANE_EXPORT_LIST);
  std::vector<std::string> items;
  const std::string checksum = std::string(kMethodDocFnPrefix) + "checksum_";
  for (std::string sym; std::getline(in, sym);) {
    if (sym.starts_with(checksum)) {
      std::string item = sym.substr(checksum.size());
      if (item.starts_with("func_")) item.erase(0, 5);
      items.push_back(std::move(item));
    } else if (sym.starts_with(kMethodDocServicePrefix) && sym.find("call_future_") == std::string::npos) {
      items.push_back(sym.substr(kMethodDocServicePrefix.size()));
    }
  }
  return items;
}

TEST(MethodDocumentation, EveryExportedCallIsDescribedInTheHeader) {
  const auto blocks = method_doc_blocks();
  const auto items = method_doc_exported_items();
  // 225 methods with the callback interfaces', 4 constructors, 4 functions and
  // 5 buffer services at the least: a list read wrongly would pass vacuously.
  ASSERT_GE(items.size(), 238u);
  std::string undocumented;
  for (const std::string& item : items) {
    const auto block = blocks.find(item);
    if (block == blocks.end())
      undocumented += "\n  " + item + " (no comment block)";
    else if (block->second.empty())
      undocumented += "\n  " + item;
  }
  EXPECT_TRUE(undocumented.empty())
      << "no description in the header (a /// comment in src/ffi/kestrane.idl, or the generator's for a "
         "buffer service, then regenerate the header):"
      << undocumented;
}

}  // namespace
}  // namespace kestrane::ffi
