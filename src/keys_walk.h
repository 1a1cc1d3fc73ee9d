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

// The steps that every row takes are forced inline: left to itself, the
// compiler called record_at() through the library's PLT at every row, and
// dropped the prefetch of the records ahead whose address it computes.
#if defined(__GNUC__)
#define VARKUM_ROW_STEP inline __attribute__((always_inline))
#else
#define VARKUM_ROW_STEP inline
#endif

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
VARKUM_ROW_STEP std::uint64_t double_key(double x) {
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

// The key readers the passes compile into their loops, one per kind. raw(i)
// is row i's element as stored, to find where a run of one key ends: equal
// elements are one key, though equal keys may differ there (-0 and 0, two
// NaNs), which only ends a stretch early: the next finds the same state.
struct IntegerKeys {
  const int* x;
  std::uint64_t operator()(R_xlen_t i) const { return static_cast<std::uint32_t>(x[i]); }
  std::uint64_t raw(R_xlen_t i) const { return static_cast<std::uint32_t>(x[i]); }
};
struct DoubleKeys {
  const double* x;
  std::uint64_t operator()(R_xlen_t i) const { return double_key(x[i]); }
  std::uint64_t raw(R_xlen_t i) const {
    std::uint64_t bits;
    std::memcpy(&bits, x + i, sizeof bits);
    return bits;
  }
};
// Eight bytes a row taken as they are: integer64 keys, and the CHARSXPs of
// a character column, so that both compile into one walk.
static_assert(sizeof(SEXP) == sizeof(std::uint64_t),
              "string keys are read as 64-bit words: a SEXP must be 8 bytes");
struct BitKeys {
  const void* x;
  std::uint64_t operator()(R_xlen_t i) const {
    std::uint64_t bits;
    std::memcpy(&bits, static_cast<const char*>(x) + 8 * i, sizeof bits);
    return bits;
  }
  std::uint64_t raw(R_xlen_t i) const { return (*this)(i); }
};
struct AnyKeys {
  Column c;
  std::uint64_t operator()(R_xlen_t i) const { return key_at(c, i); }
  std::uint64_t raw(R_xlen_t i) const { return key_at(c, i); }
};

// The end of the stretch of rows from i, before stop, whose elements are
// row i's (see raw() above). Keys in random order end it at the next row,
// after one comparison; a long run is compared eight rows at a time, which
// the compiler turns into vector instructions.
//
// A long run is cut into stretches of at most run_rows, so that its keys are
// compared just ahead of the rule's reading its rows rather than in a pass
// of their own over the whole run (up to a poll interval): with 10 sorted
// integer keys, cut at 1024 rows, a call took 1.24 to 1.26 times one
// pcnt_loop() call, uncut 1.28 to 1.29; cut at 128 rows with the eight
// lanes below, 1.16 to 1.17 (paired fresh processes).
const R_xlen_t run_rows = 128;

template <typename Key>
VARKUM_ROW_STEP R_xlen_t run_end(const Key& key, R_xlen_t i, R_xlen_t stop) {
  const std::uint64_t k = key.raw(i);
  R_xlen_t j = i + 1;
  if (j >= stop || key.raw(j) != k) return j;
  if (stop - i > run_rows) stop = i + run_rows;
  for (++j; stop - j >= 8; j += 8) {
    // Eight lanes, then their union written out: a running union of the
    // eight, one lane, stayed a scalar loop.
    std::uint64_t differ[8];
    for (int d = 0; d < 8; ++d) differ[d] = key.raw(j + d) ^ k;
    if (((differ[0] | differ[1]) | (differ[2] | differ[3])) |
        ((differ[4] | differ[5]) | (differ[6] | differ[7]))) {
      break;
    }
  }
  while (j < stop && key.raw(j) == k) ++j;
  return j;
}

// Whether row j's element is row i's (see raw() above): what a rule that
// finds the end of its run itself (run_key() below) asks at each row.
template <typename Key>
struct SameKey {
  const Key* key;
  std::uint64_t k;
  VARKUM_ROW_STEP bool operator()(R_xlen_t j) const { return key->raw(j) == k; }
};

// The stretch of one key's rows from i, before stop, through the rule;
// returns its end. A rule compiled into the walks (walk_keys_inline()) may
// take the comparison of the keys into its own loop over the rows, as
// run.run_while(s, i, stop, same): it runs rows i, i + 1, ... while
// same(row) holds, at least row i, and returns the row after the last. Its
// loop then ends once a run, at the first row of another key, which its
// branch mispredicts once; with run_end() before run() there are two such
// ends, one in each loop. With 10^6 sorted integer keys (runs of ten rows)
// cumsum_groups() took 1.45 times one pcnt_loop() call with run_end(), 1.33
// to 1.34 with its own loop (paired fresh processes). The other rules take
// run_end(), then run().
template <typename Run, typename State, typename Key>
VARKUM_ROW_STEP auto run_key(Run& run, State& s, const Key& key, R_xlen_t i, R_xlen_t stop,
                             int) -> decltype(run.run_while(s, i, stop, SameKey<Key>())) {
  const SameKey<Key> same = {&key, key.raw(i)};
  return run.run_while(s, i, stop, same);
}

template <typename Run, typename State, typename Key>
VARKUM_ROW_STEP R_xlen_t run_key(Run& run, State& s, const Key& key, R_xlen_t i, R_xlen_t stop,
                                 long) {
  const R_xlen_t j = run_end(key, i, stop);
  run(s, i, j);
  return j;
}

// Whether the rule has run_while(), for the walks to choose their loop.
template <typename Run, typename State, typename Key>
constexpr auto has_run_while(int)
    -> decltype(static_cast<Run*>(nullptr)->run_while(*static_cast<State*>(nullptr), 0, 0,
                                                      SameKey<Key>()),
                bool()) {
  return true;
}
template <typename Run, typename State, typename Key>
constexpr bool has_run_while(long) {
  return false;
}

// Keys in random order make runs of one row, or of a few where there are
// few keys: the test for a run's end then goes either way and its branch is
// mispredicted at a third of the rows with three keys in random order. The
// walks over a direct or a small table with a rule of run_while() look at
// the first mode_sample rows of each stretch of mode_rows: when fewer than
// half of them continue the row before, every row of the stretch is a
// stretch of its own (its run_while() stops before its second row), and
// the branch that asks where runs end goes one way. Three logical keys in
// random order took 2.4 to 2.5 times one pcnt_loop() call by runs, 2.2 row
// by row (paired fresh processes, before NA's offset took a mask). The
// other rules keep whole runs: their walks compile once per kind of state,
// and a second way through them would add to the library's size.
const R_xlen_t mode_rows = 16384;
const R_xlen_t mode_sample = 64;

template <typename Key>
inline bool in_runs(const Key& key, R_xlen_t i, R_xlen_t stop) {
  const R_xlen_t end = stop - i > mode_sample ? i + mode_sample : stop;
  R_xlen_t same = 0;
  for (R_xlen_t j = i + 1; j < end; ++j) same += key.raw(j) == key.raw(j - 1);
  return 2 * same >= end - i - 1;
}

VARKUM_ROW_STEP void prefetch(const void* p) {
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
VARKUM_ROW_STEP std::uint64_t fold(std::uint64_t x, std::uint64_t y) {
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
VARKUM_ROW_STEP std::uint64_t mix(std::uint64_t key, const Seed& s) {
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

VARKUM_ROW_STEP int block_of(R_xlen_t code, R_xlen_t* offset) {
  const std::uint64_t q = static_cast<std::uint64_t>(code) / first_block + 1;
  const int b = 63 - __builtin_clzll(q);
  *offset = code - first_block * ((R_xlen_t(1) << b) - 1);
  return b;
}

template <typename Payload>
VARKUM_ROW_STEP Record<Payload>* record_at(const Records<Payload>& r, R_xlen_t code) {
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

VARKUM_ROW_STEP std::uint64_t home(std::uint64_t hash, int bits) { return hash >> (64 - bits); }

// The slot of code c (from 0) for a key of this hash.
VARKUM_ROW_STEP std::uint32_t slot_value(std::uint64_t hash, int bits, R_xlen_t c) {
  const std::uint32_t code = static_cast<std::uint32_t>(c + 1);
  return bits >= 32 ? code : code | (static_cast<std::uint32_t>(hash) << bits);
}

// Whether a slot may hold a key of this hash: same tag, and not empty.
VARKUM_ROW_STEP bool tag_matches(std::uint32_t value, std::uint64_t hash, int bits) {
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
VARKUM_ROW_STEP std::uint32_t find_code(const Table<Payload>& t, std::uint64_t key, std::uint64_t hash) {
  for (std::uint64_t i = home(hash, t.bits);; i = (i + 1) & t.mask) {
    const std::uint32_t c = t.slot[i];
    if (c == 0) return 0;
    if (tag_matches(c, hash, t.bits) && record_at(t.records, (c & t.code_mask) - 1)->key == key) {
      return c & t.code_mask;
    }
  }
}

// Fetches the record that the key of this hash most likely has: the first
// whose tag matches on its probe, which ends at an empty slot. Returns it,
// or NULL for none: the row then checks that record first rather than
// probing again. A record never moves once made, whatever the index does.
// The probe goes as far as the row's own would (max_probe bounds both):
// stopped at four slots, it left every key that far from its home (1 to 3
// in 100 in a table a third to a half full) to the row's probe, whose read
// of the record, fetched by nothing, was a miss to memory that the row
// waited for: at 10^6 keys a twelfth of the pass's time.
template <typename Payload>
VARKUM_ROW_STEP Record<Payload>* fetch_record(const Table<Payload>& t, std::uint64_t hash) {
  std::uint64_t i = home(hash, t.bits);
  for (int probes = 0; probes <= max_probe; ++probes, i = (i + 1) & t.mask) {
    const std::uint32_t c = t.slot[i];
    if (c == 0) return NULL;
    if (tag_matches(c, hash, t.bits)) {
      Record<Payload>* r = record_at(t.records, (c & t.code_mask) - 1);
      prefetch(r);
      return r;
    }
  }
  return NULL;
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
  // A quarter full while the index is small (at most 256 KiB), so that
  // most probes end at their home slot; half full above, for memory.
  const R_xlen_t load = t.bits < 16 ? 4 : 2;
  if (load * (r.count + 1) > static_cast<R_xlen_t>(t.mask + 1)) {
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
  // Each string is a miss of its own: the strings some keys ahead are
  // fetched while one is read.
  const R_xlen_t ahead = 16;
  const R_xlen_t count = t.records.count;
  for (R_xlen_t k = 0; k < count; ++k) {
    if (k + ahead < count) {
      prefetch(reinterpret_cast<const void*>(
          static_cast<std::uintptr_t>(record_at(t.records, k + ahead)->key)));
    }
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

template <typename State, typename Key, typename Start, typename Run>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void walk_rows(Table<State>& t, const Key& key, bool strings, R_xlen_t from, R_xlen_t n,
               bool huge_pages, Start& start, Run& run) {
  std::uint64_t ring_key[ring_rows];
  std::uint64_t ring_hash[ring_rows];
  Record<State>* ring_record[ring_rows];
  const R_xlen_t ring_mask = ring_rows - 1;
  // Rows below `hashed` have their key and hash in the ring (those from i
  // on are still there); rows below `fetched` have had their record fetched.
  R_xlen_t hashed = from;
  R_xlen_t fetched = from;
  R_xlen_t next_poll = from + poll_rows;
  R_xlen_t i = from;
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
      for (; fetched < fetch_end; ++fetched) {
        ring_record[fetched & ring_mask] = fetch_record(t, ring_hash[fetched & ring_mask]);
      }
    }
    const std::uint64_t k = ring_key[i & ring_mask];
    // The record fetched ahead is the row's when its key is the row's (a
    // key's record never moves, and keys are unique); else, or when the
    // fetch found none (the key may have come in since), a full probe.
    Record<State>* r = NULL;
    if (far) {
      Record<State>* guess = ring_record[i & ring_mask];
      if (guess != NULL && guess->key == k) r = guess;
    }
    const std::uint32_t c = r == NULL ? find_code(t, k, ring_hash[i & ring_mask]) : 0;
    if (c != 0) r = record_at(t.records, c - 1);
    if (r == NULL) {
      if (strings && t.records.count < checked_early &&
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
    const R_xlen_t j = run_end(key, i, stop);
    run(r->payload, i, j);
    i = j;
  }
}

// The first keys of a pass live in a small table: their records (key and
// state) side by side in the order of their first rows, and an index of
// 2-byte slots into them, at most an eighth full, so that most rows find
// their key at its home slot and take no mispredicted branch for a
// collision. From 256 slots (or eight times the rows, if fewer) it doubles
// up to 8192 slots for 1024 keys (16 KiB of index and 32 KiB of records for
// 24-byte states, cached). The table it replaced, 2048 slots of 32 bytes
// that held the states themselves, half full, took 1.3 to 1.6 times as long
// with 1,000 string keys in random order; its 32-byte slots a quarter full
// took more memory than test-allocation.R allows a few keys.
const int small_bits = 13;
const int small_load = 8;

template <typename State>
struct Small {
  // The records of the keys in the order of their first rows.
  Record<State>* record;
  // 2^bits slots: 0 for an empty one, else 1 + the position of a record.
  std::uint16_t* slot;
  int bits;
  R_xlen_t count;
};

// A small table of 2^bits empty slots, in a vector it puts on the protect
// stack at index `at`, in place of what was there.
template <typename State>
Small<State> new_small(int bits, PROTECT_INDEX at) {
  const R_xlen_t slots = R_xlen_t(1) << bits;
  const R_xlen_t bytes = slots / small_load * static_cast<R_xlen_t>(sizeof(Record<State>));
  SEXP buffer = Rf_allocVector(
      RAWSXP, bytes + slots * static_cast<R_xlen_t>(sizeof(std::uint16_t)) + 64);
  R_Reprotect(buffer, at);
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(RAW(buffer));
  Small<State> s;
  s.record = reinterpret_cast<Record<State>*>((data + 63) & ~std::uintptr_t(63));
  s.slot = reinterpret_cast<std::uint16_t*>(reinterpret_cast<char*>(s.record) + bytes);
  std::memset(s.slot, 0, static_cast<std::size_t>(slots) * sizeof(std::uint16_t));
  s.bits = bits;
  s.count = 0;
  return s;
}

// The slot of key k in s: its own, or the empty one where it would go.
template <typename State>
VARKUM_ROW_STEP std::uint16_t* small_slot(const Small<State>& s, std::uint64_t k,
                                          const Seed& seed, int* probes) {
  const std::uint64_t mask = (std::uint64_t(1) << s.bits) - 1;
  std::uint64_t h = home(mix(k, seed), s.bits);
  for (;;) {
    const std::uint16_t v = s.slot[h];
    if (v == 0 || s.record[v - 1].key == k) return s.slot + h;
    h = (h + 1) & mask;
    ++*probes;
  }
}

// Twice the slots of s, its records in the same order. The new vector is
// allocated while the old one is still protected; the old one is read
// after it has been replaced on the stack, with no allocation between.
template <typename State>
Small<State> grow_small(const Small<State>& old, const Seed& seed, PROTECT_INDEX at) {
  Small<State> s = new_small<State>(old.bits + 1, at);
  for (R_xlen_t c = 0; c < old.count; ++c) {
    s.record[c] = old.record[c];
    int probes = 0;
    *small_slot(s, old.record[c].key, seed, &probes) = static_cast<std::uint16_t>(c + 1);
  }
  s.count = old.count;
  return s;
}

// Runs the rows from `from` in s while it has room; returns the row at
// which a key more would not fit (n when every row is done). *long_probe
// tells a probe that ran long (all but impossible with the seed), after
// which the rest goes to the large table, which rebuilds itself on one.
// The last argument tells whether the rule has run_while(): the stretches
// of mode_rows above, for it alone.
template <typename State, typename Key, typename Start, typename Run>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
R_xlen_t walk_small(Small<State>& s, const Seed& seed, const Key& key, bool strings,
                    R_xlen_t from, R_xlen_t n, Start& start, Run& run, bool* long_probe,
                    std::false_type) {
  const R_xlen_t room = (R_xlen_t(1) << s.bits) / small_load;
  R_xlen_t next_poll = from + poll_rows;
  R_xlen_t i = from;
  while (i < n) {
    const R_xlen_t stop = poll_stop(i, n, &next_poll);
    const std::uint64_t k = key(i);
    int probes = 0;
    std::uint16_t* at = small_slot(s, k, seed, &probes);
    Record<State>* r;
    if (*at != 0) {
      r = s.record + (*at - 1);
    } else {
      if (s.count == room) return i;
      if (probes > max_probe) {
        *long_probe = true;
        return i;
      }
      if (strings && must_translate(reinterpret_cast<SEXP>(static_cast<std::uintptr_t>(k)))) {
        throw Untranslated();
      }
      r = s.record + s.count;
      r->key = k;
      s.count += 1;
      *at = static_cast<std::uint16_t>(s.count);
      start(r->payload);
    }
    const R_xlen_t j = run_end(key, i, stop);
    run(r->payload, i, j);
    i = j;
  }
  return n;
}

// For a rule with run_while(). The seed, the key's reader and the table's
// fields are copies: read through references, they were loaded again at
// every row, since the rule's stores might have changed them.
template <typename State, typename Key, typename Start, typename Run>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
R_xlen_t walk_small(Small<State>& s, const Seed mixed, const Key keys, bool strings,
                    R_xlen_t from, R_xlen_t n, Start& start, Run& run, bool* long_probe,
                    std::true_type) {
  Record<State>* const record = s.record;
  std::uint16_t* const slot = s.slot;
  const int bits = s.bits;
  const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
  const R_xlen_t room = (R_xlen_t(1) << bits) / small_load;
  R_xlen_t count = s.count;
  R_xlen_t next_poll = from + poll_rows;
  R_xlen_t i = from;
  while (i < n) {
    const R_xlen_t stop = poll_stop(i, n, &next_poll);
    const R_xlen_t end = stop - i > mode_rows ? i + mode_rows : stop;
    const bool runs = in_runs(keys, i, end);
    while (i < end) {
      const std::uint64_t k = keys(i);
      int probes = 0;
      std::uint64_t h = home(mix(k, mixed), bits);
      while (slot[h] != 0 && record[slot[h] - 1].key != k) {
        h = (h + 1) & mask;
        ++probes;
      }
      Record<State>* r;
      if (slot[h] != 0) {
        r = record + (slot[h] - 1);
      } else {
        if (count == room || probes > max_probe) {
          *long_probe = probes > max_probe;
          s.count = count;
          return i;
        }
        if (strings && must_translate(reinterpret_cast<SEXP>(static_cast<std::uintptr_t>(k)))) {
          s.count = count;
          throw Untranslated();
        }
        r = record + count;
        r->key = k;
        count += 1;
        slot[h] = static_cast<std::uint16_t>(count);
        start(r->payload);
      }
      const SameKey<Key> same = {&keys, keys.raw(i)};
      i = run.run_while(r->payload, i, runs ? end : i + 1, same);
    }
  }
  s.count = count;
  return n;
}

// The pass over every row with the table t (started, empty): the first
// keys in a small table that doubles while it may, whose states then move
// to t, in which the rows left run. The states keep their values, so the
// rule sees one state per key throughout, and t's records are in the order
// of the keys' first rows.
template <typename State, typename Key, typename Start, typename Run>
void walk_table(Table<State>& t, const Key& key, bool strings, R_xlen_t n, bool huge_pages,
                Start& start, Run& run) {
  int bits = 4;
  while (bits < 8 && (R_xlen_t(1) << bits) < small_load * n) ++bits;
  PROTECT_INDEX at;
  R_ProtectWithIndex(R_NilValue, &at);
  R_xlen_t stopped = 0;
  try {
    Small<State> s = new_small<State>(bits, at);
    bool long_probe = false;
    for (;;) {
      stopped = walk_small<State>(
          s, t.seed, key, strings, stopped, n, start, run, &long_probe,
          std::integral_constant<bool, has_run_while<Run, State, Key>(0)>());
      if (stopped == n || long_probe || s.bits == small_bits) break;
      s = grow_small(s, t.seed, at);
    }
    // Every state moves to t, even when no row is left: the callers read
    // their keys and states from t.
    for (R_xlen_t c = 0; c < s.count; ++c) {
      insert(t, s.record[c].key, huge_pages)->payload = s.record[c].payload;
    }
  } catch (...) {
    // The caller unprotects its own table.
    Rf_unprotect(1);
    throw;
  }
  Rf_unprotect(1);
  if (stopped < n) walk_rows<State>(t, key, strings, stopped, n, huge_pages, start, run);
}

// The rule's calls behind plain function pointers, so that the walks
// compile once per kind of state and of key rather than once per rule and
// option: compiled per rule, the library's hashed walk alone came in 223
// copies and the library to 8 MB. A stretch then costs one indirect call,
// as the rule's own call, which the compiler did not inline, cost before.
template <typename State>
struct Calls {
  void* start_rule;
  void* run_rule;
  void* finish_rule;
  void (*start)(void*, State&);
  void (*run)(void*, State&, R_xlen_t, R_xlen_t);
  // NULL for a walk without finish(): no order of first rows is kept.
  void (*finish)(void*, State&);
};

template <typename State>
struct CallStart {
  const Calls<State>* c;
  void operator()(State& s) const { c->start(c->start_rule, s); }
};
template <typename State>
struct CallRun {
  const Calls<State>* c;
  void operator()(State& s, R_xlen_t from, R_xlen_t to) const { c->run(c->run_rule, s, from, to); }
};
template <typename State>
struct CallFinish {
  const Calls<State>* c;
  bool wanted() const { return c->finish != NULL; }
  void operator()(State& s) const { c->finish(c->finish_rule, s); }
};

// finish() over every key's state, in the order of the keys' first rows.
template <typename State, typename Finish>
void finish_records(Table<State>& t, Finish& finish) {
  if (!finish.wanted()) return;
  for (R_xlen_t k = 0; k < t.records.count; ++k) finish(record_at(t.records, k)->payload);
}

// Runs of equal keys go to run() whole; keys in random order make runs of
// one, whose records are fetched ahead. String keys that must be translated
// make the pass throw Untranslated once it is done, or in place of the
// rule's refusal, which the pass on translated keys then decides: keys that
// should have been one would have had two states. Whether the keys are
// strings is a flag rather than a kind of its own: their walk is that of
// integer64 keys (BitKeys), and the flag is read only at a new key.
template <typename State, typename Key, typename Start, typename Run, typename Finish>
void walk_hashed(const Key& key, bool strings, R_xlen_t n, bool huge_pages, Start& start,
                 Run& run, Finish& finish) {
  Table<State> t;
  start_table(t, huge_pages);
  if (!strings) {
    walk_table<State>(t, key, false, n, huge_pages, start, run);
    finish_records(t, finish);
    Rf_unprotect(1);
    return;
  }
  try {
    walk_table<State>(t, key, true, n, huge_pages, start, run);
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

// A direct table: the state of the key at offset(i), from 0 to slots - 1,
// at states[offset(i)]; every state started before the pass. With a
// finish(), each slot's unused key field keeps the rank of its key's first
// row (from 1; 0 for an offset no row had), which orders the states for it.
template <typename State, typename Offset, typename Start, typename Run, typename Finish>
void walk_direct(const Offset& offset, R_xlen_t n, R_xlen_t slots, bool huge_pages,
                 Start& start, Run& run, Finish& finish) {
  const bool ordered = finish.wanted();
  // Slots of 32 bytes from a 64-byte boundary, so that no state of 24
  // bytes or fewer straddles two cache lines.
  typedef Record<State> Slot;
  SEXP buffer =
      Rf_protect(Rf_allocVector(RAWSXP, slots * static_cast<R_xlen_t>(sizeof(Slot)) + 64));
  const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(RAW(buffer));
  Slot* states = reinterpret_cast<Slot*>((data + 63) & ~std::uintptr_t(63));
  prepare_table(states, static_cast<std::size_t>(slots) * sizeof(Slot), huge_pages);
  for (R_xlen_t v = 0; v < slots; ++v) {
    states[v].key = 0;
    start(states[v].payload);
  }
  std::uint64_t ranks = 0;
  constexpr bool modes = has_run_while<Run, State, Offset>(0);
  // A local copy, as in walk_small(): read through the reference, the
  // reader's fields were loaded again at every row.
  const Offset offsets = offset;
  R_xlen_t next_poll = poll_rows;
  R_xlen_t i = 0;
  while (i < n) {
    const R_xlen_t stop = poll_stop(i, n, &next_poll);
    if (!modes) {
      if (i + fetch_ahead < n) prefetch(states + offset(i + fetch_ahead));
      const R_xlen_t k = offset(i);
      const R_xlen_t j = run_end(offset, i, stop);
      if (ordered && states[k].key == 0) states[k].key = ++ranks;
      run(states[k].payload, i, j);
      i = j;
      continue;
    }
    const R_xlen_t end = stop - i > mode_rows ? i + mode_rows : stop;
    const bool runs = in_runs(offsets, i, end);
    while (i < end) {
      if (i + fetch_ahead < n) prefetch(states + offsets(i + fetch_ahead));
      const R_xlen_t k = offsets(i);
      if (ordered && states[k].key == 0) states[k].key = ++ranks;
      i = run_key(run, states[k].payload, offsets, i, runs ? end : i + 1, 0);
    }
  }
  if (ordered) {
    // The slot of each rank, then the states in that order.
    SEXP order = Rf_protect(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(ranks)));
    double* at = REAL(order);
    for (R_xlen_t v = 0; v < slots; ++v) {
      if (states[v].key != 0) at[states[v].key - 1] = static_cast<double>(v);
    }
    for (std::uint64_t r = 0; r < ranks; ++r) {
      finish(states[static_cast<R_xlen_t>(at[r])].payload);
    }
    Rf_unprotect(1);
  }
  Rf_unprotect(1);
}

// The range of integer keys, NA left out: 0 when every key is NA.
void integer_range(const int* x, R_xlen_t n, int* lowest, R_xlen_t* range);

// Above this many slots a direct table of states (32 bytes each) costs more
// than a row's result: integer keys are hashed.
inline bool direct_fits(R_xlen_t range, R_xlen_t n) { return range <= n / 4 + 1024; }

// Integer keys of a small range as offsets into a direct table, NA after
// the last value; the codes of (a) too (from 1, never NA), so that both
// compile into one walk.
struct IntegerOffsets {
  const int* x;
  std::int64_t low;
  R_xlen_t range;
  // An NA's offset is chosen by a mask rather than a branch: with a logical
  // key in random order a third of the rows are NA, and the branch,
  // mispredicted at a third of the rows, made three logical keys take 2.2
  // times one pcnt_loop() call, against 1.5 for three integer keys.
  R_xlen_t operator()(R_xlen_t i) const {
    const R_xlen_t na = -static_cast<R_xlen_t>(x[i] == NA_INTEGER);
    return (static_cast<R_xlen_t>(x[i] - low) & ~na) | (range & na);
  }
  std::uint64_t raw(R_xlen_t i) const { return static_cast<std::uint32_t>(x[i]); }
};

template <typename State, typename Start, typename Run, typename Finish>
void walk_integers(const int* x, R_xlen_t n, bool huge_pages, Start& start, Run& run,
                   Finish& finish) {
  int lowest;
  R_xlen_t range;
  integer_range(x, n, &lowest, &range);
  if (direct_fits(range, n)) {
    IntegerOffsets offset = {x, lowest, range};
    walk_direct<State>(offset, n, range + 1, huge_pages, start, run, finish);
  } else {
    IntegerKeys keys = {x};
    walk_hashed<State>(keys, false, n, huge_pages, start, run, finish);
  }
}

// Several columns (or a complex one, or strings to translate): every part
// but the last numbered and combined into codes a (count_a keys), the last
// numbered into codes b (count_b keys; b NULL for one part). Leaves `held`
// vectors on the protect stack, the last of them `work`, whose elements 0
// and 1 hold a and b and 2 the first rows of a's keys.
struct SplitCodes {
  int* a;
  const int* b;
  R_xlen_t count_a;
  R_xlen_t count_b;
  SEXP work;
  int held;
};
void number_split(SEXP columns, R_xlen_t n, bool huge_pages, SplitCodes* out);

// Codes a and b combined into codes by first appearance, in place of a;
// returns their count and leaves their first rows on the protect stack.
R_xlen_t combine_codes(int* code, const int* other, R_xlen_t count, R_xlen_t width,
                       R_xlen_t n, bool huge_pages, SEXP* firsts);

// Several integer, logical or factor columns whose ranges multiply to a
// direct table's size: each row's offset in it, a number of mixed radix
// whose digits are the columns' values less their lowest (NA after the
// highest), so that the pass reads the columns themselves and numbers
// nothing first.
const int max_digits = 8;
struct Digits {
  const int* x[max_digits];
  std::int64_t low[max_digits];
  R_xlen_t range[max_digits];
  R_xlen_t stride[max_digits];
  int digits;
  R_xlen_t slots;
  R_xlen_t operator()(R_xlen_t i) const {
    R_xlen_t at = 0;
    for (int d = 0; d < digits; ++d) {
      const int v = x[d][i];
      at += (v == NA_INTEGER ? range[d] : static_cast<R_xlen_t>(v - low[d])) * stride[d];
    }
    return at;
  }
  std::uint64_t raw(R_xlen_t i) const { return static_cast<std::uint64_t>((*this)(i)); }
};

// The codes of a split (see SplitCodes) as offsets into a direct table of
// their pairs.
struct PairOffsets {
  const int* a;
  const int* b;
  R_xlen_t width;
  R_xlen_t operator()(R_xlen_t i) const {
    return static_cast<R_xlen_t>(a[i] - 1) * width + (b[i] - 1);
  }
  std::uint64_t raw(R_xlen_t i) const { return static_cast<std::uint64_t>((*this)(i)); }
};

// Whether the keys are such columns: *out then reads them, and copies of
// compact sequences stay on the protect stack, counted in *held (also when
// it returns false).
bool integer_digits(SEXP columns, R_xlen_t n, Digits* out, int* held);

// Refuses anything but a list of columns of the types above, each n long.
void check_columns(SEXP columns, R_xlen_t n);

// Whether the keys are one column that the fused pass reads itself (not
// complex): *column then has its elements, a copy of which stays on the
// protect stack, counted in *held.
bool single_column(SEXP columns, Column* column, int* held);

}  // namespace keys

namespace keys {

// The body of walk_keys(), compiled once per kind of state.
template <typename State, typename Start, typename Run, typename Finish>
void walk_all(SEXP columns, R_xlen_t n, bool huge_pages, Start& start, Run& run,
              Finish& finish) {
  if (columns == R_NilValue) {
    State s;
    start(s);
    in_pieces(n, [&](R_xlen_t from, R_xlen_t to) { run(s, from, to); });
    if (n > 0 && finish.wanted()) finish(s);
    return;
  }
  keys::Column column;
  int held = 0;
  // Raw bytes are numbered first, as below, rather than compiling a walk of
  // their own into every rule.
  if (keys::single_column(columns, &column, &held) &&
      (column.kind == keys::INTEGERS || column.kind == keys::DOUBLES ||
       column.kind == keys::INTEGER64 || column.kind == keys::STRINGS)) {
    try {
      switch (column.kind) {
      case keys::INTEGERS:
        keys::walk_integers<State>(static_cast<const int*>(column.data), n, huge_pages, start,
                                   run, finish);
        break;
      case keys::DOUBLES: {
        keys::DoubleKeys k = {static_cast<const double*>(column.data)};
        keys::walk_hashed<State>(k, false, n, huge_pages, start, run, finish);
        break;
      }
      default: {
        // integer64 and strings.
        keys::BitKeys k = {column.data};
        keys::walk_hashed<State>(k, column.kind == keys::STRINGS, n, huge_pages, start, run,
                                 finish);
        break;
      }
      }
      Rf_unprotect(held);
      return;
    } catch (keys::Untranslated&) {
      // The pass has released its own table.
    }
  }
  keys::Digits digits;
  if (keys::integer_digits(columns, n, &digits, &held)) {
    keys::walk_direct<State>(digits, n, digits.slots, huge_pages, start, run, finish);
    Rf_unprotect(held);
    return;
  }
  keys::SplitCodes split;
  keys::number_split(columns, n, huge_pages, &split);
  R_xlen_t count = split.count_a;
  if (split.b != NULL) {
    // The last part's codes join the others' in the pass itself when a
    // direct table of their pairs fits; else they are combined first.
    // Both counts are below 2^31: their product fits.
    const R_xlen_t range = split.count_a * split.count_b;
    if (keys::direct_fits(range, n)) {
      keys::PairOffsets offset = {split.a, split.b, split.count_b};
      keys::walk_direct<State>(offset, n, range, huge_pages, start, run, finish);
      Rf_unprotect(split.held + held);
      return;
    }
    SEXP firsts;
    count = keys::combine_codes(split.a, split.b, split.count_a, split.count_b, n, huge_pages,
                                &firsts);
    Rf_unprotect(1);
  }
  // Codes from 1 to count index the direct table.
  keys::IntegerOffsets offset = {split.a, 1, count};
  keys::walk_direct<State>(offset, n, count, huge_pages, start, run, finish);
  Rf_unprotect(split.held + held);
}

template <typename State, typename Start, typename Run, typename Finish>
void walk_calls(SEXP columns, R_xlen_t n, bool huge_pages, Start& start, Run& run,
                Finish* finish) {
  Calls<State> calls;
  calls.start_rule = &start;
  calls.run_rule = &run;
  calls.finish_rule = finish;
  calls.start = [](void* rule, State& s) { (*static_cast<Start*>(rule))(s); };
  calls.run = [](void* rule, State& s, R_xlen_t from, R_xlen_t to) {
    (*static_cast<Run*>(rule))(s, from, to);
  };
  calls.finish = NULL;
  if (finish != NULL) calls.finish = [](void* rule, State& s) { (*static_cast<Finish*>(rule))(s); };
  CallStart<State> call_start = {&calls};
  CallRun<State> call_run = {&calls};
  CallFinish<State> call_finish = {&calls};
  walk_all<State>(columns, n, huge_pages, call_start, call_run, call_finish);
}

}  // namespace keys

namespace keys {

// A walk without finish(), for walk_keys_inline().
template <typename State>
struct NoFinish {
  bool wanted() const { return false; }
  void operator()(State&) const {}
};

}  // namespace keys

template <typename State, typename Start, typename Run>
void walk_keys_inline(SEXP columns, R_xlen_t n, bool huge_pages, Start start, Run run) {
  keys::NoFinish<State> finish;
  keys::walk_all<State>(columns, n, huge_pages, start, run, finish);
}

namespace keys {

// A finish() of walk_keys_inline(), always wanted.
template <typename State, typename Finish>
struct InlineFinish {
  Finish* f;
  bool wanted() const { return true; }
  void operator()(State& s) const { (*f)(s); }
};

}  // namespace keys

template <typename State, typename Start, typename Run, typename Finish>
void walk_keys_inline(SEXP columns, R_xlen_t n, bool huge_pages, Start start, Run run,
                      Finish finish) {
  keys::InlineFinish<State, Finish> f = {&finish};
  keys::walk_all<State>(columns, n, huge_pages, start, run, f);
}

template <typename State, typename Start, typename Run, typename Finish>
void walk_keys(SEXP columns, R_xlen_t n, bool huge_pages, Start start, Run run,
               Finish finish) {
  keys::walk_calls<State>(columns, n, huge_pages, start, run, &finish);
}

template <typename State, typename Start, typename Run>
void walk_keys(SEXP columns, R_xlen_t n, bool huge_pages, Start start, Run run) {
  // A finish() of no type of its own; never called.
  typedef void (*NoFinish)(State&);
  keys::walk_calls<State>(columns, n, huge_pages, start, run, static_cast<NoFinish*>(NULL));
}

namespace keys {

// Two key vectors read as one: rows 0..rows-1 from a, the rest from b.
// The test a row goes the same way at every row but the seam's, where a
// copy of both into one vector cost a stream's chunk fresh memory as large
// as its keys at every call.
template <typename Key>
struct InSequence {
  Key a;
  Key b;
  R_xlen_t rows;
  auto operator()(R_xlen_t i) const -> decltype(a(i)) { return i < rows ? a(i) : b(i - rows); }
  std::uint64_t raw(R_xlen_t i) const { return i < rows ? a.raw(i) : b.raw(i - rows); }
};

// The direct walk of walk_keys_in_sequence(): one integer or logical
// column on each side, of a direct table's range over both. Returns false,
// having walked nothing, for any other keys.
template <typename State, typename Start, typename Run, typename Finish>
bool walk_sequence(SEXP first, R_xlen_t rows, SEXP columns, R_xlen_t n, bool huge_pages,
                   Start& start, Run& run, Finish& finish) {
  Column a = Column(), b = Column();
  int held = 0;
  const bool single = single_column(first, &a, &held) && single_column(columns, &b, &held);
  const R_xlen_t total = rows + n;
  int low_x = 0, low_y = 0;
  R_xlen_t range_x = 0, range_y = 0;
  const int* x = static_cast<const int*>(a.data);
  const int* y = static_cast<const int*>(b.data);
  const bool integers = single && a.kind == INTEGERS && b.kind == INTEGERS;
  if (integers) {
    integer_range(x, rows, &low_x, &range_x);
    integer_range(y, n, &low_y, &range_y);
  }
  // One range over both; a side of no value but NA has range 0.
  const std::int64_t low = range_x == 0 ? low_y : range_y == 0 || low_x < low_y ? low_x : low_y;
  const std::int64_t high_x = range_x == 0 ? low : low_x + std::int64_t(range_x) - 1;
  const std::int64_t high_y = range_y == 0 ? low : low_y + std::int64_t(range_y) - 1;
  const R_xlen_t range = range_x == 0 && range_y == 0
                             ? 0
                             : static_cast<R_xlen_t>((high_x > high_y ? high_x : high_y) - low + 1);
  if (!integers || !direct_fits(range, total)) {
    Rf_unprotect(held);
    return false;
  }
  InSequence<IntegerOffsets> offset = {{x, low, range}, {y, low, range}, rows};
  walk_direct<State>(offset, total, range + 1, huge_pages, start, run, finish);
  Rf_unprotect(held);
  return true;
}

}  // namespace keys

template <typename State, typename Start, typename Run, typename Finish, typename Join>
void walk_keys_in_sequence(SEXP first, R_xlen_t rows, SEXP columns, R_xlen_t n,
                           bool huge_pages, Start start, Run run, Finish finish, Join join) {
  // The rule's calls as walk_keys() makes them, so that the walks compile
  // once per kind of state and the rule once for both ways.
  keys::Calls<State> calls;
  calls.start_rule = &start;
  calls.run_rule = &run;
  calls.finish_rule = &finish;
  calls.start = [](void* rule, State& s) { (*static_cast<Start*>(rule))(s); };
  calls.run = [](void* rule, State& s, R_xlen_t from, R_xlen_t to) {
    (*static_cast<Run*>(rule))(s, from, to);
  };
  calls.finish = [](void* rule, State& s) { (*static_cast<Finish*>(rule))(s); };
  keys::CallStart<State> call_start = {&calls};
  keys::CallRun<State> call_run = {&calls};
  keys::CallFinish<State> call_finish = {&calls};
  if (keys::walk_sequence<State>(first, rows, columns, n, huge_pages, call_start, call_run,
                                 call_finish)) {
    return;
  }
  SEXP joined = Rf_protect(join());
  keys::walk_all<State>(joined, rows + n, huge_pages, call_start, call_run, call_finish);
  Rf_unprotect(1);
}

#endif
