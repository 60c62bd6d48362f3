#pragma once

// What the connector keeps about its own work when the environment asks
// for it: the settings (ZORI_TUNNEL_INSPECT, ZORI_TUNNEL_METRICS), the
// bounded recording of relayed requests the inspector shows, and the
// counters /metrics prints. Nothing here exists when neither is set.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace zori::tunnel {

inline constexpr size_t kDefaultMaxRecords = 500;
inline constexpr size_t kDefaultMaxRecordedBytes = size_t{32} << 20;

struct ObserveSettings {
  std::optional<boost::asio::ip::tcp::endpoint> inspect;
  std::optional<boost::asio::ip::tcp::endpoint> metrics;
  size_t max_records = kDefaultMaxRecords;
  size_t max_recorded_bytes = kDefaultMaxRecordedBytes;
  bool any() const { return inspect || metrics; }
};

// HOST:PORT on a loopback address only ("127.0.0.1:4040", "[::1]:0",
// "localhost:4040"): what is served there shows the requests' contents,
// so it is never offered to the network. `variable` names the setting in
// the error.
Expected<boost::asio::ip::tcp::endpoint> ParseLoopbackAddress(std::string_view variable,
                                                              std::string_view text);

// The settings from the environment; an error names the variable that is
// wrong and why.
Expected<ObserveSettings> ObserveSettingsFromEnvironment();

// A record's headers in the order given (name order, as the messages
// carry them), held as one text: keeping them costs two allocations where
// a map costs one or more a header, and the recorder keeps hundreds.
class HeaderList {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  HeaderList() = default;
  // From any range of (name, value) pairs.
  template <class Range>
  explicit HeaderList(const Range& headers) {
    size_t count = 0, bytes = 0;
    for (const auto& [name, value] : headers) {
      ++count;
      bytes += std::string_view(name).size() + std::string_view(value).size();
    }
    text_.reserve(bytes);
    spans_.reserve(count);
    for (const auto& [name, value] : headers) Add(name, value);
  }

  void Add(std::string_view name, std::string_view value);
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  value_type operator[](size_t i) const;

  class Iterator {
   public:
    Iterator(const HeaderList* list, size_t at) : list_(list), at_(at) {}
    value_type operator*() const { return (*list_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const HeaderList* list_;
    size_t at_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, spans_.size()}; }

 private:
  struct Span {
    size_t at;
    size_t name_size;
    size_t value_size;
  };
  std::string text_;
  std::vector<Span> spans_;
};

// One relayed (or replayed) request and what came of it.
struct Record {
  uint64_t id = 0;
  int64_t unix_ms = 0;  // when it arrived
  std::string tunnel;
  std::string redirect_address;
  std::string method;
  std::string path;
  std::string query;  // without the '?'
  HeaderList request_headers;
  std::string request_body;  // possibly cut: see request_size
  size_t request_size = 0;
  int status = 0;     // what the caller got
  std::string error;  // set when the local service gave no answer
  HeaderList response_headers;
  std::string response_body;
  size_t response_size = 0;
  double duration_ms = 0;
  uint64_t replay_of = 0;  // the record this one replayed, or 0

  // "2xx".."5xx", or "error" when the local service gave no answer.
  std::string StatusClass() const;
};

// "2xx".."5xx" for `status`, or "error" when it failed or is no HTTP status.
std::string StatusClassOf(int status, bool failed);

// The last requests, newest first, within a count and a byte budget for
// the bodies; the oldest go first.
class Recorder {
 public:
  using Listener = std::function<void(const std::shared_ptr<const Record>&)>;

  Recorder(size_t max_records, size_t max_bytes)
      : max_records_(max_records), max_bytes_(max_bytes) {}

  // Numbers the record, stores it and tells the listener. Bodies larger
  // than the whole budget are cut to it.
  std::shared_ptr<const Record> Add(Record record);
  std::shared_ptr<const Record> Add(std::shared_ptr<Record> record);
  std::shared_ptr<const Record> Find(uint64_t id) const;
  const std::deque<std::shared_ptr<const Record>>& Newest() const { return records_; }
  size_t stored_bytes() const { return bytes_; }
  void SetListener(Listener listener) { listener_ = std::move(listener); }

 private:
  size_t max_records_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  uint64_t next_id_ = 1;
  std::deque<std::shared_ptr<const Record>> records_;
  Listener listener_;
};

// Upper bounds (seconds) of the latency histogram's buckets.
inline constexpr std::array<double, 12> kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,    2.5,   5,    10,  30};

// The counters of every tunnel, printed in the Prometheus text format.
class Metrics {
 public:
  void DialStarted(const std::string& tunnel);
  void DialFailed(const std::string& tunnel);
  void Connected(const std::string& tunnel);
  void Disconnected(const std::string& tunnel);
  void RequestStarted(const std::string& tunnel, size_t bytes_in);
  void RequestEnded(const std::string& tunnel, const std::string& status_class, size_t bytes_out,
                    double seconds);

  std::string Text() const;
  // The tunnels seen so far, in name order.
  std::vector<std::string> Tunnels() const;

 private:
  struct PerTunnel {
    std::map<std::string, uint64_t> requests;  // by status class
    int64_t in_flight = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t dials = 0;
    uint64_t dial_failures = 0;
    uint64_t reconnects = 0;
    bool connected = false;
    std::array<uint64_t, kLatencyBuckets.size()> buckets{};
    uint64_t count = 0;
    double sum = 0;
  };
  std::map<std::string, PerTunnel> tunnels_;
};

// The number of bytes a standard Base64 text stands for, without decoding it.
size_t Base64DecodedSize(std::string_view text);

}  // namespace zori::tunnel
