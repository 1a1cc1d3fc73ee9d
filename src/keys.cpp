// The table of keys: see keys.h.

#include "keys.h"
#include "pages.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

// Integer keys whose range is at most about the number of elements index a
// table of states directly; other integer keys and strings go through an
// open-addressing hash table. Both live in R double vectors on the protect
// stack, so that an R error during the pass (a failed growth) frees them.

// 32 bytes, aligned to 32 in its buffer, so that no slot straddles two
// cache lines. The direct table leaves the key unused.
struct Slot {
  std::uint64_t key;
  State state;
};

const R_xlen_t slot_doubles = sizeof(Slot) / sizeof(double);

Slot* slots_of(SEXP buffer) {
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(REAL(buffer));
  return reinterpret_cast<Slot*>((data + 31) & ~std::uintptr_t(31));
}

// R aligns a vector's data to 16 bytes; one slot more leaves room to round
// the start up to 32. The table is prepared as a result is, before its
// slots are first written: a large one is read at random, one slot per
// element, and huge pages, when the user asks for them, spare a TLB miss at
// nearly every one.
SEXP allocate_slot_buffer(R_xlen_t count, bool huge_pages) {
  SEXP buffer = Rf_allocVector(REALSXP, (count + 1) * slot_doubles);
  prepare_result(slots_of(buffer), static_cast<std::size_t>(count) * sizeof(Slot), huge_pages);
  return buffer;
}

// No int and no pointer has all 64 bits set.
const std::uint64_t empty_key = ~std::uint64_t(0);

struct Hash {
  Slot* slots;
  std::uint64_t mask;
  int bits;
  R_xlen_t used;
  PROTECT_INDEX index;
  bool huge_pages;
};

SEXP allocate_slots(int bits, bool huge_pages) {
  const R_xlen_t count = R_xlen_t(1) << bits;
  SEXP buffer = allocate_slot_buffer(count, huge_pages);
  Slot* slots = slots_of(buffer);
  for (R_xlen_t i = 0; i < count; ++i) slots[i].key = empty_key;
  return buffer;
}

inline std::uint64_t home(const Hash& h, std::uint64_t key) {
  // Fibonacci hashing: the top bits of the product mix every bit of the
  // key, including the always-zero low bits of an aligned pointer.
  return (key * 0x9E3779B97F4A7C15ull) >> (64 - h.bits);
}

Slot* probe(const Hash& h, std::uint64_t key) {
  std::uint64_t i = home(h, key);
  while (h.slots[i].key != key && h.slots[i].key != empty_key) i = (i + 1) & h.mask;
  return &h.slots[i];
}

// The table doubles once it is half full. The new buffer replaces the old
// one on the protect stack only after the states are copied, with no
// allocation in between.
void grow(Hash& h) {
  const R_xlen_t old_count = R_xlen_t(1) << h.bits;
  Slot* old = h.slots;
  SEXP buffer = allocate_slots(h.bits + 1, h.huge_pages);
  h.slots = slots_of(buffer);
  h.bits += 1;
  h.mask = (std::uint64_t(1) << h.bits) - 1;
  for (R_xlen_t i = 0; i < old_count; ++i) {
    if (old[i].key != empty_key) *probe(h, old[i].key) = old[i];
  }
  R_Reprotect(buffer, h.index);
}

void start_hash(Hash& h, bool huge_pages) {
  h.huge_pages = huge_pages;
  h.bits = 10;
  h.mask = (std::uint64_t(1) << h.bits) - 1;
  h.used = 0;
  SEXP buffer = allocate_slots(h.bits, h.huge_pages);
  R_ProtectWithIndex(buffer, &h.index);
  h.slots = slots_of(buffer);
}

// Strings compare by their CHARSXP: R keeps one per content and encoding
// mark, so within ASCII and UTF-8 equal strings are one pointer. A string
// in another encoding (latin1, bytes, or native non-ASCII) can equal a
// string with another pointer, as match() translates them: the caller then
// numbers the keys in R (Unhashable, keys.h).

bool hashable(SEXP s) {
  if (s == NA_STRING || Rf_getCharCE(s) == CE_UTF8) return true;
  for (const char* c = CHAR(s); *c; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) return false;
  }
  return true;
}

inline std::uint64_t hash_key(int k) { return static_cast<std::uint32_t>(k); }
inline std::uint64_t hash_key(SEXP k) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(k));
}
// Checked once per key after the pass, over the table, rather than as each
// key first appears: reading a string's header there would be a cache miss
// that nothing fetched ahead, at every new key.
inline void check_keys(const Hash&, const int*) {}
inline void check_keys(const Hash& h, const SEXP*) {
  const std::uint64_t count = h.mask + 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (h.slots[i].key == empty_key) continue;
    const SEXP key = reinterpret_cast<SEXP>(static_cast<std::uintptr_t>(h.slots[i].key));
    if (!hashable(key)) throw Unhashable();
  }
}

template <typename W, typename K>
void walk_hashed(const W* w, const K* keys, R_xlen_t n, const Rule& rule, bool after,
                 double* out) {
  Hash h;
  start_hash(h, rule.huge_pages);
  walk_runs(w, keys, n, rule, after, out, [&](R_xlen_t i) -> State* {
    const std::uint64_t key = hash_key(keys[i]);
    Slot* slot = probe(h, key);
    if (slot->key == empty_key) {
      if (2 * (h.used + 1) > R_xlen_t(h.mask + 1)) {
        grow(h);
        slot = probe(h, key);
      }
      slot->key = key;
      start(slot->state, rule);
      h.used += 1;
    }
    return &slot->state;
  }, [&](R_xlen_t i) -> const void* { return h.slots + home(h, hash_key(keys[i])); });
  check_keys(h, keys);
  Rf_unprotect(1);
}

// Above this many slots beyond the number of elements, integer keys are
// hashed: a direct table then costs more memory than the result.
const R_xlen_t direct_slack = 1024;

template <typename W>
void walk_integers(const W* w, const int* keys, R_xlen_t n, const Rule& rule, bool after,
                   double* out) {
  int lowest = std::numeric_limits<int>::max();
  int highest = std::numeric_limits<int>::min();
  in_pieces(n, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = from; i < to; ++i) {
      const int k = keys[i];
      if (k == NA_INTEGER) continue;
      if (k < lowest) lowest = k;
      if (k > highest) highest = k;
    }
  });
  // NA_INTEGER is INT_MIN, below every key, so its slot goes after the
  // last key's. The range is taken in 64 bits: INT_MAX - (-INT_MAX)
  // overflows an int.
  const std::int64_t range =
      lowest > highest ? 0 : std::int64_t(highest) - std::int64_t(lowest) + 1;
  if (range > std::int64_t(n) + direct_slack) {
    walk_hashed(w, keys, n, rule, after, out);
    return;
  }
  const R_xlen_t slots = static_cast<R_xlen_t>(range) + 1;
  SEXP buffer = Rf_protect(allocate_slot_buffer(slots, rule.huge_pages));
  Slot* table = slots_of(buffer);
  for (R_xlen_t i = 0; i < slots; ++i) start(table[i].state, rule);
  Slot* na_slot = table + range;
  auto slot_of = [&](R_xlen_t i) -> Slot* {
    const int k = keys[i];
    return k == NA_INTEGER ? na_slot : table + (std::int64_t(k) - lowest);
  };
  walk_runs(w, keys, n, rule, after, out,
            [&](R_xlen_t i) -> State* { return &slot_of(i)->state; },
            [&](R_xlen_t i) -> const void* { return slot_of(i); });
  Rf_unprotect(1);
}

}  // namespace

void walk_integer_keys(const double* w, const int* keys, R_xlen_t n, const Rule& rule,
                       bool after, double* out) {
  walk_integers(w, keys, n, rule, after, out);
}

void walk_integer_keys(const int* w, const int* keys, R_xlen_t n, const Rule& rule,
                       bool after, double* out) {
  walk_integers(w, keys, n, rule, after, out);
}

void walk_string_keys(const double* w, const SEXP* keys, R_xlen_t n, const Rule& rule,
                      bool after, double* out) {
  walk_hashed(w, keys, n, rule, after, out);
}

void walk_string_keys(const int* w, const SEXP* keys, R_xlen_t n, const Rule& rule,
                      bool after, double* out) {
  walk_hashed(w, keys, n, rule, after, out);
}
