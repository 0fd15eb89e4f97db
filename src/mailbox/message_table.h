#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvendal {

struct MessageEntry {
  std::string file_name;  // name inside new/, as listed
  std::int64_t size;      // length in bytes; negated while marked for deletion
};

// The messages of new/, numbered from 1 in listing order.
struct MessageTable {
  std::vector<MessageEntry> entries;
};

}  // namespace orvendal
