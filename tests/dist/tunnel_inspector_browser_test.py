#!/usr/bin/env python3
"""The tunnel inspector in a real browser, against zori-local's relay.

Starts zori-local, a small local service (which records what it receives)
and `zori tunnel connect` with ZORI_TUNNEL_INSPECT and ZORI_TUNNEL_METRICS,
then drives headless Chromium: the inspector is opened with its key, a
request sent to the tunnel's own origin appears in the list without a
reload, its page is opened and it is replayed with an edited body, which
the local service must receive. A request whose path, headers and body hold
markup and script is shown as text and runs nothing, and a page of another
origin cannot make the inspector replay. Last, /metrics is read with the
Prometheus text parser and its counters checked against what was sent.

    tunnel_inspector_browser_test.py BUILD_DIR

Exits 77 (skipped) when chromium or the Prometheus client is missing.
"""

import http.client
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashboard_browser_test import DevTools, STEP_TIMEOUT, SKIP, check, failures, fail  # noqa: E402

SCRIPT = "<script>window.pwned=1;alert(1)</script>"


class Service(http.server.ThreadingHTTPServer):
    """The local service behind the tunnel: answers JSON, keeps what came."""

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace")
                with outer.lock:
                    outer.seen.append((self.command, self.path, body))
                answer = json.dumps({"ok": True, "got": len(body)}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_GET = do_POST = do_PUT = handle_one

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)

    def bodies(self):
        with self.lock:
            return [body for _, _, body in self.seen]


class Evil(http.server.ThreadingHTTPServer):
    """Another origin on this machine whose page posts to the inspector."""

    def __init__(self, target):
        page = ('<form method="post" action="%s"><input name="token" value="x">'
                '<input name="body" value="from-evil"></form>'
                "<script>document.forms[0].submit()</script>" % target).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def wait_until(predicate, what, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    fail("timed out waiting for " + what)
    return None


def lines_of(stream, sink):
    for line in iter(stream.readline, ""):
        sink.append(line)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("SKIP: chromium is not installed (scripts/install-deps.sh installs it)")
        return SKIP
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        # Debian's package, when python3 is not Debian's own interpreter.
        sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        print("SKIP: python3-prometheus-client is not installed (scripts/install-deps.sh)")
        return SKIP
    artefacts = os.path.join(build, "tunnel-inspector-browser")
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    tmp = tempfile.mkdtemp(prefix="zori-inspector-")
    server = connector = browser = None
    service = Service()
    serve(service)
    try:
        sanitizers = {k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")}
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        server = subprocess.Popen(
            [os.path.join(build, "zori-local"), "--listen", "127.0.0.1:0", "--data",
             os.path.join(tmp, "data")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=open(os.path.join(artefacts, "zori-local.log"), "w"), text=True,
            env=dict(sanitizers, PATH="/usr/bin:/bin", HOME=home))
        url = None
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline and not url:
            line = server.stdout.readline()
            if not line:
                break
            if line.startswith("zori-local listening on "):
                url = line.split(" on ", 1)[1].strip()
        if not check(url, "zori-local printed no listening line"):
            return 1
        port = int(url.rsplit(":", 1)[1])
        env = dict(sanitizers, PATH="/usr/bin:/bin", HOME=home, ZORI_BASE_URL=url)

        def zori(*args):
            r = subprocess.run([os.path.join(build, "zori")] + list(args), env=env, cwd=home,
                               capture_output=True, text=True, timeout=STEP_TIMEOUT)
            if r.returncode != 0:
                raise RuntimeError("zori %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
            return r.stdout

        zori("auth", "register", "alice", "alice@example.com", "--server", url)
        zori("project", "create", "demo", "--use")
        with open(os.path.join(home, ".zori", "credentials.json")) as f:
            project = json.load(f)["active_project_id"]
        zori("tunnel", "create", "web", "--address", "127.0.0.1:%d" % service.server_address[1])

        out, err = [], []
        connector = subprocess.Popen(
            [os.path.join(build, "zori"), "tunnel", "connect"], cwd=home, text=True,
            env=dict(env, ZORI_TUNNEL_INSPECT="127.0.0.1:0", ZORI_TUNNEL_METRICS="127.0.0.1:0"),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        threading.Thread(target=lines_of, args=(connector.stdout, out), daemon=True).start()
        threading.Thread(target=lines_of, args=(connector.stderr, err), daemon=True).start()
        wait_until(lambda: any("[web] Connected" in line for line in out), "the tunnel")
        inspector = wait_until(
            lambda: next((l[len("Inspector: "):].strip() for l in err
                          if l.startswith("Inspector: ")), None), "the Inspector line")
        metrics_url = wait_until(
            lambda: next((l[len("Metrics: "):].strip() for l in err
                          if l.startswith("Metrics: ")), None), "the Metrics line")
        if not inspector or not metrics_url:
            return 1
        origin = inspector.split("/?key=")[0]

        def relay(method, target, body="", headers=None):
            """A request to the tunnel's own origin, as its callers send it."""
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=STEP_TIMEOUT)
            c.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            c.putheader("Host", "web--%s.localhost:%d" % (project, port))
            for k, v in (headers or {}).items():
                c.putheader(k, v)
            c.putheader("Content-Length", str(len(body.encode())))
            c.endheaders(body.encode())
            status = c.getresponse().status
            c.close()
            return status

        browser = DevTools(chromium, os.path.join(tmp, "profile"),
                           open(os.path.join(artefacts, "chromium.log"), "w"))
        browser.open(inspector)
        check(browser.evaluate("location.href") == origin + "/",
              "the key stayed in the address: " + str(browser.evaluate("location.href")))
        check("No requests yet" in (browser.evaluate("document.body.innerText") or ""),
              "the empty list does not say so")
        browser.evaluate("window.notReloaded = true")

        check(relay("POST", "/hook?source=shop", '{"event":"paid"}',
                    {"Content-Type": "application/json", "Authorization": "Bearer s3cret"}) == 200,
              "the webhook was not relayed")
        rows = "[...document.querySelectorAll('#requests tbody tr')]"
        wait_until(lambda: browser.evaluate(
            rows + ".some(r => !r.hidden && r.innerText.includes('/hook?source=shop'))"),
            "the relayed request in the list")
        check(browser.evaluate("window.notReloaded === true"), "the list reloaded the page")
        browser.screenshot(os.path.join(artefacts, "01-list.png"))

        # Markup and script in the path, a header and the body stay text.
        check(relay("POST", "/x/%3Cscript%3Ealert(2)%3C/script%3E?q=%3Cimg%20src=x%20onerror=alert(3)%3E",
                    SCRIPT, {"X-Evil": "<img src=x onerror=alert(4)>"}) == 200,
              "the hostile request was not relayed")
        wait_until(lambda: browser.evaluate(
            rows + ".some(r => r.innerText.includes('alert(2)'))"),
            "the hostile request in the list")

        def harmless(where):
            check(browser.evaluate("document.querySelectorAll('script:not([src=\"/static/app.js\"])')"
                                   ".length") == 0, where + ": a script element came from a request")
            check(browser.evaluate("document.querySelectorAll('img,[onerror]').length") == 0,
                  where + ": an element came from a request")
            check(browser.evaluate("window.pwned === undefined"), where + ": the body's script ran")

        harmless("list")
        hostile_link = browser.evaluate(
            rows + ".find(r => r.innerText.includes('alert(2)')).querySelector('a').href")
        browser.open(hostile_link)
        text = browser.evaluate("document.body.innerText") or ""
        check(SCRIPT in text and "<img src=x onerror=alert(4)>" in text,
              "the hostile body and header are not shown as text: " + text[:600])
        harmless("detail")
        browser.screenshot(os.path.join(artefacts, "02-hostile.png"))

        # Open the webhook and replay it with an edited body.
        browser.open(origin + "/")
        hook_link = browser.evaluate(
            rows + ".find(r => r.innerText.includes('/hook?source=shop')).querySelector('a').href")
        browser.open(hook_link)
        text = browser.evaluate("document.body.innerText") or ""
        check('"event": "paid"' in text, "the JSON body is not shown pretty-printed: " + text[:600])
        check("s3cret" not in text, "the Authorization value is shown unmasked")
        browser.screenshot(os.path.join(artefacts, "03-detail.png"))
        browser.evaluate("document.querySelector('#replay textarea[name=body]').value = "
                         "'{\"event\":\"refunded\"}'")
        browser.events = [e for e in browser.events if e["method"] != "Page.loadEventFired"]
        browser.evaluate("document.querySelector('#replay button').click()")
        browser.wait_event("Page.loadEventFired")
        text = browser.evaluate("document.body.innerText") or ""
        check("replay" in text, "the replay's page does not say it is one: " + text[:400])
        check(service.bodies() and service.bodies()[-1] == '{"event":"refunded"}',
              "the local service did not get the edited body: " + repr(service.bodies()[-1:]))
        check(service.seen[-1][1] == "/hook?source=shop", "the replay went to " + service.seen[-1][1])
        browser.screenshot(os.path.join(artefacts, "04-replayed.png"))
        replay_id = browser.evaluate("location.pathname").rsplit("/", 1)[1]

        # A page of another origin that posts a replay form is refused.
        evil = Evil(origin + "/requests/%s/replay" % replay_id)
        serve(evil)
        count = len(service.seen)
        browser.open("http://127.0.0.1:%d/" % evil.server_address[1])
        wait_until(lambda: browser.evaluate("location.href").startswith(origin),
                   "the other origin's form to post")
        time.sleep(0.5)
        text = browser.evaluate("document.body.innerText") or ""
        check("Error 403" in text or "Error 401" in text,
              "the other origin's replay was not refused: " + text[:400])
        check(len(service.seen) == count, "the other origin's replay reached the service")
        evil.shutdown()

        check(not any(e["method"] == "Page.javascriptDialogOpening" for e in browser.events),
              "a dialog was opened by a request's script")

        # The counters, read as Prometheus reads them.
        with urllib.request.urlopen(metrics_url, timeout=STEP_TIMEOUT) as r:
            text = r.read().decode()
        samples = {}
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        want = {
            ("zori_tunnel_requests_total", (("status_class", "2xx"), ("tunnel", "web"))): 2,
            ("zori_tunnel_requests_total", (("status_class", "5xx"), ("tunnel", "web"))): 0,
            ("zori_tunnel_requests_in_flight", (("tunnel", "web"),)): 0,
            ("zori_tunnel_connected", (("tunnel", "web"),)): 1,
            ("zori_tunnel_local_latency_seconds_count", (("tunnel", "web"),)): 2,
            ("zori_tunnel_request_bytes_total", (("tunnel", "web"),)):
                len('{"event":"paid"}') + len(SCRIPT),
        }
        for key, value in want.items():
            check(samples.get(key) == value,
                  "%s is %s, not %s\n%s" % (key, samples.get(key), value, text))
    except Exception as e:  # a failed step fails the test with its reason
        fail("%s: %s" % (type(e).__name__, e))
    finally:
        if browser:
            browser.close()
        for p in (connector, server):
            if p:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        service.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d failed" % len(failures))
        return 1
    print("tunnel inspector in the browser: 1 passed, 0 failed; screenshots in " + artefacts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
