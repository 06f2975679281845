// The daemon's open failure windows: a flat open-addressing table from a window's key ("KEY" or
// "KEY\x1fWATCH", as window_key() writes it) to its record, made for a hundred thousand attackers.
// A key's text sits in its slot (up to 40 bytes: every canonical address and nearly every
// prefix; a longer one on the heap) and its watch as a number, so an attempt costs one keyed hash
// and, once the table outgrows the caches, about one miss, where a node map paid three or four
// and an allocation for each window's key. One byte per slot (swiss-table style: empty, erased,
// or seven bits of the hash) is probed before any slot is read.
//
// The keys are the clients' addresses, so their hash is keyed with this table's own random seed:
// nobody can choose addresses that crowd one place of it.
//
// It has what basic_decider asks of a map: try_emplace, erase by key and by iterator (which
// gives the next), operator[], at, size and iteration, whose elements give the window key as a
// string (made for each, so iterate only in sweeps and rewrites) and the record by reference.
// Threads: one owner, as the decider.
#ifndef THORNWALL_WINDOW_TABLE_HPP
#define THORNWALL_WINDOW_TABLE_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keyed_hash.hpp"
#include "thornwall/thornwall.hpp"

namespace quorvan {

class window_table {
  static constexpr char watch_mark = '\x1f';  // window_key()'s, between a key and its watch
  static constexpr std::size_t inline_bytes = 40;
  static constexpr std::uint8_t on_heap = 0xff;
  static constexpr std::uint8_t empty = 0, erased = 1;  // control bytes; a used one has 0x80 set

  struct slot {
    char text[inline_bytes];  // the key's text, or a std::string* to it when length is on_heap
    std::uint16_t watch = 0;  // index + 1 into watch_names, 0 for a window without a watch
    std::uint8_t length = 0;
    _fail record;
  };

 public:
  struct value_type {
    std::string first;  // the window key
    _fail& second;
  };

  template <bool Const>
  class basic_iterator {
    using table = std::conditional_t<Const, const window_table, window_table>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = window_table::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    basic_iterator(table* t, std::size_t i) : t_(t), i_(i) { skip(); }
    value_type operator*() const {
      return {t_->window_of(t_->slots_[i_]), const_cast<_fail&>(t_->slots_[i_].record)};
    }
    struct arrow {
      value_type v;
      value_type* operator->() { return &v; }
    };
    arrow operator->() const { return {**this}; }
    // The record alone, without making the window key's text.
    _fail& record() const { return const_cast<_fail&>(t_->slots_[i_].record); }
    basic_iterator& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const basic_iterator& o) const { return i_ == o.i_; }
    std::size_t index() const { return i_; }

   private:
    void skip() {
      while (i_ < t_->control_.size() && !(t_->control_[i_] & 0x80)) ++i_;
    }
    table* t_;
    std::size_t i_;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  window_table() : control_(first_slots, empty), slots_(first_slots) {
    for (auto& s : seed_) s = random_word();
  }
  ~window_table() { clear(); }
  window_table(const window_table& o) : window_table() {
    for (const auto& [window, record] : o) (*this)[window] = record;
  }
  window_table& operator=(const window_table& o) {
    if (this != &o) {
      window_table copy(o);
      swap(copy);
    }
    return *this;
  }
  window_table(window_table&& o) noexcept : window_table() { swap(o); }
  window_table& operator=(window_table&& o) noexcept {
    swap(o);
    return *this;
  }
  void swap(window_table& o) noexcept {
    std::swap(seed_, o.seed_);
    control_.swap(o.control_);
    slots_.swap(o.slots_);
    std::swap(used_, o.used_);
    std::swap(taken_, o.taken_);
    watch_names.swap(o.watch_names);
    watch_numbers.swap(o.watch_numbers);
    std::swap(last_watch, o.last_watch);
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, control_.size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, control_.size()}; }
  std::size_t size() const { return used_; }

  // The window of key in watch ("" for none), added with an empty record when new.
  std::pair<iterator, bool> try_emplace_window(std::string_view key, std::string_view watch) {
    return add(key, add_watch(watch));
  }
  std::pair<iterator, bool> try_emplace(std::string_view window) {
    const auto [key, watch] = split(window);
    return try_emplace_window(key, watch);
  }
  _fail& operator[](std::string_view window) { return try_emplace(window).first->second; }
  const _fail& at(std::string_view window) const {
    const auto [key, watch] = split(window);
    const std::size_t i = find(key, watch_number(watch));
    if (i == control_.size()) throw std::out_of_range("window_table::at");
    return slots_[i].record;
  }

  // Asks the memory for where the window of key in watch is looked for, some attempts ahead
  // of it, so that the miss overlaps other work. Changes nothing.
  void prefetch(std::string_view key, std::string_view watch) const {
    const std::uint16_t number = watch_number(watch);
    if (number == no_such_watch || control_.empty()) return;
    const std::size_t mask = control_.size() - 1;
    const std::size_t i = hash(key, number) & mask;
    __builtin_prefetch(&control_[i]);
    // A window is found, or a new one placed, mostly a slot or two past its home.
    for (std::size_t k = 0; k < 3; ++k) __builtin_prefetch(&slots_[(i + k) & mask]);
  }

  std::size_t erase_window(std::string_view key, std::string_view watch) {
    const std::size_t i = find(key, watch_number(watch));
    if (i == control_.size()) return 0;
    drop(i);
    return 1;
  }
  std::size_t erase(std::string_view window) {
    const auto [key, watch] = split(window);
    return erase_window(key, watch);
  }
  iterator erase(iterator it) {
    drop(it.index());
    return ++it;
  }
  void clear() {
    for (std::size_t i = 0; i < control_.size(); ++i) {
      if (control_[i] & 0x80) free_text(slots_[i]);
    }
    control_.assign(first_slots, empty);
    slots_.assign(first_slots, slot{});
    used_ = taken_ = 0;
  }

 private:
  static constexpr std::size_t first_slots = 64;

  static std::pair<std::string_view, std::string_view> split(std::string_view window) {
    const auto cut = window.find(watch_mark);
    if (cut == std::string_view::npos) return {window, {}};
    return {window.substr(0, cut), window.substr(cut + 1)};
  }

  static std::string_view text_of(const slot& s) {
    if (s.length != on_heap) return {s.text, s.length};
    const std::string* heap = nullptr;
    std::memcpy(&heap, s.text, sizeof heap);
    return *heap;
  }
  static void free_text(slot& s) {
    if (s.length != on_heap) return;
    std::string* heap = nullptr;
    std::memcpy(&heap, s.text, sizeof heap);
    delete heap;
    s.length = 0;
  }
  std::string window_of(const slot& s) const {
    std::string window(text_of(s));
    if (s.watch != 0) {
      window += watch_mark;
      window += watch_names[s.watch - 1];
    }
    return window;
  }

  static constexpr std::uint16_t no_such_watch = 0xffff;  // a number that no slot holds

  // A watch's number: 0 for none, no_such_watch for a name never added.
  std::uint16_t watch_number(std::string_view watch) const {
    if (watch.empty()) return 0;
    if (last_watch != 0 && watch_names[last_watch - 1] == watch) return last_watch;
    const auto it = watch_numbers.find(std::string(watch));
    if (it == watch_numbers.end()) return no_such_watch;
    return last_watch = it->second;
  }
  std::uint16_t add_watch(std::string_view watch) {
    const std::uint16_t known = watch_number(watch);
    // Watches are a configuration's few; a table that met tens of thousands of names (a
    // damaged state file) counts the rest under the last.
    if (known != no_such_watch) return known;
    if (watch_names.size() < no_such_watch - 1) {
      watch_names.emplace_back(watch);
      watch_numbers.emplace(std::string(watch), static_cast<std::uint16_t>(watch_names.size()));
    }
    return last_watch = static_cast<std::uint16_t>(watch_names.size());
  }

  std::uint64_t hash(std::string_view key, std::uint16_t watch) const {
    std::uint64_t h = seed_[0] ^ (key.size() * 0x9e3779b97f4a7c15ull) ^ watch;
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, key.data() + i, 8);
      h = mix(h ^ word, seed_[1] | 1);
    }
    std::uint64_t last = 0;
    if (i < key.size()) std::memcpy(&last, key.data() + i, key.size() - i);
    return mix(h ^ last, (seed_[1] ^ seed_[0]) | 1);
  }
  static std::uint8_t tag_of(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h >> 57)); }

  bool holds(const slot& s, std::string_view key, std::uint16_t watch) const {
    return s.watch == watch && text_of(s) == key;
  }

  std::size_t find(std::string_view key, std::uint16_t watch) const {
    if (watch == no_such_watch) return control_.size();
    const std::uint64_t h = hash(key, watch);
    const std::uint8_t tag = tag_of(h);
    const std::size_t mask = control_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      if (control_[i] == empty) return control_.size();
      if (control_[i] == tag && holds(slots_[i], key, watch)) return i;
    }
  }

  std::pair<iterator, bool> add(std::string_view key, std::uint16_t watch) {
    if ((taken_ + 1) * 8 > control_.size() * 7) rebuild(used_ * 2 >= control_.size() ? 2 : 1);
    const std::uint64_t h = hash(key, watch);
    const std::uint8_t tag = tag_of(h);
    const std::size_t mask = control_.size() - 1;
    std::size_t free_at = control_.size();
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      if (control_[i] == empty) {
        if (free_at == control_.size()) {
          free_at = i;
          ++taken_;
        }
        break;
      }
      if (control_[i] == erased) {
        if (free_at == control_.size()) free_at = i;
      } else if (control_[i] == tag && holds(slots_[i], key, watch)) {
        return {iterator(this, i), false};
      }
    }
    slot& s = slots_[free_at];
    s = slot{};
    s.watch = watch;
    if (key.size() <= inline_bytes) {
      s.length = static_cast<std::uint8_t>(key.size());
      std::memcpy(s.text, key.data(), key.size());
    } else {
      s.length = on_heap;
      auto* heap = new std::string(key);
      std::memcpy(s.text, &heap, sizeof heap);
    }
    control_[free_at] = tag;
    ++used_;
    return {iterator(this, free_at), true};
  }

  void drop(std::size_t i) {
    free_text(slots_[i]);
    control_[i] = erased;
    --used_;
  }

  // Into a table of factor times the slots (1: the same, rid of erased slots). Slots move as
  // they are: their heap texts go with them.
  void rebuild(std::size_t factor) {
    // Made at the new size and swapped in: from here old_* hold what was.
    std::vector<std::uint8_t> old_control(control_.size() * factor, empty);
    std::vector<slot> old_slots(slots_.size() * factor);
    old_control.swap(control_);
    old_slots.swap(slots_);
    const std::size_t mask = control_.size() - 1;
    for (std::size_t j = 0; j < old_control.size(); ++j) {
      if (!(old_control[j] & 0x80)) continue;
      const slot& s = old_slots[j];
      const std::uint64_t h = hash(text_of(s), s.watch);
      std::size_t i = h & mask;
      while (control_[i] != empty) i = (i + 1) & mask;
      control_[i] = tag_of(h);
      slots_[i] = s;
    }
    taken_ = used_;
  }

  std::uint64_t seed_[2];
  std::vector<std::uint8_t> control_;  // a power of two in size, at most 7/8 taken
  std::vector<slot> slots_;
  std::size_t used_ = 0;   // slots holding a window
  std::size_t taken_ = 0;  // slots used or erased: what ends a probe is the rest
  std::vector<std::string> watch_names;                         // by number - 1
  std::unordered_map<std::string, std::uint16_t> watch_numbers;  // name -> number
  mutable std::uint16_t last_watch = 0;                         // the last number asked for
};

}  // namespace quorvan

#endif  // THORNWALL_WINDOW_TABLE_HPP
