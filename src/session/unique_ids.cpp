#include "session/unique_ids.h"

#include <algorithm>
#include <functional>

#include "auth/md5.h"
#include "common/text_conversions.h"

namespace orvendal {

bool IsOwnUniqueId(std::string_view name) {
  if (name.empty() || name.size() > kMaxUniqueIdLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
  });
}

std::string DerivedUniqueId(std::string_view name) { return "." + Md5Hex(name); }

UniqueIds::UniqueIds(const MessageTable& table, DeriveId derive) : derive_(derive) {
  // Ids that coincide have one hash: only the names of a hash shared by
  // several get a closer look, so the derived ids are not all held at once.
  std::vector<std::pair<std::size_t, std::int64_t>> hashes;
  for (std::int64_t number = 1; number <= table.Count(); ++number) {
    const std::string_view name = table.FileName(number);
    if (!IsOwnUniqueId(name)) hashes.emplace_back(std::hash<std::string>{}(derive_(name)), number);
  }
  std::sort(hashes.begin(), hashes.end());
  struct Derived {
    std::string id;
    std::int64_t number;
  };
  std::vector<Derived> run;
  for (std::size_t begin = 0, end = 0; begin < hashes.size(); begin = end) {
    for (end = begin + 1; end < hashes.size() && hashes[end].first == hashes[begin].first;) ++end;
    if (end - begin < 2) continue;
    run.clear();
    for (std::size_t i = begin; i < end; ++i) {
      run.push_back({derive_(table.FileName(hashes[i].second)), hashes[i].second});
    }
    std::sort(run.begin(), run.end(), [&table](const Derived& a, const Derived& b) {
      if (a.id != b.id) return a.id < b.id;
      return table.FileName(a.number) < table.FileName(b.number);
    });
    // Within a run of one id each further name counts on; a name listed
    // twice keeps one id.
    std::int64_t count = 1;
    for (std::size_t i = 1; i < run.size(); ++i) {
      if (run[i].id != run[i - 1].id) {
        count = 1;
        continue;
      }
      if (table.FileName(run[i].number) != table.FileName(run[i - 1].number)) ++count;
      if (count > 1) clashes_.emplace_back(run[i].number, count);
    }
  }
  std::sort(clashes_.begin(), clashes_.end());
}

std::string_view UniqueIds::Of(const MessageTable& table, std::int64_t number, std::string& buffer) const {
  const std::string_view name = table.FileName(number);
  if (IsOwnUniqueId(name)) return name;
  buffer = derive_(name);
  const auto clash = std::lower_bound(clashes_.begin(), clashes_.end(), std::make_pair(number, std::int64_t{0}));
  if (clash != clashes_.end() && clash->first == number) buffer += "-" + IntToText(clash->second);
  return buffer;
}

}  // namespace orvendal
