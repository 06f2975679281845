#include "figures/registry.hpp"

#include <cstdlib>

namespace quorvan::figures {

registration::registration(registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

registration& registration::operator=(registration&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->drop(id_);
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

registration::~registration() {
  if (owner_) owner_->drop(id_);
}

double registry::entry::now() const {
  if (count) return static_cast<double>(count->value());
  if (level) return level->value();
  return computed ? computed() : 0;
}

registry::entry& registry::slot(std::string_view name, std::string_view help, figures::kind k,
                                const labels& with) {
  auto [it, made] = entries_.try_emplace(key{std::string(name), with});
  entry& e = it->second;
  if (made) {
    e.help = std::string(help);
    e.kind = k;
  } else if (e.kind != k) {
    std::abort();  // one name, two kinds: the caller's fault, caught by any test that runs it
  }
  return e;
}

counter& registry::counter_of(std::string_view name, std::string_view help, const labels& with) {
  scoped_hold hold(mtx_);
  entry& e = slot(name, help, kind::counter, with);
  if (!e.count) e.count = std::make_unique<counter>();
  return *e.count;
}

gauge& registry::gauge_of(std::string_view name, std::string_view help, const labels& with) {
  scoped_hold hold(mtx_);
  entry& e = slot(name, help, kind::gauge, with);
  if (!e.level) e.level = std::make_unique<gauge>();
  return *e.level;
}

registration registry::computed(std::string_view name, std::string_view help, kind k,
                                const labels& with, std::function<double()> value) {
  scoped_hold hold(mtx_);
  entry& e = slot(name, help, k, with);
  if (e.count || e.level) std::abort();  // a counted figure's place, whose holders would dangle
  e.computed = std::move(value);
  e.id = next_id_++;
  return registration(this, e.id);
}

void registry::drop(std::uint64_t id) {
  scoped_hold hold(mtx_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.id == id) {
      entries_.erase(it);
      return;
    }
  }
}

std::vector<reading> registry::read() const {
  scoped_hold hold(mtx_);
  std::vector<reading> out;
  out.reserve(entries_.size());
  for (const auto& [k, e] : entries_) {
    out.push_back({k.first, e.help, k.second, e.kind, e.now()});
  }
  return out;
}

double registry::value(std::string_view name, const labels& with) const {
  scoped_hold hold(mtx_);
  const auto it = entries_.find(key{std::string(name), with});
  return it == entries_.end() ? 0 : it->second.now();
}

double registry::total(std::string_view name) const {
  scoped_hold hold(mtx_);
  double sum = 0;
  for (auto it = entries_.lower_bound(key{std::string(name), {}});
       it != entries_.end() && it->first.first == name; ++it) {
    sum += it->second.now();
  }
  return sum;
}

}  // namespace quorvan::figures
