/*
 * Reads the observation settings, keeps the recorded requests and prints the counters. The
 * settings come from environment variables: listen addresses pass through the loopback parser and
 * the bounds through the whole-number parser, and the first bad value ends the reading with its
 * error. The recorder numbers each record, fits its bodies to the byte budget, evicts from the old
 * end and then tells the listener. The metrics calls change one map keyed by tunnel name, which
 * the text output walks once per metric family. No lock is taken here, so callers must not use one
 * recorder or one metrics object from several threads at once.
 */
#include "tunnel/observe.h"

#include <algorithm>
#include <cstdio>

#include "base/os.h"
#include "base/quote.h"
#include "base/strings.h"
#include "client/credentials.h"

namespace zori::tunnel {
namespace {

namespace ip = boost::asio::ip;

// An unset or empty variable gives the fallback; signs, blanks and units are refused because only
// digits pass.
Expected<size_t> PositiveSetting(const char* variable, size_t fallback) {
  std::string text = Getenv(variable);
  if (text.empty()) return fallback;
  size_t value = 0;
  for (char c : text) {
    // The size is tested before the next digit is added, so the result stays below about 11 *
    // 2^40. With a 64-bit size_t neither the multiplication nor a caller's later shift by 20 bits
    // can overflow.
    if (c < '0' || c > '9' || value > (size_t{1} << 40)) {
      return Fail(std::string(variable) + ": " + QuoteVisible(text) + " is not a whole number");
    }
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value == 0) return Fail(std::string(variable) + ": must be at least 1");
  return value;
}

// Label values are tunnel names from the platform: quoted as the format
// asks, whatever they hold.
std::string Label(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The backslash goes in ahead of the character, which is then appended below: a"b becomes
    // a\"b. A newline is replaced whole, since a raw one would end the sample line.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::string Number(double value) {
  char text[64];
  // Nine significant digits without trailing zeros: 0.005 prints as 0.005 and 30 as 30, so the
  // bucket labels stay short and stable.
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

Expected<ip::tcp::endpoint> ParseLoopbackAddress(std::string_view variable, std::string_view text) {
  std::string name(variable);
  // The last colon splits host from port, because an IPv6 host has colons of its own: [::1]:4040
  // gives [::1] and 4040.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return Fail(name + ": " + QuoteVisible(text) + " is not HOST:PORT");
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  for (char c : port_text) {
    // Testing before each further digit keeps the number from overflowing, however long the text
    // is. The last digit is not covered: 65536 leaves the loop as 65536 and is caught by the check
    // after it. Port 0 passes.
    if (c < '0' || c > '9' || port > 65535) {
      return Fail(name + ": " + QuoteVisible(text) + " has no valid port");
    }
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return Fail(name + ": " + QuoteVisible(text) + " has no valid port");
  // The address parser takes IPv6 without brackets. The length test comes first because front()
  // and back() need a host that is not empty, and ":4040" has an empty one.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  ip::address address;
  if (EqualFoldAscii(host, "localhost")) {
    address = ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    address = ip::make_address(std::string(host), ec);
    if (ec) {
      return Fail(name + ": " + QuoteVisible(host) +
                  " is not an IP address; use 127.0.0.1, [::1] or localhost");
    }
  }
  if (!address.is_loopback()) {
    return Fail(name + ": " + QuoteVisible(host) +
                " is not a loopback address; it shows the requests relayed, so it listens on "
                "127.0.0.1, [::1] or localhost only");
  }
  return ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

Expected<ObserveSettings> ObserveSettingsFromEnvironment() {
  ObserveSettings settings;
  if (std::string text = Getenv("ZORI_TUNNEL_INSPECT"); !text.empty()) {
    ZORI_TRY_ASSIGN(auto at, ParseLoopbackAddress("ZORI_TUNNEL_INSPECT", text));
    settings.inspect = at;
  }
  if (std::string text = Getenv("ZORI_TUNNEL_METRICS"); !text.empty()) {
    ZORI_TRY_ASSIGN(auto at, ParseLoopbackAddress("ZORI_TUNNEL_METRICS", text));
    settings.metrics = at;
  }
  // The bounds mean nothing without the inspector, and are not read then.
  if (!settings.inspect) return settings;
  ZORI_TRY_ASSIGN(auto records,
                  PositiveSetting("ZORI_TUNNEL_INSPECT_MAX_REQUESTS", kDefaultMaxRecords));
  settings.max_records = records;
  ZORI_TRY_ASSIGN(
      auto mib, PositiveSetting("ZORI_TUNNEL_INSPECT_MAX_BODY_MB", kDefaultMaxRecordedBytes >> 20));
  // Mebibytes to bytes: the fallback of 32 comes back as 33554432. The cap in PositiveSetting
  // keeps this shift within 64 bits.
  settings.max_recorded_bytes = mib << 20;
  return settings;
}

void HeaderList::Add(std::string_view name, std::string_view value) {
  // The span must be taken before the appends, while the text's size is still where the name will
  // start. After Host/a, adding Accept/b records offset 5 with sizes 6 and 1. Offsets stay right
  // when the text reallocates, where pointers would not.
  spans_.push_back(Span{text_.size(), name.size(), value.size()});
  text_.append(name);
  text_.append(value);
}

HeaderList::value_type HeaderList::operator[](size_t i) const {
  // The index is not checked. The returned views point into the list's own text, so they last only
  // until the list is changed or destroyed.
  const Span& span = spans_[i];
  std::string_view text(text_);
  return {text.substr(span.at, span.name_size),
          text.substr(span.at + span.name_size, span.value_size)};
}

std::string StatusClassOf(int status, bool failed) {
  if (failed || status < 100 || status > 599) return "error";
  // Integer division keeps the first digit: 404 / 100 is 4, giving "4xx".
  return std::string(1, static_cast<char>('0' + status / 100)) + "xx";
}

std::string Record::StatusClass() const { return StatusClassOf(status, !error.empty()); }

std::shared_ptr<const Record> Recorder::Add(Record record) {
  return Add(std::make_shared<Record>(std::move(record)));
}

std::shared_ptr<const Record> Recorder::Add(std::shared_ptr<Record> record) {
  // The pointer must not be null. The caller must leave the bodies alone after this call, because
  // eviction subtracts their sizes as they are then, and a changed size would make the byte total
  // drift.
  record->id = next_id_++;
  // A body larger than the whole budget would push out everything else
  // and then itself; it is kept cut instead, its full size still shown.
  size_t room = max_bytes_;
  // The request body has first claim and the response gets what is left: with a budget of 10,
  // bodies of 7 and 6 are kept as 7 and 3.
  if (record->request_body.size() > room) record->request_body.resize(room);
  room -= record->request_body.size();
  if (record->response_body.size() > room) record->response_body.resize(room);
  std::shared_ptr<const Record> stored = std::move(record);
  bytes_ += stored->request_body.size() + stored->response_body.size();
  records_.push_front(stored);
  // The new record alone fits the byte budget, so that limit never evicts it. A record limit of 0
  // would, yet the local pointer still keeps it alive for the listener and the caller.
  while (records_.size() > max_records_ || bytes_ > max_bytes_) {
    const auto& oldest = records_.back();
    // The sizes must be subtracted before the pop, which may free the record and ends the life of
    // the reference.
    bytes_ -= oldest->request_body.size() + oldest->response_body.size();
    records_.pop_back();
  }
  // Called after eviction, so a listener that looks at the recorder finds it within its bounds.
  if (listener_) listener_(stored);
  return stored;
}

std::shared_ptr<const Record> Recorder::Find(uint64_t id) const {
  // A linear scan from the newest. An evicted or unknown id gives null, as does 0, since numbering
  // starts at 1.
  for (const auto& record : records_) {
    if (record->id == id) return record;
  }
  return nullptr;
}

// The first event of any kind creates the tunnel's entry with zeros, and from then on it appears
// in all the families.
void Metrics::DialStarted(const std::string& tunnel) { ++tunnels_[tunnel].dials; }
void Metrics::DialFailed(const std::string& tunnel) { ++tunnels_[tunnel].dial_failures; }
void Metrics::Connected(const std::string& tunnel) { tunnels_[tunnel].connected = true; }
void Metrics::Disconnected(const std::string& tunnel) {
  PerTunnel& t = tunnels_[tunnel];
  t.connected = false;
  // Counted on each call, whatever the flag was before, so this belongs to connections that had
  // opened; failed dials have their own counter.
  ++t.reconnects;
}

void Metrics::RequestStarted(const std::string& tunnel, size_t bytes_in) {
  PerTunnel& t = tunnels_[tunnel];
  ++t.in_flight;
  t.bytes_in += bytes_in;
}

void Metrics::RequestEnded(const std::string& tunnel, const std::string& status_class,
                           size_t bytes_out, double seconds) {
  PerTunnel& t = tunnels_[tunnel];
  // Needs one earlier RequestStarted for the same tunnel; the gauge is signed, so an unmatched end
  // would show as a negative number.
  --t.in_flight;
  ++t.requests[status_class];
  t.bytes_out += bytes_out;
  // Errors are the connector's own answers, not the local service's.
  if (status_class == "error") return;
  for (size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    // Buckets are cumulative, as the histogram format requires: 0.03 s raises the 0.05 bucket and
    // each larger one. A request of 40 s raises none and shows only in the count.
    if (seconds <= kLatencyBuckets[i]) ++t.buckets[i];
  }
  ++t.count;
  t.sum += seconds;
}

std::vector<std::string> Metrics::Tunnels() const {
  std::vector<std::string> names;
  for (const auto& [name, t] : tunnels_) names.push_back(name);
  return names;
}

std::string Metrics::Text() const {
  std::string out;
  auto family = [&](std::string_view name, std::string_view type, std::string_view help,
                    auto each) {
    out += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    out += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
    // The tunnel label is escaped here once for all families. Before any tunnel is known, the
    // output is just the HELP and TYPE lines.
    for (const auto& [tunnel, t] : tunnels_) each("tunnel=\"" + Label(tunnel) + "\"", t);
  };
  auto line = [&](std::string_view name, const std::string& labels, const std::string& value) {
    out += std::string(name) + "{" + labels + "} " + value + "\n";
  };
  family("zori_tunnel_requests_total", "counter",
         "Requests relayed, by the class of the status the caller got (error: no answer from "
         "the local service).",
         [&](const std::string& labels, const PerTunnel& t) {
           // A fixed list rather than the map's keys, so classes not seen yet print 0 and their
           // series exist from the start.
           for (const char* cls : {"1xx", "2xx", "3xx", "4xx", "5xx", "error"}) {
             auto it = t.requests.find(cls);
             line("zori_tunnel_requests_total", labels + ",status_class=\"" + cls + "\"",
                  std::to_string(it == t.requests.end() ? 0 : it->second));
           }
         });
  family("zori_tunnel_requests_in_flight", "gauge", "Requests being forwarded now.",
         [&](const std::string& labels, const PerTunnel& t) {
           line("zori_tunnel_requests_in_flight", labels, std::to_string(t.in_flight));
         });
  family("zori_tunnel_request_bytes_total", "counter", "Bytes of request bodies relayed.",
         [&](const std::string& labels, const PerTunnel& t) {
           line("zori_tunnel_request_bytes_total", labels, std::to_string(t.bytes_in));
         });
  family("zori_tunnel_response_bytes_total", "counter", "Bytes of answer bodies sent back.",
         [&](const std::string& labels, const PerTunnel& t) {
           line("zori_tunnel_response_bytes_total", labels, std::to_string(t.bytes_out));
         });
  family("zori_tunnel_dial_attempts_total", "counter", "Connections to the platform started.",
         [&](const std::string& labels, const PerTunnel& t) {
           line("zori_tunnel_dial_attempts_total", labels, std::to_string(t.dials));
         });
  family("zori_tunnel_dial_failures_total", "counter",
         "Connections to the platform that failed before they were open.",
         [&](const std::string& labels, const PerTunnel& t) {
           line("zori_tunnel_dial_failures_total", labels, std::to_string(t.dial_failures));
         });
  family("zori_tunnel_reconnects_total", "counter",
         "Open connections that dropped and are being redialled.",
         [&](const std::string& labels, const PerTunnel& t) {
           line("zori_tunnel_reconnects_total", labels, std::to_string(t.reconnects));
         });
  family("zori_tunnel_connected", "gauge", "1 while the tunnel's connection is open.",
         [&](const std::string& labels, const PerTunnel& t) {
           line("zori_tunnel_connected", labels, t.connected ? "1" : "0");
         });
  family("zori_tunnel_local_latency_seconds", "histogram", "Time the local service took to answer.",
         [&](const std::string& labels, const PerTunnel& t) {
           for (size_t i = 0; i < kLatencyBuckets.size(); ++i) {
             line("zori_tunnel_local_latency_seconds_bucket",
                  labels + ",le=\"" + Number(kLatencyBuckets[i]) + "\"",
                  std::to_string(t.buckets[i]));
           }
           // The +Inf bucket must equal the total count, so it is printed from the count and not
           // stored with the others.
           line("zori_tunnel_local_latency_seconds_bucket", labels + ",le=\"+Inf\"",
                std::to_string(t.count));
           line("zori_tunnel_local_latency_seconds_sum", labels, Number(t.sum));
           line("zori_tunnel_local_latency_seconds_count", labels, std::to_string(t.count));
         });
  return out;
}

size_t Base64DecodedSize(std::string_view text) {
  // Four characters stand for three bytes, less one for each '=' at the end: "TWFu" gives 3,
  // "TWE=" 2 and "TQ==" 1. The text must be padded and free of line breaks, or the result is off.
  size_t size = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  return size;
}

}  // namespace zori::tunnel
