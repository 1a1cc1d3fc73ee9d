#ifndef VARKUM_KEYS_WALK_H
#define VARKUM_KEYS_WALK_H

// The inside of the key table (keys.h): the hash, the compact index, the
// per-key records and the fused pass, inline so that a rule's steps compile
// into the loop over the rows. Only keys.h and keys.cpp include this file.

#include "boundary.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace keys {

// ---- reading a row's key ------------------------------------------------------

// How a column's elements become 64-bit keys, equal exactly when match()
// has the elements equal (strings: see the translation in keys.cpp).
enum Kind {
  INTEGERS,   // integer, logical and factor columns
  RAWS,       // raw bytes
  DOUBLES,    // doubles of any class but integer64
  INTEGER64,  // bit64's integer64, by its 64 bits
  STRINGS,    // the CHARSXP of each string
  COMPLEX_RE, // the real part of a complex column, and its imaginary part
  COMPLEX_IM
};

struct Column {
  Kind kind;
  const void* data;
};

const std::uint64_t nan_key = 0x7FF8000000000000ull;

// -0 is 0; every NaN but NA is one NaN, and NA keeps R's bits (R_IsNA looks
// at the low word only, so an NA's other bits can differ).
inline std::uint64_t double_key(double x) {
  if (x == 0.0) return 0;
  if (std::isnan(x)) {
    if (R_IsNA(x)) x = NA_REAL;
    else return nan_key;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// A complex number with an NA part is NA as a whole, as match() has it.
inline bool complex_is_na(const Rcomplex& z) { return R_IsNA(z.r) || R_IsNA(z.i); }

inline std::uint64_t key_at(const Column& c, R_xlen_t i) {
  switch (c.kind) {
  case INTEGERS:
    return static_cast<std::uint32_t>(static_cast<const int*>(c.data)[i]);
  case RAWS:
    return static_cast<const Rbyte*>(c.data)[i];
  case DOUBLES:
    return double_key(static_cast<const double*>(c.data)[i]);
  case INTEGER64: {
    std::uint64_t bits;
    std::memcpy(&bits, static_cast<const double*>(c.data) + i, sizeof bits);
    return bits;
  }
  case STRINGS:
    return static_cast<std::uint64_t>(
        reinterpret_cast<std::uintptr_t>(static_cast<const SEXP*>(c.data)[i]));
  case COMPLEX_RE: {
    const Rcomplex z = static_cast<const Rcomplex*>(c.data)[i];
    return complex_is_na(z) ? double_key(NA_REAL) : double_key(z.r);
  }
  default: {
    const Rcomplex z = static_cast<const Rcomplex*>(c.data)[i];
    return complex_is_na(z) ? double_key(NA_REAL) : double_key(z.i);
  }
  }
}

// The key readers the passes compile into their loops, one per kind.
struct IntegerKeys {
  const int* x;
  std::uint64_t operator()(R_xlen_t i) const { return static_cast<std::uint32_t>(x[i]); }
};
struct DoubleKeys {
  const double* x;
  std::uint64_t operator()(R_xlen_t i) const { return double_key(x[i]); }
};
struct BitKeys {
  const std::uint64_t* x;
  std::uint64_t operator()(R_xlen_t i) const { return x[i]; }
};
struct StringKeys {
  const SEXP* x;
  std::uint64_t operator()(R_xlen_t i) const {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(x[i]));
  }
};
struct AnyKeys {
  Column c;
  std::uint64_t operator()(R_xlen_t i) const { return key_at(c, i); }
};

inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 1);
#else
  (void) p;
#endif
}

// ---- the hash -------------------------------------------------------------------

// A seed drawn for every call (keys.cpp): from the clock and the addresses
// the system laid out, so that no fixed set of keys collides on every run.
struct Seed {
  std::uint64_t a, b;
};
Seed new_seed();

// The high and low halves of a 64 x 64-bit product, folded: every bit of
// both factors reaches the result's high bits, from which the home slot is
// taken.
inline std::uint64_t fold(std::uint64_t x, std::uint64_t y) {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 wide;
  const wide p = static_cast<wide>(x) * y;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
#else
  // MurmurHash3's finalizer, where 128-bit products are missing.
  std::uint64_t z = (x ^ y) * 0xff51afd7ed558ccdull;
  z ^= z >> 33;
  z *= 0xc4ceb9fe1a85ec53ull;
  return z ^ (z >> 33);
#endif
}

// One product: the key, masked by the secret a, times the secret odd b, its
// halves folded. Without the seed no one can tell which keys meet in a
// slot, and a probe that runs long anyway draws a new seed (rebuild), so
// one round is enough here; a second would cost every row a multiply.
inline std::uint64_t mix(std::uint64_t key, const Seed& s) {
  return fold(key ^ s.a, s.b);
}

// ---- per-key records in blocks ---------------------------------------------------

// Records grow by blocks that double, and a full block is never copied:
// growing costs no second copy of the records, and the untouched part of
// the last block is never resident. Block b holds first_block << b
// records, from code first_block * (2^b - 1).
const R_xlen_t first_block = 1024;
const int max_blocks = 44;

template <typename Payload>
struct Record {
  std::uint64_t key;
  Payload payload;
};

// The vectors live in one list on the protect stack: element 0 the index,
// element 1 + b block b.
template <typename Payload>
struct Records {
  Record<Payload>* block[max_blocks];
  int blocks;
  R_xlen_t count;
  R_xlen_t capacity;
  SEXP holder;
};

inline int block_of(R_xlen_t code, R_xlen_t* offset) {
  const std::uint64_t q = static_cast<std::uint64_t>(code) / first_block + 1;
  const int b = 63 - __builtin_clzll(q);
  *offset = code - first_block * ((R_xlen_t(1) << b) - 1);
  return b;
}

template <typename Payload>
inline Record<Payload>* record_at(const Records<Payload>& r, R_xlen_t code) {
  // The first block holds every key of a small table, whose rows then pay
  // no block arithmetic.
  if (code < first_block) return r.block[0] + code;
  R_xlen_t offset;
  const int b = block_of(code, &offset);
  return r.block[b] + offset;
}

// Adds a block (an allocation, which may raise an R error: the list holds
// every earlier block).
template <typename Payload>
void add_block(Records<Payload>& r) {
  const R_xlen_t size = first_block << r.blocks;
  // 64 bytes more, to start the records on a cache line: a 32-byte record
  // then never straddles two.
  SEXP block =
      Rf_allocVector(RAWSXP, size * static_cast<R_xlen_t>(sizeof(Record<Payload>)) + 64);
  SET_VECTOR_ELT(r.holder, 1 + r.blocks, block);
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(RAW(block));
  r.block[r.blocks] = reinterpret_cast<Record<Payload>*>((data + 63) & ~std::uintptr_t(63));
  r.blocks += 1;
  r.capacity += size;
}

// ---- the compact index ----------------------------------------------------------

// Open addressing over 4-byte slots: 0 for an empty slot, else the code of
// a record plus one in the low `bits` bits (the table holds fewer than
// 2^(bits - 1) records), and above them as many bits of the key's hash as
// are left, its tag: a slot whose tag differs is passed over without
// reading its record, which is a miss to memory in a large table. At most
// half full, so a probe ends after about 1.5
// slots on average for a key met before; a probe longer than max_probe
// (which a strong, seeded hash makes all but impossible) rebuilds the index
// with a new seed and twice the slots.
const int max_probe = 64;
const int first_bits = 10;

template <typename Payload>
struct Table {
  std::uint32_t* slot;
  std::uint64_t mask;
  std::uint32_t code_mask;
  int bits;
  Seed seed;
  Records<Payload> records;
};

inline std::uint64_t home(std::uint64_t hash, int bits) { return hash >> (64 - bits); }

// The slot of code c (from 0) for a key of this hash.
inline std::uint32_t slot_value(std::uint64_t hash, int bits, R_xlen_t c) {
  const std::uint32_t code = static_cast<std::uint32_t>(c + 1);
  return bits >= 32 ? code : code | (static_cast<std::uint32_t>(hash) << bits);
}

// Whether a slot may hold a key of this hash: same tag, and not empty.
inline bool tag_matches(std::uint32_t value, std::uint64_t hash, int bits) {
  return bits >= 32 || (value >> bits) == (static_cast<std::uint32_t>(hash) &
                                           ((std::uint32_t(1) << (32 - bits)) - 1));
}

// A new index of 2^bits slots holding every record; replaces the old one in
// the holder, which leaves it to the collector.
template <typename Payload>
void rebuild(Table<Payload>& t, int bits, bool reseed, bool huge_pages);

void prepare_table(void* data, std::size_t bytes, bool huge_pages);

template <typename Payload>
void start_table(Table<Payload>& t, bool huge_pages) {
  t.seed = new_seed();
  t.records.holder = Rf_protect(Rf_allocVector(VECSXP, 1 + max_blocks));
  t.records.blocks = 0;
  t.records.count = 0;
  t.records.capacity = 0;
  t.slot = NULL;
  t.bits = 0;
  rebuild(t, first_bits, false, huge_pages);
}

template <typename Payload>
void rebuild(Table<Payload>& t, int bits, bool reseed, bool huge_pages) {
  if (bits > 32) refuse("'by' has more keys than one table holds (%.0f).", static_cast<double>(t.records.count));
  if (reseed) t.seed = new_seed();
  const R_xlen_t count = R_xlen_t(1) << bits;
  SEXP index = Rf_allocVector(RAWSXP, count * static_cast<R_xlen_t>(sizeof(std::uint32_t)));
  std::uint32_t* slot = reinterpret_cast<std::uint32_t*>(RAW(index));
  prepare_table(slot, static_cast<std::size_t>(count) * sizeof(std::uint32_t), huge_pages);
  std::memset(slot, 0, static_cast<std::size_t>(count) * sizeof(std::uint32_t));
  const std::uint64_t mask = static_cast<std::uint64_t>(count) - 1;
  bool long_probe = false;
  for (int b = 0; b < t.records.blocks; ++b) {
    const R_xlen_t from = first_block * ((R_xlen_t(1) << b) - 1);
    const R_xlen_t size = first_block << b;
    const R_xlen_t end = t.records.count - from < size ? t.records.count - from : size;
    for (R_xlen_t k = 0; k < end; ++k) {
      const std::uint64_t hash = mix(t.records.block[b][k].key, t.seed);
      std::uint64_t i = home(hash, bits);
      int probes = 0;
      while (slot[i] != 0) {
        i = (i + 1) & mask;
        ++probes;
      }
      long_probe |= probes > max_probe;
      slot[i] = slot_value(hash, bits, from + k);
    }
  }
  SET_VECTOR_ELT(t.records.holder, 0, index);
  t.slot = slot;
  t.bits = bits;
  t.mask = mask;
  t.code_mask = bits >= 32 ? ~std::uint32_t(0) : (std::uint32_t(1) << bits) - 1;
  if (long_probe) rebuild(t, bits + 1, true, huge_pages);
}

// The code (from 1) of `key`, or 0 when the table has none.
template <typename Payload>
inline std::uint32_t find_code(const Table<Payload>& t, std::uint64_t key, std::uint64_t hash) {
  for (std::uint64_t i = home(hash, t.bits);; i = (i + 1) & t.mask) {
    const std::uint32_t c = t.slot[i];
    if (c == 0) return 0;
    if (tag_matches(c, hash, t.bits) && record_at(t.records, (c & t.code_mask) - 1)->key == key) {
      return c & t.code_mask;
    }
  }
}

// Fetches the record that the key of this hash most likely has: the first
// whose tag matches, a few slots at most from its home, where a probe finds
// a quarter or more of the keys in a table about half full.
template <typename Payload>
inline void fetch_record(const Table<Payload>& t, std::uint64_t hash) {
  std::uint64_t i = home(hash, t.bits);
  for (int probes = 0; probes < 4; ++probes, i = (i + 1) & t.mask) {
    const std::uint32_t c = t.slot[i];
    if (c == 0) return;
    if (tag_matches(c, hash, t.bits)) {
      prefetch(record_at(t.records, (c & t.code_mask) - 1));
      return;
    }
  }
}

// Adds `key`, which the table does not hold, as the next code. Kept out of
// line: it runs once per key, and may allocate.
template <typename Payload>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
Record<Payload>* insert(Table<Payload>& t, std::uint64_t key, bool huge_pages) {
  Records<Payload>& r = t.records;
  if (r.count >= static_cast<R_xlen_t>(UINT32_MAX) - 1) {
    refuse("'by' has more keys than one table holds (%.0f).", static_cast<double>(r.count));
  }
  if (2 * (r.count + 1) > static_cast<R_xlen_t>(t.mask + 1)) {
    rebuild(t, t.bits + 1, false, huge_pages);
  }
  if (r.count == r.capacity) add_block(r);
  const std::uint64_t hash = mix(key, t.seed);
  std::uint64_t i = home(hash, t.bits);
  int probes = 0;
  while (t.slot[i] != 0) {
    i = (i + 1) & t.mask;
    ++probes;
  }
  Record<Payload>* rec = record_at(r, r.count);
  rec->key = key;
  t.slot[i] = slot_value(hash, t.bits, r.count);
  r.count += 1;
  if (probes > max_probe) rebuild(t, t.bits + 1, true, huge_pages);
  return rec;
}

// How many rows ahead a key's slot, then its record, are fetched into the
// cache: far enough to hide a miss to memory behind the rows in between.
const R_xlen_t fetch_ahead = 32;


// Above this many index slots (64 KiB), the index and the records of the
// rows ahead are fetched before they are needed; below, they stay cached.
const int fetch_bits = 14;

// Every loop over rows polls for an interrupt once per this many rows.
const R_xlen_t poll_rows = poll_interval;

// The end of the stretch that starts at row i: n, or the next row at which
// to poll for an interrupt, which is polled for once it is reached.
inline R_xlen_t poll_stop(R_xlen_t i, R_xlen_t n, R_xlen_t* next_poll) {
  if (i >= *next_poll) {
    poll_interrupt();
    *next_poll += poll_rows;
  }
  return n < *next_poll ? n : *next_poll;
}

// In a large table, the index slot of the key two distances ahead and the
// record of the key one distance ahead, so that both are cached when their
// rows come: the second is read from the slot that the first fetched.
template <typename Payload, typename Key>
inline void fetch_rows_ahead(const Table<Payload>& t, const Key& key, R_xlen_t i, R_xlen_t n) {
  if (t.bits <= fetch_bits) return;
  if (i + 2 * fetch_ahead < n) {
    prefetch(t.slot + home(mix(key(i + 2 * fetch_ahead), t.seed), t.bits));
  }
  if (i + fetch_ahead < n) fetch_record(t, mix(key(i + fetch_ahead), t.seed));
}

// ---- the fused pass ------------------------------------------------------------

// Thrown from a pass over string keys when a string must be translated
// before it is compared (keys.cpp): the pass then starts again on codes.
struct Untranslated {};

// Whether a string must be translated before it is compared (keys.cpp).
bool must_translate(SEXP s);

// Whether any string key of the table must be translated. Read once over
// the records after the pass, where the strings' headers load side by side,
// rather than at each new key past the first (checked_early), where each
// would be a miss that nothing fetched ahead.
template <typename Payload>
bool any_untranslated(const Table<Payload>& t) {
  for (R_xlen_t k = 0; k < t.records.count; ++k) {
    const std::uint64_t key = record_at(t.records, k)->key;
    if (must_translate(reinterpret_cast<SEXP>(static_cast<std::uintptr_t>(key)))) return true;
  }
  return false;
}

// The first keys of a string column are checked as they come: a column in
// latin1 is found at its first key, before a pass that would be wasted.
const R_xlen_t checked_early = 1024;

// The rows ahead whose keys and hashes are kept (a power of two, at least
// twice fetch_ahead): each row's key is hashed once, though three steps
// use the hash.
const R_xlen_t ring_rows = 256;

// The distance of the fused pass, whose rows cost fewer cycles than a
// miss to memory takes on a loaded machine: 32 rows left the record loads
// waited for.
const R_xlen_t walk_ahead = 96;

template <typename State, bool Strings, typename Key, typename Start, typename Run>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void walk_rows(Table<State>& t, const Key& key, R_xlen_t n, bool huge_pages, Start& start,
               Run& run) {
  std::uint64_t ring_key[ring_rows];
  std::uint64_t ring_hash[ring_rows];
  const R_xlen_t ring_mask = ring_rows - 1;
  // Rows below `hashed` have their key and hash in the ring (those from i
  // on are still there); rows below `fetched` have had their record fetched.
  R_xlen_t hashed = 0;
  R_xlen_t fetched = 0;
  R_xlen_t next_poll = poll_rows;
  R_xlen_t i = 0;
  while (i < n) {
    const R_xlen_t stop = poll_stop(i, n, &next_poll);
    // A large table: the slots of the rows two distances ahead, then the
    // records of the rows one distance ahead, read from those slots, which
    // are cached by then; so neither of a row's two misses is waited for.
    const bool far = t.bits > fetch_bits;
    if (hashed < i) hashed = i;
    const R_xlen_t hash_end = far ? (n - i > 2 * walk_ahead ? i + 2 * walk_ahead : n) : i + 1;
    for (; hashed < hash_end; ++hashed) {
      const std::uint64_t k = key(hashed);
      const std::uint64_t h = mix(k, t.seed);
      ring_key[hashed & ring_mask] = k;
      ring_hash[hashed & ring_mask] = h;
      if (far) prefetch(t.slot + home(h, t.bits));
    }
    if (far) {
      if (fetched < i) fetched = i;
      const R_xlen_t fetch_end = n - i > walk_ahead ? i + walk_ahead : n;
      for (; fetched < fetch_end; ++fetched) fetch_record(t, ring_hash[fetched & ring_mask]);
    }
    const std::uint64_t k = ring_key[i & ring_mask];
    const std::uint32_t c = find_code(t, k, ring_hash[i & ring_mask]);
    Record<State>* r;
    if (c != 0) {
      r = record_at(t.records, c - 1);
    } else {
      if (Strings && t.records.count < checked_early &&
          must_translate(reinterpret_cast<SEXP>(static_cast<std::uintptr_t>(k)))) {
        throw Untranslated();
      }
      const Seed seed = t.seed;
      r = insert(t, k, huge_pages);
      start(r->payload);
      // A rebuild with a new seed leaves the hashes ahead stale.
      if (seed.a != t.seed.a || seed.b != t.seed.b) {
        for (R_xlen_t a = i + 1; a < hashed; ++a) {
          ring_hash[a & ring_mask] = mix(ring_key[a & ring_mask], t.seed);
        }
      }
    }
    R_xlen_t j = i + 1;
    while (j < stop && key(j) == k) ++j;
    run(r->payload, i, j);
    i = j;
  }
}

// finish() of walk_keys() over every key's state, in the order of the keys'
// first rows, once the pass is done and before the table is released.
template <typename State, typename Finish>
void finish_records(Table<State>& t, Finish& finish) {
  for (R_xlen_t k = 0; k < t.records.count; ++k) finish(record_at(t.records, k)->payload);
}

// Runs of equal keys go to run() whole; keys in random order make runs of
// one, whose records are fetched ahead. String keys that must be translated
// make the pass throw Untranslated once it is done, or in place of the
// rule's refusal, which the pass on translated keys then decides: keys that
// should have been one would have had two states.
template <typename State, bool Strings, typename Key, typename Start, typename Run,
          typename Finish>
void walk_hashed(const Key& key, R_xlen_t n, bool huge_pages, Start& start, Run& run,
                 Finish& finish) {
  Table<State> t;
  start_table(t, huge_pages);
  if (!Strings) {
    walk_rows<State, false>(t, key, n, huge_pages, start, run);
    finish_records(t, finish);
    Rf_unprotect(1);
    return;
  }
  try {
    walk_rows<State, true>(t, key, n, huge_pages, start, run);
  } catch (Untranslated&) {
    Rf_unprotect(1);
    throw;
  } catch (varkum_error&) {
    if (!any_untranslated(t)) throw;
    Rf_unprotect(1);
    throw Untranslated();
  }
  const bool untranslated = any_untranslated(t);
  if (!untranslated) finish_records(t, finish);
  Rf_unprotect(1);
  if (untranslated) throw Untranslated();
}

// What walk_keys() without a finish() passes: the direct table then keeps
// no order of first rows.
struct NoFinish {
  template <typename State>
  void operator()(State&) const {}
};

// A direct table: the state of key value v at states[v - lowest], NA's
// after the last; every state started before the pass. With a finish(),
// each slot's unused key field keeps the rank of its key's first row
// (from 1; 0 for a value no row had), which orders the states for it.
template <typename State, typename Start, typename Run, typename Finish>
void walk_direct(const int* x, R_xlen_t n, int lowest, R_xlen_t range, bool huge_pages,
                 Start& start, Run& run, Finish& finish) {
  const bool ordered = !std::is_same<Finish, NoFinish>::value;
  // Slots of 32 bytes from a 64-byte boundary, so that no state of 24
  // bytes or fewer straddles two cache lines.
  typedef Record<State> Slot;
  SEXP buffer = Rf_protect(
      Rf_allocVector(RAWSXP, (range + 1) * static_cast<R_xlen_t>(sizeof(Slot)) + 64));
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(RAW(buffer));
  Slot* slots = reinterpret_cast<Slot*>((data + 63) & ~std::uintptr_t(63));
  prepare_table(slots, static_cast<std::size_t>(range + 1) * sizeof(Slot), huge_pages);
  for (R_xlen_t v = 0; v <= range; ++v) {
    slots[v].key = 0;
    start(slots[v].payload);
  }
  Slot* na_slot = &slots[range];
  const std::int64_t low = lowest;
  auto slot_of = [&](int k) -> Slot* {
    return k == NA_INTEGER ? na_slot : &slots[static_cast<std::int64_t>(k) - low];
  };
  std::uint64_t ranks = 0;
  R_xlen_t next_poll = poll_rows;
  R_xlen_t i = 0;
  while (i < n) {
    const R_xlen_t stop = poll_stop(i, n, &next_poll);
    if (i + fetch_ahead < n) prefetch(slot_of(x[i + fetch_ahead]));
    const int k = x[i];
    R_xlen_t j = i + 1;
    while (j < stop && x[j] == k) ++j;
    Slot* slot = slot_of(k);
    if (ordered && slot->key == 0) slot->key = ++ranks;
    run(slot->payload, i, j);
    i = j;
  }
  if (ordered) {
    // The slot of each rank, then the states in that order.
    SEXP order = Rf_protect(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(ranks)));
    double* at = REAL(order);
    for (R_xlen_t v = 0; v <= range; ++v) {
      if (slots[v].key != 0) at[slots[v].key - 1] = static_cast<double>(v);
    }
    for (std::uint64_t r = 0; r < ranks; ++r) finish(slots[static_cast<R_xlen_t>(at[r])].payload);
    Rf_unprotect(1);
  }
  Rf_unprotect(1);
}

// The range of integer keys, NA left out: 0 when every key is NA.
void integer_range(const int* x, R_xlen_t n, int* lowest, R_xlen_t* range);

// Above this many slots a direct table of states (32 bytes each) costs more
// than a row's result: integer keys are hashed.
inline bool direct_fits(R_xlen_t range, R_xlen_t n) { return range <= n / 4 + 1024; }

template <typename State, typename Start, typename Run, typename Finish>
void walk_integers(const int* x, R_xlen_t n, bool dense, bool huge_pages, Start& start,
                   Run& run, Finish& finish) {
  int lowest;
  R_xlen_t range;
  if (dense) {
    // Codes from 1 to at most n.
    lowest = 1;
    int highest = 0;
    for (R_xlen_t i = 0; i < n; ++i) highest = x[i] > highest ? x[i] : highest;
    range = highest;
  } else {
    integer_range(x, n, &lowest, &range);
  }
  if (dense || direct_fits(range, n)) {
    walk_direct<State>(x, n, lowest, range, huge_pages, start, run, finish);
  } else {
    IntegerKeys keys = {x};
    walk_hashed<State, false>(keys, n, huge_pages, start, run, finish);
  }
}

// Refuses anything but a list of columns of the types above, each n long.
void check_columns(SEXP columns, R_xlen_t n);

// Whether the keys are one column that the fused pass reads itself (not
// complex): *column then has its elements, a copy of which stays on the
// protect stack, counted in *held.
bool single_column(SEXP columns, Column* column, int* held);

}  // namespace keys

template <typename State, typename Start, typename Run, typename Finish>
void walk_keys(SEXP columns, R_xlen_t n, bool huge_pages, Start start, Run run,
               Finish finish) {
  if (columns == R_NilValue) {
    State s;
    start(s);
    in_pieces(n, [&](R_xlen_t from, R_xlen_t to) { run(s, from, to); });
    if (n > 0) finish(s);
    return;
  }
  keys::Column column;
  int held = 0;
  if (keys::single_column(columns, &column, &held)) {
    try {
      switch (column.kind) {
      case keys::INTEGERS:
        keys::walk_integers<State>(static_cast<const int*>(column.data), n, false, huge_pages,
                                   start, run, finish);
        break;
      case keys::DOUBLES: {
        keys::DoubleKeys k = {static_cast<const double*>(column.data)};
        keys::walk_hashed<State, false>(k, n, huge_pages, start, run, finish);
        break;
      }
      case keys::INTEGER64: {
        keys::BitKeys k = {static_cast<const std::uint64_t*>(column.data)};
        keys::walk_hashed<State, false>(k, n, huge_pages, start, run, finish);
        break;
      }
      case keys::STRINGS: {
        keys::StringKeys k = {static_cast<const SEXP*>(column.data)};
        keys::walk_hashed<State, true>(k, n, huge_pages, start, run, finish);
        break;
      }
      default: {
        keys::AnyKeys k = {column};
        keys::walk_hashed<State, false>(k, n, huge_pages, start, run, finish);
        break;
      }
      }
      Rf_unprotect(held);
      return;
    } catch (keys::Untranslated&) {
      // The pass has released its own table.
    }
  }
  KeyCodes codes;
  number_keys(columns, n, huge_pages, &codes);
  keys::walk_integers<State>(codes.code, n, true, huge_pages, start, run, finish);
  Rf_unprotect(held + 2);
}

template <typename State, typename Start, typename Run>
void walk_keys(SEXP columns, R_xlen_t n, bool huge_pages, Start start, Run run) {
  walk_keys<State>(columns, n, huge_pages, start, run, keys::NoFinish());
}

#endif
