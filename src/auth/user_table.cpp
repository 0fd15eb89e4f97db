#include "auth/user_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define ORVENDAL_AVX2_BLOCKS 1
#endif

#include "auth/password_hash.h"
#include "common/cpu_features.h"
#include "common/file_reading.h"
#include "common/text_conversions.h"
#include "config/event_log.h"

namespace orvendal {
namespace {

// The line that starts at offset, without its LF and one CR before it (or
// one CR at the very end of the text): the line rule of every reader. next
// gets the offset of the line after it.
std::string_view LineAt(std::string_view text, std::size_t offset, std::size_t* next = nullptr) {
  const std::size_t rest = text.size() - offset;
  const char* start = text.data() + offset;
  const auto* lf = static_cast<const char*>(std::memchr(start, '\n', rest));
  std::size_t length = lf != nullptr ? static_cast<std::size_t>(lf - start) : rest;
  if (next != nullptr) *next = offset + length + (lf != nullptr ? 1 : 0);
  if (length > 0 && start[length - 1] == '\r') --length;
  return {start, length};
}

UserEntry SplitEntry(std::string_view line) { return {NthField(line, 1, ' '), NthField(line, 2, ' ')}; }

}  // namespace

UserEntries::UserEntries(std::initializer_list<UserEntry> entries) : owns_text_(true) {
  std::string text;
  for (const UserEntry& entry : entries) {
    const auto offset = static_cast<std::uint32_t>(text.size());
    if (count_ % kEntriesPerMark == 0) marks_.push_back(offset);
    if (entry.password.starts_with(kCryptPrefix)) hashed_.push_back(offset);
    ++count_;
    text.append(entry.name).append(1, ' ').append(entry.password).append(1, '\n');
  }
  owned_text_ = FileBytes(text);
}

UserEntry UserEntries::operator[](std::size_t index) const {
  std::size_t offset = marks_[index / kEntriesPerMark];
  for (std::size_t step = index % kEntriesPerMark; step > 0; --step) offset = NextEntryAfter(offset);
  return EntryAt(offset);
}

UserEntry UserEntries::EntryAt(std::size_t offset) const { return SplitEntry(LineAt(Text(), offset)); }

std::size_t UserEntries::NextEntryAfter(std::size_t offset) const {
  const std::string_view text = Text();
  std::size_t next = 0;
  (void)LineAt(text, offset, &next);
  // Empty lines and comments lie between entries; the rule is the scan's.
  while (next < text.size()) {
    std::size_t after = 0;
    const std::string_view line = LineAt(text, next, &after);
    if (!line.empty() && line.front() != '#') return next;
    next = after;
  }
  return text.size();
}

bool UserEntries::NamedAt(std::size_t offset, std::string_view name) const {
  const std::string_view text = Text();
  if (name.size() > text.size() - offset || std::memcmp(text.data() + offset, name.data(), name.size()) != 0) {
    return false;
  }
  // The line begins with the name: it is the entry's name when the first
  // field ends right after it, at a blank or at the line's end (an LF, one CR
  // before an LF or at the end of the text, or the end of the text itself).
  const std::size_t after = offset + name.size();
  const bool ends_with_cr = name.back() == '\r';
  if (after == text.size()) return !ends_with_cr;
  switch (text[after]) {
    case ' ':
      return true;
    case '\n':
      return !ends_with_cr;
    case '\r':
      return after + 1 == text.size() || text[after + 1] == '\n';
    default:
      return false;
  }
}

std::vector<std::size_t> UserEntries::NamedAmongMarks(std::size_t first, std::size_t last, std::string_view name,
                                                      std::string_view needle) const {
  const std::string_view text = Text();
  // Entries of these marks start from marks_[first] up to the next mark.
  const std::size_t from = marks_[first];
  const std::size_t to = last < marks_.size() ? marks_[last] : text.size();
  // An entry starts the text or follows an LF. Checking that at the mark as
  // well keeps every match at a line start even where the mapped file has
  // been rewritten since the scan.
  std::vector<std::size_t> found;
  if ((from == 0 || text[from - 1] == '\n') && NamedAt(from, name)) found.push_back(from);
  // Every later entry starts right after an LF.
  const char* const data = text.data();
  const char* at = data + from;
  const char* const stop = data + std::min(text.size(), to + name.size());
  while (const auto* hit = static_cast<const char*>(
             ::memmem(at, static_cast<std::size_t>(stop - at), needle.data(), needle.size()))) {
    const auto start = static_cast<std::size_t>(hit - data) + 1;
    if (start >= to || start > kMaxUserTableBytes) break;
    if (NamedAt(start, name)) found.push_back(start);
    at = hit + 1;
  }
  return found;
}

// No entry's name is empty in a usable table, and none holds a blank or LF
// or starts with "#" (such a line is a comment).
bool UserEntries::CannotBeAName(std::string_view name) {
  return name.find_first_of(" \n") != std::string_view::npos || name.front() == '#';
}

std::optional<UserEntry> UserEntries::LastNamed(std::string_view name) const {
  if (name.empty()) {
    const std::vector<UserEntry> unnamed = AllNamed(name);
    return unnamed.empty() ? std::nullopt : std::optional(unnamed.back());
  }
  if (CannotBeAName(name)) return std::nullopt;
  const std::string needle = "\n" + std::string(name);
  std::size_t last = marks_.size();
  for (std::size_t span = 1; last > 0; span *= 2) {
    const std::size_t first = last > span ? last - span : 0;
    if (const std::vector<std::size_t> starts = NamedAmongMarks(first, last, name, needle); !starts.empty()) {
      return EntryAt(starts.back());
    }
    last = first;
  }
  return std::nullopt;
}

std::vector<UserEntry> UserEntries::AllNamed(std::string_view name) const {
  std::vector<UserEntry> named;
  if (name.empty()) {
    for (const UserEntry entry : *this) {
      if (entry.name.empty()) named.push_back(entry);
    }
    return named;
  }
  if (CannotBeAName(name) || marks_.empty()) return named;
  for (const std::size_t start : NamedAmongMarks(0, marks_.size(), name, "\n" + std::string(name))) {
    named.push_back(EntryAt(start));
  }
  return named;
}

void UserEntries::AdoptText(FileBytes text) {
  owned_text_ = std::move(text);
  owns_text_ = true;
}

namespace {

constexpr std::size_t kBlockSize = 64;

// Bit i tells whether byte i of the kBlockSize at p is an LF, or a blank.
struct ByteMasks {
  std::uint64_t line_ends;
  std::uint64_t blanks;
};

ByteMasks MasksOfBlock(const char* p) {
#if defined(__SSE2__)
  ByteMasks masks{0, 0};
  for (unsigned part = 0; part < kBlockSize / 16; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
    const auto ends = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
    const auto blanks = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '))));
    masks.line_ends |= std::uint64_t{ends} << (16 * part);
    masks.blanks |= std::uint64_t{blanks} << (16 * part);
  }
  return masks;
#else
  ByteMasks masks{0, 0};
  for (unsigned i = 0; i < kBlockSize; ++i) {
    masks.line_ends |= std::uint64_t{p[i] == '\n'} << i;
    masks.blanks |= std::uint64_t{p[i] == ' '} << i;
  }
  return masks;
#endif
}

constexpr std::size_t kNoBlank = static_cast<std::size_t>(-1);

// What a scan gathers: how many entries, where every kEntriesPerMark-th and
// every hashed one starts, how many are invalid.
struct ScanTally {
  std::size_t count = 0;
  std::vector<std::uint32_t> marks;
  std::vector<std::uint32_t> hashed;
  int invalid = 0;

  [[nodiscard]] UserTableParse Into(std::string_view text) && {
    UserTableParse parse;
    parse.table.entries = UserEntries(text, count, std::move(marks), std::move(hashed));
    parse.invalid_entries = invalid;
    return parse;
  }
};

// The scan of every processor: walks the text once, 64 bytes at a time, and
// sees every line end with the first blank before it, so a table of many
// short lines costs about one pass over its bytes instead of two searches a
// line. The state lives in locals so that the compiler keeps it in
// registers while bytes are read.
UserTableParse ScanEntries(const std::string_view text) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  ScanTally tally;
  std::size_t line_start = 0;
  std::size_t first_blank = kNoBlank;

  // The line from line_start up to end (its LF, or the end of the text).
  const auto end_line = [&](std::size_t end) __attribute__((always_inline)) {
    if (end > line_start && data[end - 1] == '\r') --end;  // one CR before the LF, or the text's last byte
    if (end == line_start || data[line_start] == '#') return;
    if (line_start > kMaxUserTableBytes) {
      ++tally.invalid;
      return;
    }
    // Name and password are the fields before and after the first blank.
    const bool valid = data[line_start] != ' ' && first_blank != kNoBlank && first_blank + 1 < end &&
                       data[first_blank + 1] != ' ';
    tally.invalid += valid ? 0 : 1;
    if (first_blank != kNoBlank && end - (first_blank + 1) >= kCryptPrefix.size() &&
        data[first_blank + 1] == kCryptPrefix.front() &&
        std::memcmp(data + first_blank + 1, kCryptPrefix.data(), kCryptPrefix.size()) == 0) {
      tally.hashed.push_back(static_cast<std::uint32_t>(line_start));
    }
    if (tally.count % UserEntries::kEntriesPerMark == 0) tally.marks.push_back(static_cast<std::uint32_t>(line_start));
    ++tally.count;
  };

  char padded[kBlockSize];  // the last bytes, padded with NULs
  for (std::size_t at = 0; at < size; at += kBlockSize) {
    const char* block = data + at;
    if (size - at < kBlockSize) {
      std::memset(padded, 0, sizeof padded);
      block = static_cast<const char*>(std::memcpy(padded, block, size - at));
    }
    const ByteMasks masks = MasksOfBlock(block);
    std::uint64_t blanks = masks.blanks;
    for (std::uint64_t ends = masks.line_ends; ends != 0; ends &= ends - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(ends));
      const std::uint64_t before = blanks & ((std::uint64_t{1} << bit) - 1);
      if (first_blank == kNoBlank && before != 0) first_blank = at + static_cast<unsigned>(__builtin_ctzll(before));
      end_line(at + bit);
      line_start = at + bit + 1;
      first_blank = kNoBlank;
      blanks &= ~((std::uint64_t{2} << bit) - 1);  // the blanks after this line end (none after bit 63)
    }
    if (first_blank == kNoBlank && blanks != 0) first_blank = at + static_cast<unsigned>(__builtin_ctzll(blanks));
  }
  if (line_start < size) end_line(size);
  return std::move(tally).Into(text);
}

#if ORVENDAL_AVX2_BLOCKS
#define ORVENDAL_AVX2 gnu::target("avx2,bmi")

// Bit i tells whether byte i of a block is an LF, a blank, or one of the
// bytes that matter only on some lines: CR, "#" and "{".
struct BlockBits {
  std::uint64_t line_ends = 0;
  std::uint64_t blanks = 0;
  std::uint64_t rare = 0;
};

[[ORVENDAL_AVX2, gnu::always_inline]] inline std::uint64_t BitsEqual(__m256i low, __m256i high, char c) {
  const __m256i wanted = _mm256_set1_epi8(c);
  return (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)))} << 32) |
         static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
}

[[ORVENDAL_AVX2, gnu::always_inline]] inline std::uint64_t BitsOf(const char* p, char c) {
  return BitsEqual(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), c);
}

// The bits of the 32 bytes that are CR, "#" or "{".
[[ORVENDAL_AVX2, gnu::always_inline]] inline std::uint32_t RareBits(__m256i bytes) {
  const __m256i rare = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\r')),
                                                       _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('#'))),
                                       _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('{')));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(rare));
}

[[ORVENDAL_AVX2, gnu::always_inline]] inline BlockBits BitsOfBlock(const char* p) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return {BitsEqual(low, high, '\n'), BitsEqual(low, high, ' '),
          (std::uint64_t{RareBits(high)} << 32) | RareBits(low)};
}

// Bit i of value moved to bit i - by, the low bits of next (the block after)
// coming in at the top: "byte i + by is ...".
std::uint64_t Ahead(std::uint64_t value, std::uint64_t next, unsigned by) {
  return (value >> by) | (next << (64 - by));
}

// a - b - borrow, borrow then telling whether it went below zero.
std::uint64_t SubtractWithBorrow(std::uint64_t a, std::uint64_t b, std::uint64_t& borrow) {
  std::uint64_t difference = 0;
  const bool first = __builtin_sub_overflow(a, b, &difference);
  const bool second = __builtin_sub_overflow(difference, borrow, &difference);
  borrow = (first || second) ? 1 : 0;
  return difference;
}

// The index of set bit number n (from 0) of bits.
unsigned NthSetBit(std::uint64_t bits, unsigned n) {
  for (; n > 0; --n) bits &= bits - 1;
  return static_cast<unsigned>(__builtin_ctzll(bits));
}

// The same result as ScanEntries, from all lines of a 64-byte block at once
// with bit operations instead of a branch for each line. In each block:
//   starts   the bytes that begin a line (after an LF, or the text's first);
//   firsts   each line's first blank or LF: with blanks and LFs as set bits,
//            subtracting the starts borrows from the first set bit at or
//            after each start and only from it (an LF ends every line); the
//            borrow carries a line on into the next block.
// A line is no entry when empty (it starts with its LF, or is one CR and its
// LF) or a comment ("#" first: its firsts bit is found the same way). An
// entry is invalid when its first blank or LF is an LF (no blank), is its
// start (a blank first), or is followed by a blank or the line's end (an
// empty password). The text counts as followed by LFs, which is what the
// line rule makes of a last line without one. Blocks where no CR, "#" or "{"
// stands at a line's start or after its first blank take a shorter way.
[[ORVENDAL_AVX2]] UserTableParse ScanBlocksAvx2(const std::string_view text) {
  if (text.size() > kMaxUserTableBytes) return ScanEntries(text);
  const char* const data = text.data();
  const std::size_t size = text.size();
  ScanTally tally;

  char padded[2][kBlockSize];  // short last blocks, the rest LFs
  const auto block_at = [&](std::size_t at, int slot) -> const char* {
    if (size - at >= kBlockSize) return data + at;
    std::memset(padded[slot], '\n', kBlockSize);
    if (at < size) std::memcpy(padded[slot], data + at, size - at);  // an empty text may have no data at all
    return padded[slot];
  };
  std::uint64_t starts_carry = 1;    // the next block begins a line
  std::uint64_t borrow = 0;          // a line still looks for its first blank or LF
  std::uint64_t comment_borrow = 0;  // ... a comment line
  std::uint64_t empty_carry = 0;     // a one-CR line's LF begins the next block
  std::size_t open_line_start = 0;   // where the line that runs into the next block began
  const char* bytes = block_at(0, 0);
  BlockBits block = BitsOfBlock(bytes);
  int slot = 1;
  // A text that fills its last block gets one more, all LFs, to end its last
  // line.
  for (std::size_t at = 0; at <= size; at += kBlockSize) {
    const char* next_bytes = at + kBlockSize <= size ? block_at(at + kBlockSize, slot) : nullptr;
    const BlockBits next = next_bytes != nullptr ? BitsOfBlock(next_bytes) : BlockBits{.line_ends = ~std::uint64_t{0}};
    slot ^= 1;
    const std::uint64_t starts = (block.line_ends << 1) | starts_carry;
    starts_carry = block.line_ends >> 63;
    const std::uint64_t stops = block.blanks | block.line_ends;
    const std::uint64_t firsts = stops & ~SubtractWithBorrow(stops, starts, borrow);
    const std::uint64_t lf_ahead = Ahead(block.line_ends, next.line_ends, 1);
    const std::uint64_t blank_ahead = Ahead(block.blanks, next.blanks, 1);
    // Where the line of a firsts bit began: the last start at or before it.
    const auto line_start_of = [&](unsigned bit) -> std::size_t {
      const std::uint64_t before = starts & (bit == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << bit) - 1);
      return before != 0 ? at + 63 - static_cast<unsigned>(__builtin_clzll(before)) : open_line_start;
    };
    std::uint64_t entries = 0;
    std::uint64_t bad = 0;
    if ((comment_borrow | empty_carry) == 0 && ((block.rare & starts) | (Ahead(block.rare, next.rare, 1) & firsts)) == 0) {
      entries = firsts & ~(starts & block.line_ends);
      bad = entries & (block.line_ends | (starts & block.blanks) | (block.blanks & (blank_ahead | lf_ahead)));
    } else {
      const std::uint64_t crs = BitsOf(bytes, '\r');
      const std::uint64_t next_crs = next_bytes != nullptr ? BitsOf(next_bytes, '\r') : 0;
      const std::uint64_t comments = stops & ~SubtractWithBorrow(stops, starts & BitsOf(bytes, '#'), comment_borrow);
      const std::uint64_t one_cr_lines = starts & crs & lf_ahead;
      const std::uint64_t empties = (starts & block.line_ends) | (one_cr_lines << 1) | empty_carry;
      empty_carry = one_cr_lines >> 63;
      entries = firsts & ~comments & ~empties;
      const std::uint64_t line_end_ahead =
          lf_ahead | (Ahead(crs, next_crs, 1) & Ahead(block.line_ends, next.line_ends, 2));
      bad = entries & (block.line_ends | (starts & block.blanks) | (block.blanks & (blank_ahead | line_end_ahead)));
      const std::uint64_t braces_ahead =
          Ahead(BitsOf(bytes, '{'), next_bytes != nullptr ? BitsOf(next_bytes, '{') : 0, 1);
      for (std::uint64_t crypt = entries & block.blanks & braces_ahead; crypt != 0; crypt &= crypt - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(crypt));
        const std::size_t password = at + bit + 1;
        if (size - password >= kCryptPrefix.size() &&
            std::memcmp(data + password, kCryptPrefix.data(), kCryptPrefix.size()) == 0) {
          tally.hashed.push_back(static_cast<std::uint32_t>(line_start_of(bit)));
        }
      }
    }
    tally.invalid += __builtin_popcountll(bad);
    const auto in_block = static_cast<std::size_t>(__builtin_popcountll(entries));
    for (std::size_t rank = (UserEntries::kEntriesPerMark - tally.count % UserEntries::kEntriesPerMark) %
                            UserEntries::kEntriesPerMark;
         rank < in_block; rank += UserEntries::kEntriesPerMark) {
      tally.marks.push_back(static_cast<std::uint32_t>(line_start_of(NthSetBit(entries, static_cast<unsigned>(rank)))));
    }
    tally.count += in_block;
    if (starts != 0) open_line_start = at + 63 - static_cast<unsigned>(__builtin_clzll(starts));
    block = next;
    bytes = next_bytes;
  }
  return std::move(tally).Into(text);
}

#undef ORVENDAL_AVX2
#endif

}  // namespace

std::span<const UserTableScan> AvailableUserTableScans() {
#if ORVENDAL_AVX2_BLOCKS
  static constexpr std::array kWithAvx2{UserTableScan::kLines, UserTableScan::kAvx2Blocks};
  static const bool avx2 = CpuHasAvx2AndBmi();
  return std::span(kWithAvx2).first(avx2 ? 2 : 1);
#else
  static constexpr std::array kLinesOnly{UserTableScan::kLines};
  return kLinesOnly;
#endif
}

UserTableParse ParseUserTable(std::string_view content, UserTableScan scan) {
#if ORVENDAL_AVX2_BLOCKS
  if (scan == UserTableScan::kAvx2Blocks) return ScanBlocksAvx2(content);
#endif
  (void)scan;
  return ScanEntries(content);
}

UserTableParse ParseUserTable(std::string_view content) {
  return ParseUserTable(content, AvailableUserTableScans().back());
}

bool LoadUserTable(std::string_view path, const Settings& settings, UserTable& table) {
  const std::string quoted(path);
  std::optional<FileBytes> content = FileBytes::Read(path);
  if (!content || content->View().size() > kMaxUserTableBytes) {
    WriteLog(settings, "ERROR! Loading " + quoted + " file failed!");
    return false;
  }
  UserTableParse parse = ParseUserTable(content->View());
  table = std::move(parse.table);
  table.entries.AdoptText(std::move(*content));
  for (int i = 0; i < parse.invalid_entries; ++i) {
    WriteLog(settings, "An invalid entry has been found in the " + quoted + " file!");
  }
  if (parse.invalid_entries > 0) return false;
  if (table.entries.empty()) {
    WriteLog(settings, "ERROR! No users found in the " + quoted + " file!");
    return false;
  }
  return true;
}

}  // namespace orvendal
