/*
 * Counts the unproven connections in total and per client address, picks default caps for them,
 * and works out when a slow body runs out of time. Fits changes nothing: the caller takes a slot
 * with Enter and must return it once with Leave under the same address. The total then stays the
 * sum of the per-address counts.
 */
#include "local/connection_limits.h"

#include <algorithm>

namespace zori::local {

bool ClientSlots::Fits(const std::string& address) const {
  return unproven_ < unproven_limit_ && From(address) < per_client_limit_;
}

void ClientSlots::Enter(const std::string& address) {
  ++unproven_;
  ++by_address_[address];
}

void ClientSlots::Leave(const std::string& address) {
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  --unproven_;
  if (--it->second == 0) by_address_.erase(it);
}

size_t ClientSlots::From(const std::string& address) const {
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

SlotLimits DefaultSlotLimits(size_t connections, size_t per_client) {
  // For 1000 connections the reserve is 125, leaving 875 unproven, and the client share of 250 is
  // clamped to 128.
  size_t reserve = std::max<size_t>(4, connections / 8);
  size_t unproven = connections > reserve ? connections - reserve : 1;
  if (per_client == 0) per_client = std::clamp<size_t>(connections / 4, 1, 128);
  return SlotLimits{unproven, std::min(per_client, unproven)};
}

std::chrono::steady_clock::time_point BodyDeadline(std::chrono::steady_clock::time_point started,
                                                   uint64_t received,
                                                   std::chrono::milliseconds grace,
                                                   uint64_t min_rate) {
  if (min_rate == 0) return std::chrono::steady_clock::time_point::max();
  // Milliseconds earned by what arrived, the seconds capped far beyond any
  // real upload so that nothing overflows.
  uint64_t seconds = std::min<uint64_t>(received / min_rate, uint64_t{1} << 30);
  // At 1000 bytes a second, 2500 bytes earn 2000 + 500 ms.
  uint64_t earned = seconds * 1000 + received % min_rate * 1000 / min_rate;
  return started + grace + std::chrono::milliseconds(earned);
}

}  // namespace zori::local
