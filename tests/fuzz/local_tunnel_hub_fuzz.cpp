// The tunnel hub against connectors that send anything, while requests wait
// on them: connectors come and go (and take each other over), requests are
// relayed, cancelled and answered, tunnels and projects close.
//
// Input: a script of steps, each a byte that picks the step and then its
// arguments, taken by FuzzedDataProvider. A connector's message is either
// raw bytes, in which "@0".."@9" stand for the ids of the requests relayed
// so far, or an answer built from parts (a request's id, a status, a header
// and a body that may or may not be Base64).
//
// Checked: every request is answered at most once, never after it was
// cancelled or refused, and only by the connector it was sent to, with a
// status an HTTP answer may carry; a request whose connector goes away is
// answered 502; once every connector is gone nothing is left waiting and
// every relayed request was answered or cancelled. Leaks are the
// sanitizer's to find.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "local/tunnel_hub.h"
#include "output/json.h"

namespace {

using namespace zori::local;
using zori::output::Object;
using zori::output::Value;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 4000)),
               detail.data());
  std::abort();
}

const TunnelKey kKeys[] = {{"prj_a", "web"}, {"prj_a", "api"}, {"prj_b", "web"}};

struct Request {
  std::string id;
  const TunnelLink* link = nullptr;  // where it was sent
  bool refused = false;
  bool cancelled = false;
  int answers = 0;
  int status = 0;
};

class Script;

// A connector that records what it was sent; one may fail its next send,
// which detaches it at once, as the server does when a write fails.
class FakeLink : public TunnelLink {
 public:
  explicit FakeLink(Script* script) : script_(script) {}
  void Send(std::string message) override;
  void Close(std::string_view) override { closed = true; }
  bool fail_next_send = false;
  bool closed = false;

 private:
  Script* script_;
};

class Script {
 public:
  explicit Script(FuzzedDataProvider& input) : input_(input) {}

  void Run() {
    hub_.set_answer_limit(input_.ConsumeIntegralInRange<uint64_t>(0, 4096));
    for (int steps = 0; steps < 256 && input_.remaining_bytes() > 0; ++steps) Step();
    // Every connector goes: nothing may be left waiting.
    for (auto& link : links_) hub_.Detach(link.get(), "end of script");
    if (hub_.pending() != 0) Fail("requests still wait with no connector");
    for (const Request& r : requests_) {
      if (!r.refused && !r.cancelled && r.answers != 1) {
        Fail("a relayed request got no answer", r.id);
      }
    }
    for (const TunnelKey& key : kKeys) {
      if (hub_.Recent(key).size() > TunnelHub::kRecentRelays) Fail("too many recent relays");
    }
  }

  void Sent(FakeLink* link, std::string_view message) {
    auto parsed = zori::output::ParseJSON(message);
    if (!parsed || !parsed->is_object()) Fail("the hub sent something that is not JSON", message);
    std::string id = parsed->GetString("id");
    // The request being relayed is the last one, still without its id.
    if (requests_.empty() || !requests_.back().id.empty() || id.empty()) {
      Fail("a message for no request", message);
    }
    requests_.back().id = id;
    requests_.back().link = link;
    if (link->fail_next_send) {
      link->fail_next_send = false;
      hub_.Detach(link, "write failed");
    }
  }

 private:
  void Step() {
    switch (input_.ConsumeIntegralInRange(0, 8)) {
      case 0:
        Attach();
        break;
      case 1:
      case 2:
        Relay();
        break;
      case 3:
        Received(RawMessage());
        break;
      case 4:
      case 5:
        Received(BuiltAnswer());
        break;
      case 6: {
        if (links_.empty()) break;
        auto& link = links_[input_.ConsumeIntegralInRange<size_t>(0, links_.size() - 1)];
        if (input_.ConsumeBool()) {
          link->fail_next_send = true;
        } else {
          DetachChecked(link.get());
        }
        break;
      }
      case 7: {
        if (requests_.empty()) break;
        Request& r = requests_[input_.ConsumeIntegralInRange<size_t>(0, requests_.size() - 1)];
        if (r.refused || r.id.empty()) break;
        hub_.Cancel(r.id);
        if (r.answers == 0) r.cancelled = true;
        break;
      }
      case 8:
        if (input_.ConsumeBool()) {
          hub_.Close(PickKey());
        } else {
          hub_.CloseProject(PickKey().project_id);
        }
        break;
    }
  }

  const TunnelKey& PickKey() { return kKeys[input_.ConsumeIntegralInRange<size_t>(0, 2)]; }

  void Attach() {
    if (links_.size() >= 8) return;
    const TunnelKey& key = PickKey();
    std::string user = input_.ConsumeBool() ? "usr_a" : "usr_b";
    bool take_over = input_.ConsumeBool();
    auto link = std::make_shared<FakeLink>(this);
    if (hub_.Attach(key, link, "127.0.0.1", user, take_over)) links_.push_back(std::move(link));
  }

  void Relay() {
    if (requests_.size() >= 64) return;
    // The request only points at its body.
    std::string body = input_.ConsumeRandomLengthString(32);
    RelayRequest request{.method = "GET",
                         .path = "/" + input_.ConsumeRandomLengthString(32),
                         .query = "",
                         .headers = {},
                         .body = body,
                         .client_ip = "127.0.0.1",
                         .host = "web--prj_a.localhost"};
    if (input_.ConsumeBool()) {
      std::string name = input_.ConsumeRandomLengthString(16);
      request.headers.emplace_back(name, input_.ConsumeRandomLengthString(32));
    }
    size_t index = requests_.size();
    requests_.push_back(Request{});
    auto relayed = hub_.Relay(PickKey(), request, [this, index](Reply reply) {
      Request& r = requests_[index];
      if (r.cancelled) Fail("a cancelled request was answered", r.id);
      if (r.refused) Fail("a refused request was answered", r.id);
      if (++r.answers > 1) Fail("a request was answered twice", r.id);
      if (reply.status < 200 || reply.status > 599) Fail("bad status in an answer");
      r.status = reply.status;
    });
    Request& r = requests_[index];
    if (!relayed) {
      if (!r.id.empty() || r.answers != 0) Fail("a refused request was sent or answered");
      r.refused = true;
    } else if (*relayed != r.id) {
      Fail("the id returned is not the one sent", *relayed);
    }
  }

  std::string IdOf(size_t n) {
    if (requests_.empty()) return "req_none";
    return requests_[n % requests_.size()].id;
  }

  std::string RawMessage() {
    std::string text = input_.ConsumeRandomLengthString(512);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '@' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
        out += IdOf(static_cast<size_t>(text[++i] - '0'));
      } else {
        out += text[i];
      }
    }
    return out;
  }

  std::string BuiltAnswer() {
    Object headers;
    size_t count = input_.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < count; ++i) {
      std::string name = input_.ConsumeRandomLengthString(16);
      headers.emplace(name, Value(input_.ConsumeRandomLengthString(32)));
    }
    std::string body = input_.ConsumeRandomLengthString(128);
    if (input_.ConsumeBool()) body = zori::Base64Encode(body);
    Object answer{{"id", Value(IdOf(input_.ConsumeIntegral<uint8_t>()))},
                  {"status", Value(int64_t{input_.ConsumeIntegralInRange<int>(-1, 1000)})},
                  {"headers", Value(std::move(headers))},
                  {"body", Value(std::move(body))}};
    return zori::output::WriteCompact(Value(std::move(answer)));
  }

  void Received(const std::string& message) {
    if (links_.empty()) return;
    const TunnelLink* link =
        links_[input_.ConsumeIntegralInRange<size_t>(0, links_.size() - 1)].get();
    std::vector<int> before;
    for (const Request& r : requests_) before.push_back(r.answers);
    hub_.Received(link, message);
    for (size_t i = 0; i < before.size(); ++i) {
      if (requests_[i].answers != before[i] && requests_[i].link != link) {
        Fail("a request was answered by a connector it was not sent to", message);
      }
    }
  }

  void DetachChecked(const TunnelLink* link) {
    std::vector<size_t> waiting;
    for (size_t i = 0; i < requests_.size(); ++i) {
      const Request& r = requests_[i];
      if (r.link == link && !r.cancelled && r.answers == 0) waiting.push_back(i);
    }
    hub_.Detach(link, input_.ConsumeRandomLengthString(32));
    for (size_t i : waiting) {
      if (requests_[i].answers != 1 || requests_[i].status != 502) {
        Fail("a request of a connector that went away was not answered 502", requests_[i].id);
      }
    }
  }

  FuzzedDataProvider& input_;
  TunnelHub hub_;
  std::vector<std::shared_ptr<FakeLink>> links_;
  std::vector<Request> requests_;
};

void FakeLink::Send(std::string message) { script_->Sent(this, message); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Script script(input);
  script.Run();
  return 0;
}
