#pragma once

#include <cstddef>

namespace orvendal {

// Keeps a read-only mapping of a file readable when the file shrinks under
// it: a page beyond the file's new end, which would raise SIGBUS when read,
// reads as zeros instead, as if those bytes had been overwritten with NULs.
// Whoever maps a file that others may change (an administrator rewriting the
// user table in place during a session) guards the mapping for its life.
// A SIGBUS anywhere else keeps its default action.

// At most this many mappings are guarded at once.
inline constexpr std::size_t kMaxGuardedMappings = 4;

// Guards [start, start + length); false when every place is taken (the
// caller then reads the file instead of mapping it).
[[nodiscard]] bool GuardMapping(const void* start, std::size_t length);

// Ends the guard of the mapping at start, before it is unmapped.
void UnguardMapping(const void* start);

}  // namespace orvendal
